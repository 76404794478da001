// Redirect messages, pool answers (item 0x8007), point-of-presence values
// (item 0x8008) and redirect-check reply lists of arbitrary bytes, each held
// exactly at its length. The first byte picks the decoder; every count and
// length must be checked against the bytes that exist.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/engine/hvx_peer_state.h"
#include "transport/engine/hvx_redirect.h"
#include "core/heap.h"

using namespace krv::hvx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast) >= 0;
  if (!ready || size < 1 || size > 0x10000) return 0;
  const uint8_t pick = data[0] % 4;
  std::vector<uint8_t> bytes(data + 1, data + size);
  const auto length = static_cast<uint32_t>(bytes.size());
  switch (pick) {
    case 0: {
      HvxRedirectMessage m;
      if (hvxDecodeRedirect(bytes.data(), length, &m) == 0) {
        if (m.addresses.size() > (length - kHvxRedirectHeaderLength) / kHvxRedirectMinimumEntry) abort();
        if (m.poolPid[0] && !hvxPoolPidUsable(m.poolPid)) abort();
      }
      break;
    }
    case 1: {
      const HvxPoolAnswer a = hvxDecodePoolAnswer(bytes.data(), length);
      if (a.kind == HvxPoolAnswer::kPool && !hvxPoolPidUsable(a.poolPid)) abort();
      break;
    }
    case 2: {
      SilSockAddress pop{};
      hvxDecodePopAddress(bytes.data(), length, &pop);
      break;
    }
    default: {
      bool complete = false;
      const auto entries = hvxWalkRedirectCheckReply(bytes.data(), length, &complete);
      uint64_t used = 8;
      for (const auto& e : entries) used += 12 + uint64_t{e.valueLength};
      if (!entries.empty() && used > length) abort();
      break;
    }
  }
  return 0;
}
