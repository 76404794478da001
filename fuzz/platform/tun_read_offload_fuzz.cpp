// A read from the TUN device with offloads: the segmentation header and the
// packet come from the system's stack, which forwards what local programs
// and other interfaces hand it. Whatever they hold, cutting the packet into
// segments reads only within the two pieces of the read, and what it gives
// is the packet's run of segments: none longer than the headers and one
// segment size, each with its own IP length, both checksums right, its
// sequence number and its bytes where they stood in the packet. Completing
// a checksum writes only inside the packet, a checksum that then verifies
// with the pseudo-header sum it replaced, and nothing when it refuses.
//
// Input: the 10-byte header as the device hands it (host byte order), two
// bytes (big-endian) where the read's first piece ends, one byte of
// options (bit 0: make the IP length field the packet's, so that the
// fuzzer reaches the segmentation without having to guess it), the packet.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <span>
#include <vector>

#include "base/packet/byte_reads.h"
#include "system_vpn/tun_read_offload.h"

namespace tun_read_offload_fuzz {

using krv::packetbytes::loadBe16;
using krv::packetbytes::loadBe32;

// The folded ones' complement sum of big-endian 16-bit words (an odd last
// byte padded with zero), written apart from the code under test.
uint32_t onesSumOf(const uint8_t* p, size_t n, uint32_t sum) {
  for (size_t i = 0; i + 1 < n; i += 2) {
    sum += loadBe16(p + i);
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  if (n % 2) sum += uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

std::vector<uint8_t>* nextSegment(void* context) {
  auto* segments = static_cast<std::deque<std::vector<uint8_t>>*>(context);
  return &segments->emplace_back();
}

void checkSegments(const krv::netext::TunOffloadHeader& header, const std::vector<uint8_t>& packet,
                   const std::deque<std::vector<uint8_t>>& segments) {
  const bool v4 = (header.gsoType & ~krv::netext::kTunGsoEcn) == krv::netext::kTunGsoTcpV4;
  const size_t t = header.csumStart;
  const size_t headers = t + static_cast<size_t>(packet[t + 12] >> 4) * 4;
  const size_t payload = packet.size() - headers;
  const size_t mss = header.gsoSize;
  if (segments.size() != (payload == 0 ? 1 : (payload + mss - 1) / mss)) std::abort();
  const uint32_t sequence = loadBe32(&packet[t + 4]);
  size_t offset = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::vector<uint8_t>& s = segments[i];
    if (s.size() < headers) std::abort();
    const size_t size = s.size() - headers;
    // Every segment but the last carries exactly one segment size.
    if (size > mss || (i + 1 < segments.size() && size != mss)) std::abort();
    if (offset + size > payload || std::memcmp(&s[headers], &packet[headers + offset], size) != 0) std::abort();
    if (v4) {
      if (loadBe16(&s[2]) != s.size() || onesSumOf(s.data(), t, 0) != 0xFFFF) std::abort();
    } else if (size_t{loadBe16(&s[4])} + 40 != s.size()) {
      std::abort();
    }
    if (loadBe32(&s[t + 4]) != sequence + static_cast<uint32_t>(offset)) std::abort();
    const uint32_t tcpLength = static_cast<uint32_t>(s.size() - t);
    uint32_t pseudo = v4 ? onesSumOf(&s[12], 8, 0) : onesSumOf(&s[8], 32, 0);
    pseudo = onesSumOf(nullptr, 0, pseudo + 6 + (tcpLength >> 16) + (tcpLength & 0xFFFF));
    if (onesSumOf(&s[t], s.size() - t, pseudo) != 0xFFFF) std::abort();
    offset += size;
  }
  if (offset != payload) std::abort();
}

void checkCompletion(const krv::netext::TunOffloadHeader& header, const std::vector<uint8_t>& packet) {
  std::vector<uint8_t> copy(packet);  // exactly the packet's size, for AddressSanitizer
  const bool done = krv::netext::completeTunChecksum(header, copy.data(), copy.size());
  if (!(header.flags & krv::netext::kTunNeedsChecksum)) {
    if (!done || copy != packet) std::abort();
    return;
  }
  if (!done) {
    if (copy != packet) std::abort();
    return;
  }
  const size_t start = header.csumStart;
  const size_t field = start + header.csumOffset;
  if (field + 2 > copy.size()) std::abort();
  for (size_t i = 0; i < copy.size(); ++i) {
    if ((i < field || i >= field + 2) && copy[i] != packet[i]) std::abort();
  }
  // Only a field at an even distance from the start lies on the sum's words,
  // as every real transport checksum does.
  if (header.csumOffset % 2 == 0 &&
      onesSumOf(&copy[start], copy.size() - start, loadBe16(&packet[field])) != 0xFFFF) {
    std::abort();
  }
}

}  // namespace tun_read_offload_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tun_read_offload_fuzz;
  constexpr size_t kPrefix = sizeof(krv::netext::TunOffloadHeader) + 3;
  if (size < kPrefix) return 0;
  krv::netext::TunOffloadHeader header;
  std::memcpy(&header, data, sizeof header);
  const size_t cut = loadBe16(data + sizeof header);
  const uint8_t options = data[sizeof header + 2];
  std::vector<uint8_t> packet(data + kPrefix, data + size);
  if ((options & 1) && packet.size() >= 6) {
    if (packet[0] >> 4 == 4 && packet.size() <= 0xFFFF) {
      packet[2] = static_cast<uint8_t>(packet.size() >> 8);
      packet[3] = static_cast<uint8_t>(packet.size());
    } else if (packet[0] >> 4 == 6 && packet.size() >= 40 && packet.size() - 40 <= 0xFFFF) {
      packet[4] = static_cast<uint8_t>((packet.size() - 40) >> 8);
      packet[5] = static_cast<uint8_t>(packet.size() - 40);
    }
  }

  // The read's two pieces in allocations of their own, so that a read past
  // either is seen.
  const size_t headSize = std::min(cut, packet.size());
  const std::vector<uint8_t> head(packet.begin(), packet.begin() + static_cast<long>(headSize));
  const std::vector<uint8_t> tail(packet.begin() + static_cast<long>(headSize), packet.end());
  std::deque<std::vector<uint8_t>> segments;
  const size_t count = krv::netext::splitTunSegments(header, head, tail, nextSegment, &segments);
  if (count != segments.size()) std::abort();
  if (count > 0) checkSegments(header, packet, segments);

  checkCompletion(header, packet);
  return 0;
}
