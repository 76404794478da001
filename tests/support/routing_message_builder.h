// Routing-socket messages for tests, built byte by byte from the BSD layouts
// (route header 92 bytes: length, version, type, index at 4, flags at 8,
// address bits at 12; address header 20 bytes: address bits at 4, flags at 8,
// index at 12; socket addresses padded to 4 bytes), independently of the
// route platform layer's writer, so that a shared mistake cannot pass both.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace krv::testing {

using Bytes = std::vector<uint8_t>;

// sockaddr_in: len 16, family 2, port, address.
inline Bytes bsdIn(const char* text) {
  Bytes b(16, 0);
  b[0] = 16;
  b[1] = 2;
  EXPECT_EQ(inet_pton(AF_INET, text, &b[4]), 1) << text;
  return b;
}

// sockaddr_in6: len 28, family 30, port, flow, address, scope.
inline Bytes bsdIn6(const char* text, uint32_t scope = 0) {
  Bytes b(28, 0);
  b[0] = 28;
  b[1] = 30;
  EXPECT_EQ(inet_pton(AF_INET6, text, &b[8]), 1) << text;
  std::memcpy(&b[24], &scope, 4);
  return b;
}

// sockaddr_dl: len 20, family 18, index.
inline Bytes bsdLink(uint16_t index) {
  Bytes b(20, 0);
  b[0] = 20;
  b[1] = 18;
  std::memcpy(&b[2], &index, 2);
  return b;
}

using AddressList = std::vector<std::pair<int32_t, Bytes>>;  // (bit, socket address), ascending bits

inline Bytes bsdMessage(uint32_t headerSize, uint8_t type, const AddressList& addresses) {
  Bytes m(headerSize, 0);
  m[2] = 5;
  m[3] = type;
  for (const auto& entry : addresses) {
    const Bytes& sa = entry.second;
    Bytes padded = sa;
    padded.resize(sa.empty() ? 4 : (sa.size() + 3) / 4 * 4, 0);
    m.insert(m.end(), padded.begin(), padded.end());
  }
  const auto length = static_cast<uint16_t>(m.size());
  std::memcpy(&m[0], &length, 2);
  return m;
}

inline int32_t bitsOf(const AddressList& addresses) {
  int32_t bits = 0;
  for (const auto& a : addresses) bits |= a.first;
  return bits;
}

inline Bytes routeMessage(uint8_t type, uint16_t index, int32_t flags, const AddressList& addresses) {
  const int32_t bits = bitsOf(addresses);
  Bytes m = bsdMessage(92, type, addresses);
  std::memcpy(&m[4], &index, 2);
  std::memcpy(&m[8], &flags, 4);
  std::memcpy(&m[12], &bits, 4);
  return m;
}

inline Bytes addressMessage(uint8_t type, uint16_t index, int32_t flags, const AddressList& addresses) {
  const int32_t bits = bitsOf(addresses);
  Bytes m = bsdMessage(20, type, addresses);
  std::memcpy(&m[4], &bits, 4);
  std::memcpy(&m[8], &flags, 4);
  std::memcpy(&m[12], &index, 2);
  return m;
}

// A link message (RTM_IFINFO) of the interface with these flags; no addresses.
inline Bytes linkMessage(uint16_t index, int32_t flags) {
  Bytes m = bsdMessage(112, 14, {});
  std::memcpy(&m[8], &flags, 4);
  std::memcpy(&m[12], &index, 2);
  return m;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

}  // namespace krv::testing
