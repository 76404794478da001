// Compressed payloads (the 4-byte length envelope and raw deflate data) into
// the receive path's inflate, in sequence order on one connection.
// Input: byte 0 chooses the type (bit 0: streaming) and the window bits
// (9 + (byte >> 1) % 7); then payloads, each a big-endian u16 length and
// that many bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "transport/engine/hvx_compression.h"
#include "transport/engine/hvx_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace krv::hvx;
  if (size < 1) return 0;
  auto c = std::make_unique<HvxConnection>();
  c->ulSecurityFlags = kHvxSecurityCompression;
  c->usOptions = kHvxOptionNewCompression;
  const uint32_t type = (data[0] & 1) ? kHvxCompressionStreaming : kHvxCompressionPerFrame;
  const uint32_t bits = 9 + (data[0] >> 1) % 7;
  c->ulNewCompressionSettings = type | 0x0600 | bits;
  size_t at = 1;
  std::vector<uint8_t> out;
  while (at + 2 <= size) {
    const size_t n = (size_t{data[at]} << 8) | data[at + 1];
    at += 2;
    const size_t take = n < size - at ? n : size - at;
    // A copy of exactly the payload, so a read past it is caught.
    std::vector<uint8_t> payload(data + at, data + at + take);
    at += take;
    if (hvxInflatePayload(c.get(), payload.data(), payload.size(), &out) != 0) break;  // the connection would end
    if (out.size() > 65535) __builtin_trap();
  }
  hvxFreeCompression(c.get(), kHvxCompressBoth);
  return 0;
}
