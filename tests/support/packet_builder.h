// Packet and DNS message builders for the tests that read or build packets.
//
// They write the bytes by hand (fields in network order) and fill every
// checksum with their own RFC 1071 sum, so that the tests check the engine's
// parser and rewrite against code that shares nothing with them.
#pragma once

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "runtime/ip/address.h"

namespace krv::testing {

using Bytes = std::vector<uint8_t>;
using Ip4 = std::array<uint8_t, 4>;
using Ip6 = std::array<uint8_t, 16>;

inline void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
inline uint16_t get16(const Bytes& b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }
inline void append16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void append32(Bytes& b, uint32_t v) {
  append16(b, static_cast<uint16_t>(v >> 16));
  append16(b, static_cast<uint16_t>(v));
}
inline void appendBytes(Bytes& b, const uint8_t* p, size_t n) { b.insert(b.end(), p, p + n); }
inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Ip6 ip6(const char* text) {
  Ip6 a{};
  inet_pton(AF_INET6, text, a.data());
  return a;
}
inline Ip4 ip4(const char* text) {
  Ip4 a{};
  inet_pton(AF_INET, text, a.data());
  return a;
}
inline SilAddress silV4(const char* text) {
  SilAddress a{};
  a.m_address.ipv4.addr_family = kSilFamilyIpv4;
  inet_pton(AF_INET, text, a.m_address.ipv4.addr_b);
  return a;
}
inline SilAddress silV6(const char* text) {
  SilAddress a{};
  a.m_address.ipv6.addr_family = kSilFamilyIpv6;
  inet_pton(AF_INET6, text, a.m_address.ipv6.addr);
  return a;
}

// RFC 1071 sum of `n` bytes, odd tail padded with zero, folded, not complemented.
inline uint32_t sumBytes(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>((p[i] << 8) | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}
inline uint16_t finish(uint32_t sum) { return static_cast<uint16_t>(~sum & 0xFFFF); }

// --- transport pieces (checksums filled by the IP builders) ----------------------

inline Bytes tcpSegment(uint16_t sport, uint16_t dport, uint8_t flags, const Bytes& payload = {},
                        const Bytes& options = {}) {
  Bytes b;
  append16(b, sport);
  append16(b, dport);
  append32(b, 0x01020304);
  append32(b, 0x0A0B0C0D);
  const size_t header = 20 + options.size();
  b.push_back(static_cast<uint8_t>((header / 4) << 4));
  b.push_back(flags);
  append16(b, 8192);
  append16(b, 0);  // checksum
  append16(b, 0);
  b.insert(b.end(), options.begin(), options.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

inline Bytes udpDatagram(uint16_t sport, uint16_t dport, const Bytes& payload = {}) {
  Bytes b;
  append16(b, sport);
  append16(b, dport);
  append16(b, static_cast<uint16_t>(8 + payload.size()));
  append16(b, 0);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// ICMP / ICMPv6 message: type, code, checksum, then the 4 bytes of `rest`.
inline Bytes icmpMessage(uint8_t type, uint8_t code, uint32_t rest, const Bytes& payload = {}) {
  Bytes b{type, code, 0, 0};
  append32(b, rest);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// --- IPv4 --------------------------------------------------------------------------

struct V4Options {
  Bytes options;            // IPv4 options (a multiple of 4 bytes)
  uint16_t fragment = 0;    // flags and offset field as sent
  uint16_t id = 0x1234;
  uint16_t totalLength = 0; // 0: computed
  bool transportChecksum = true;
};

inline uint32_t pseudo4(const uint8_t* src, const uint8_t* dst, uint8_t protocol, uint32_t length) {
  uint32_t sum = sumBytes(src, 4);
  sum = sumBytes(dst, 4, sum);
  sum += protocol;
  sum += length;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

inline Bytes ipv4Packet(uint8_t protocol, Ip4 src, Ip4 dst, const Bytes& transport, const V4Options& o = {}) {
  Bytes b;
  const size_t header = 20 + o.options.size();
  b.push_back(static_cast<uint8_t>(0x40 | (header / 4)));
  b.push_back(0);
  append16(b, o.totalLength ? o.totalLength : static_cast<uint16_t>(header + transport.size()));
  append16(b, o.id);
  append16(b, o.fragment);
  b.push_back(64);
  b.push_back(protocol);
  append16(b, 0);
  appendBytes(b, src.data(), 4);
  appendBytes(b, dst.data(), 4);
  b.insert(b.end(), o.options.begin(), o.options.end());
  b.insert(b.end(), transport.begin(), transport.end());
  const bool firstFragment = (o.fragment & 0x1FFF) == 0;
  const bool whole = firstFragment && (o.fragment & 0x2000) == 0;
  if (o.transportChecksum && whole) {
    uint8_t* t = b.data() + header;
    const size_t n = transport.size();
    if (protocol == 6 && n >= 20) {
      put16(b, header + 16, finish(sumBytes(t, n, pseudo4(src.data(), dst.data(), 6, n))));
    } else if (protocol == 17 && n >= 8) {
      uint16_t c = finish(sumBytes(t, n, pseudo4(src.data(), dst.data(), 17, n)));
      put16(b, header + 6, c == 0 ? 0xFFFF : c);
    } else if (protocol == 1 && n >= 4) {
      put16(b, header + 2, finish(sumBytes(t, n)));
    }
  }
  put16(b, 10, finish(sumBytes(b.data(), header)));
  return b;
}

// --- IPv6 --------------------------------------------------------------------------

inline uint32_t pseudo6(const uint8_t* src, const uint8_t* dst, uint8_t next, uint32_t length) {
  uint32_t sum = sumBytes(src, 16);
  sum = sumBytes(dst, 16, sum);
  sum += length >> 16;
  sum += length & 0xFFFF;
  sum += next;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

// `extensions` are raw extension headers; `first` is the IPv6 header's next
// header and `upper` the protocol behind the extensions.
inline Bytes ipv6Packet(uint8_t first, Ip6 src, Ip6 dst, const Bytes& extensions, uint8_t upper,
                        const Bytes& transport, bool checksum = true, int payloadLength = -1) {
  Bytes b;
  append32(b, 0x60000000);
  const size_t payload = extensions.size() + transport.size();
  append16(b, static_cast<uint16_t>(payloadLength >= 0 ? payloadLength : static_cast<int>(payload)));
  b.push_back(first);
  b.push_back(64);
  appendBytes(b, src.data(), 16);
  appendBytes(b, dst.data(), 16);
  b.insert(b.end(), extensions.begin(), extensions.end());
  const size_t at = b.size();
  b.insert(b.end(), transport.begin(), transport.end());
  if (checksum) {
    uint8_t* t = b.data() + at;
    const size_t n = transport.size();
    const uint32_t ph = pseudo6(src.data(), dst.data(), upper, static_cast<uint32_t>(n));
    if (upper == 6 && n >= 20) put16(b, at + 16, finish(sumBytes(t, n, ph)));
    if (upper == 17 && n >= 8) {
      uint16_t c = finish(sumBytes(t, n, ph));
      put16(b, at + 6, c == 0 ? 0xFFFF : c);
    }
    if (upper == 58 && n >= 4) put16(b, at + 2, finish(sumBytes(t, n, ph)));
  }
  return b;
}

// A generic extension header of 8 bytes (next header, length 0, 6 bytes).
inline Bytes extension8(uint8_t next, uint8_t b2 = 0, uint8_t b3 = 0) { return Bytes{next, 0, b2, b3, 0, 0, 0, 0}; }
inline Bytes fragmentHeader(uint8_t next, uint16_t offsetBytes, bool more, uint32_t id) {
  Bytes b{next, 0};
  append16(b, static_cast<uint16_t>(offsetBytes | (more ? 1 : 0)));
  append32(b, id);
  return b;
}

// --- DNS messages ------------------------------------------------------------------

inline Bytes dnsWireName(const std::string& dotted) {
  Bytes b;
  size_t at = 0;
  while (at < dotted.size()) {
    size_t dot = dotted.find('.', at);
    if (dot == std::string::npos) dot = dotted.size();
    b.push_back(static_cast<uint8_t>(dot - at));
    b.insert(b.end(), dotted.begin() + static_cast<long>(at), dotted.begin() + static_cast<long>(dot));
    at = dot + 1;
  }
  b.push_back(0);
  return b;
}

inline Bytes dnsHeader(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
  Bytes b;
  append16(b, id);
  append16(b, flags);
  append16(b, qd);
  append16(b, an);
  append16(b, ns);
  append16(b, ar);
  return b;
}

inline Bytes dnsQuestion(const Bytes& name, uint16_t type, uint16_t cls = 1) {
  Bytes b = name;
  append16(b, type);
  append16(b, cls);
  return b;
}

inline Bytes dnsRecord(const Bytes& name, uint16_t type, uint32_t ttl, const Bytes& data, uint16_t cls = 1) {
  Bytes b = name;
  append16(b, type);
  append16(b, cls);
  append32(b, ttl);
  append16(b, static_cast<uint16_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// A pointer to offset `at` (relative to the DNS header).
inline Bytes dnsPointer(uint16_t at) { return Bytes{static_cast<uint8_t>(0xC0 | (at >> 8)), static_cast<uint8_t>(at)}; }

}  // namespace krv::testing
