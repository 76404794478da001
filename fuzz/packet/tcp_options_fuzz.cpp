// TCP option walkers over an arbitrary header: the first input byte is the
// option kind to look for, the rest is the segment.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/packet/checksum.h"
#include "base/packet/tcp_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t kind = data[0];
  // An exact-size copy so that any read past the segment is caught.
  std::vector<uint8_t> segment(data + 1, data + size);
  const size_t n = segment.size();

  const uint8_t* found = nullptr;
  uint8_t foundLength = 0;
  if (tcpFindOption(segment.data(), n, kind, &found, &foundLength) == kStatusSuccess && found &&
      found + foundLength > segment.data() + n) {
    abort();
  }
  uint32_t optionsLength = 0;
  tcpOptionsLength(segment.data(), n, &optionsLength);
  uint8_t out[40];
  size_t copied = 0;
  if (tcpCopyOptions(segment.data(), n, kind, out, sizeof out, &copied) == kStatusSuccess && copied > sizeof out) {
    abort();
  }
  tcpSynMssInfo(segment.data(), n);
  if (n >= 14) {
    char flags[6];
    tcpFlagsToString(segment.data(), flags);
  }

  // Clamping keeps a correct checksum correct.
  const uint8_t src[4] = {192, 0, 2, 1};
  const uint8_t dst[4] = {192, 0, 2, 2};
  if (n >= 20 && (segment[12] >> 4) * 4u <= n && (segment[12] >> 4) >= 5) {
    const size_t header = (segment[12] >> 4) * 4u;
    segment[16] = segment[17] = 0;
    const uint16_t c = tcpChecksum(4, src, dst, segment.data(), segment.data() + header,
                                   static_cast<uint32_t>(n - header));
    std::memcpy(&segment[16], &c, 2);
    if (tcpClampMss(segment.data(), n, kind * 8u) == 1 &&
        tcpChecksum(4, src, dst, segment.data(), segment.data() + header, static_cast<uint32_t>(n - header)) != 0) {
      abort();
    }
  }
  return 0;
}
