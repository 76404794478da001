// An IPv4 packet (TTL 64, no header checksum) holding one UDP datagram with
// the bytes as its payload, for fuzz targets that wrap their input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

inline std::vector<uint8_t> fuzzUdp4Packet(const uint8_t (&src)[4], uint16_t srcPort, const uint8_t (&dst)[4],
                                           uint16_t dstPort, uint16_t udpChecksum, const uint8_t* data,
                                           size_t size) {
  const size_t total = 28 + size;
  std::vector<uint8_t> p(total, 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[8] = 64;
  p[9] = 17;
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  p[20] = static_cast<uint8_t>(srcPort >> 8);
  p[21] = static_cast<uint8_t>(srcPort);
  p[22] = static_cast<uint8_t>(dstPort >> 8);
  p[23] = static_cast<uint8_t>(dstPort);
  p[24] = static_cast<uint8_t>((size + 8) >> 8);
  p[25] = static_cast<uint8_t>(size + 8);
  p[26] = static_cast<uint8_t>(udpChecksum >> 8);
  p[27] = static_cast<uint8_t>(udpChecksum);
  if (size) std::memcpy(&p[28], data, size);
  return p;
}
