// A write batch for the tunnel interface: the packets came from the tunnel,
// so their bytes are the gateway's. Whatever they hold, the batch walk reads
// only within each packet, a joined packet is never longer than its parts
// together, and a run or a skipped acknowledgement never
// passes the batch's end.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "system_vpn/tun_tcp_coalescing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Packets as a two-byte big-endian length and that many bytes.
  std::vector<krv::netext::NetextPacket> packets;
  size_t at = 0;
  while (at + 2 <= size && packets.size() < 64) {
    const size_t length = (size_t{data[at]} << 8) | data[at + 1];
    at += 2;
    const size_t take = length < size - at ? length : size - at;
    krv::netext::NetextPacket p;
    p.data.assign(data + at, data + at + take);
    packets.push_back(std::move(p));
    at += take;
  }
  std::vector<uint8_t> joined;
  for (size_t i = 0; i < packets.size();) {
    if (krv::netext::tcpAckSuperseded(packets, i, packets.size())) {
      ++i;
      continue;
    }
    const size_t run = krv::netext::tcpSegmentRun(packets, i, packets.size());
    if (run == 0 || i + run > packets.size()) std::abort();
    if (run > 1) {
      size_t total = 0;
      for (size_t k = i; k < i + run; ++k) total += packets[k].data.size();
      krv::netext::TunOffloadHeader header;
      krv::netext::joinTcpSegments(packets, i, run, &joined, &header);
      if (joined.size() > total) std::abort();
    }
    i += run;
  }
  return 0;
}
