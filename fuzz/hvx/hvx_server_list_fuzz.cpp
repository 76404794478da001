// Server-list text of arbitrary bytes parsed into a ring held exactly at its
// length (no terminator), then the ring's exports, zone turns and failover
// choices run over what was made. Every search must stay inside the text.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_link_selection.h"
#include "transport/engine/hvx_server_list.h"
#include "core/heap.h"

using namespace krv::hvx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast) >= 0;
  if (!ready || size > 0x10000) return 0;
  std::vector<char> text(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size);
  HvxAls als{};
  hvxAlsInit(&als, 1);
  HvxServerRing* ring = als.ring;
  if (!ring) abort();
  hvxAlsParseServerList(&als, text.data(), text.size());
  const std::vector<HvxFailoverServer> servers = hvxServerRingServers(ring);
  for (const auto& s : servers) {
    if (s.addressList.empty() || s.pid[31] != 0 || s.dnsName[255] != 0) abort();
  }
  uint32_t needed = 0;
  hvxAlsQueryServers(&als, nullptr, &needed);
  std::vector<uint8_t> out(needed);
  if (needed && hvxAlsQueryServers(&als, out.data(), &needed) != 0) abort();
  hvxAlsSetZone(&als, size ? data[0] % 8 : 0);
  if (!servers.empty()) {
    SilSockAddress next{};
    const SilSockAddress current = servers.front().addressList.front();
    for (int i = 0; i < 4; ++i) hvxAlsChooseFailoverServer(&als, &current, &next);
    if (void* block = hvxAlsGetServerAddresses(&als, &current, size & 1)) heapFree(block);
  }
  hvxAlsDestroy(&als);
  return 0;
}
