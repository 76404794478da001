// The client's frames as the gateway's tests write them: byte by byte, with a
// Fletcher-16 of their own, never through the wire codec the gateway shares
// with the client, so a mistake shared by both cannot pass the tests. The
// golden frames were worked out by hand from the frame format; the builders
// below are pinned to them by the tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace krv::gwtest {

using Bytes = std::vector<uint8_t>;

inline Bytes fromHex(const std::string& text) {
  Bytes out;
  int high = -1;
  for (char ch : text) {
    int v = -1;
    if (ch >= '0' && ch <= '9') v = ch - '0';
    if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

inline std::string toHex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Fletcher-16, one byte at a time, sum2 in the high byte.
inline uint16_t fletcher(const Bytes& bytes, const uint8_t* identity) {
  uint32_t s1 = 0;
  uint32_t s2 = 0;
  auto add = [&](uint8_t b) {
    s1 = (s1 + b) % 255;
    s2 = (s2 + s1) % 255;
  };
  for (uint8_t b : bytes) add(b);
  if (identity) {
    for (int i = 0; i < 32; ++i) add(identity[i]);
  }
  return static_cast<uint16_t>(s2 << 8 | s1);
}

inline void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
inline void put32(Bytes& b, size_t at, uint32_t v) {
  put16(b, at, static_cast<uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<uint16_t>(v));
}
inline uint16_t get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
inline uint32_t get32(const Bytes& b, size_t at) { return uint32_t{get16(b, at)} << 16 | get16(b, at + 2); }

// The check field written over the frame (field zero) and the identity.
inline void seal(Bytes& frame, const uint8_t* identity) {
  put16(frame, 18, 0);
  put16(frame, 18, fletcher(frame, identity));
}
// True when the check at 18 holds with the identity.
inline bool checkHolds(const Bytes& frame, const uint8_t* identity) {
  Bytes copy = frame;
  put16(copy, 18, 0);
  return frame.size() >= 20 && get16(frame, 18) == fletcher(copy, identity);
}
// True when an Abort's own check at 26 holds (36 bytes, 18 and 26 zero, no identity).
inline bool abortOwnCheckHolds(const Bytes& frame) {
  Bytes copy(frame.begin(), frame.begin() + 36);
  put16(copy, 18, 0);
  put16(copy, 26, 0);
  return get16(frame, 26) == fletcher(copy, nullptr);
}

inline Bytes identityOf(const std::string& text) {
  Bytes id(32, 0);
  std::memcpy(id.data(), text.data(), text.size());
  return id;
}

// The client and gateway of the golden frames.
inline const Bytes kClientId = fromHex("c1 1e 47 01");        // the client's connection id, as stored
inline const Bytes kGatewayId = fromHex("9a 7e 00 01");       // the gateway's, as stored
constexpr uint32_t kGatewayIdValue = 0x01007E9A;              // the same on this (little-endian) host
constexpr uint32_t kClientIsn = 0x1000;
constexpr uint32_t kGatewayIsn = 0x20000000;
inline const Bytes kClientIdentity = identityOf("0123456789abcdef");
inline const Bytes kGatewayIdentity = identityOf("fedcba9876543210");

// A Sync from the client: heartbeat 30 s x 3, options 0x42, capability 1, MTU
// 1400, windows 64/64, 10 retries, 1440 min, 600 ms, no life or inactivity
// limit, delayed acknowledgement 300 ms, identity "0123456789abcdef".
inline const Bytes kGoldenSync = fromHex(
    "00 68 49 00 00 00 10 00 00 00 00 00 00 00 00 00 01 01 e0 c4 c1 1e 47 01 68 03 00 1e 00 42 00 01"
    "05 78 05 78 00 40 00 40 00 0a 05 a0 02 58 00 00 00 00 01 2c 30 31 32 33 34 35 36 37 38 39 61 62"
    "63 64 65 66 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 06 33 2e 32 51 4f 52 00 00 00 00"
    "00 00 00 00 00 00 00 00");

// The gateway's answer with id 9a7e0001, ISN 0x20000000, identity
// "fedcba9876543210", the default tail, inactivity 0x0102 minutes in its own
// (little-endian) order at 48 and a delayed acknowledgement of 100 ms.
inline const Bytes kGoldenEstablished = fromHex(
    "00 68 4a 00 20 00 00 00 00 00 10 01 c1 1e 47 01 01 00 f3 39 9a 7e 00 01 68 03 00 1e 00 42 00 00"
    "05 78 05 78 00 40 00 40 00 0a 05 a0 02 58 00 00 02 01 00 64 66 65 64 63 62 61 39 38 37 36 35 34"
    "33 32 31 30 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 06 33 2e 32 51 4f 52 00 00 00 00"
    "00 00 00 00 00 00 00 00");

// Client Data 0x1001 acknowledging the Established, payload "ping".
inline const Bytes kGoldenDataPing = fromHex(
    "00 1c 4c 00 00 00 10 01 20 00 00 01 9a 7e 00 01 01 01 7e f4 c1 1e 47 01 70 69 6e 67");
// The gateway's acknowledgement of it: unsequenced, sequence 0x20000001, ack 0x1002.
inline const Bytes kGoldenAck1002 = fromHex(
    "00 18 4c 00 20 00 00 01 00 00 10 02 c1 1e 47 01 01 08 b5 49 9a 7e 00 01");
// The gateway's first Data frame after the Established, payload "pong", ack 0x1001.
inline const Bytes kGoldenPong = fromHex(
    "00 1c 4c 00 20 00 00 01 00 00 10 01 c1 1e 47 01 01 00 ae f9 9a 7e 00 01 70 6f 6e 67");
// Client Mortis 0x1002 (reason 2, status 0x80030001) and the PostMortem answering it.
inline const Bytes kGoldenMortis = fromHex(
    "00 24 4d 00 00 00 10 02 20 00 00 01 9a 7e 00 01 01 01 f3 f9 c1 1e 47 01 24 00 00 00 00 00 00 02"
    "80 03 00 01");
inline const Bytes kGoldenPostMortem = fromHex(
    "00 24 4e 00 20 00 00 01 00 00 10 03 c1 1e 47 01 01 00 c0 fa 9a 7e 00 01 24 00 00 00 00 00 00 02"
    "80 03 00 01");
// The gateway's Abort, reason 69, status 0, right after the Established.
inline const Bytes kGoldenAbort69 = fromHex(
    "00 24 4f 00 20 00 00 01 00 00 10 01 c1 1e 47 01 01 00 b1 b4 9a 7e 00 01 24 00 a9 52 00 00 00 45"
    "00 00 00 00");

// A client Data frame (header 24 with the source id) to the golden gateway.
inline Bytes clientData(uint32_t sequence, uint32_t acknowledgement, uint16_t flags, const Bytes& payload,
                        uint8_t transmissions = 0) {
  Bytes f(24, 0);
  put16(f, 0, static_cast<uint16_t>(24 + payload.size()));
  f[2] = 'L';
  f[3] = transmissions;
  put32(f, 4, sequence);
  put32(f, 8, acknowledgement);
  std::memcpy(&f[12], kGatewayId.data(), 4);
  put16(f, 16, flags);
  std::memcpy(&f[20], kClientId.data(), 4);
  f.insert(f.end(), payload.begin(), payload.end());
  seal(f, kClientIdentity.data());
  return f;
}

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace krv::gwtest
