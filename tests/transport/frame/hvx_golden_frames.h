// Tunnel frames written out by hand, byte by byte, with their check values
// worked out apart from the codec: the tests parse them and rebuild them with
// the codec's builders, so a fault shared by the builder and the parser
// cannot pass. The client's id is 11 22 33 44 and the server's AA BB CC DD
// (as stored); their permanent identifiers follow.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "tests/fixtures/hex_bytes.h"

namespace krv::testing {

// "0011223344556677" "Pitcher" "8899aabb" and a zero byte.
inline const uint8_t kClientIdentity[32] = {'0', '0', '1', '1', '2', '2', '3', '3', '4', '4', '5',
                                            '5', '6', '6', '7', '7', 'P', 'i', 't', 'c', 'h', 'e',
                                            'r', '8', '8', '9', '9', 'a', 'a', 'b', 'b', 0};
// "FEDCBA9876543210" "Catcher" "01234567" and a zero byte.
inline const uint8_t kServerIdentity[32] = {'F', 'E', 'D', 'C', 'B', 'A', '9', '8', '7', '6', '5',
                                            '4', '3', '2', '1', '0', 'C', 'a', 't', 'c', 'h', 'e',
                                            'r', '0', '1', '2', '3', '4', '5', '6', '7', 0};

inline uint32_t storedId(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  uint32_t v;
  std::memcpy(&v, bytes, 4);
  return v;
}
inline const uint32_t kClientId = storedId(0x11, 0x22, 0x33, 0x44);
inline const uint32_t kServerId = storedId(0xAA, 0xBB, 0xCC, 0xDD);

// Sync, client to server: sequence 1, flags 0x0101, check 990D over the frame
// and the client identifier at 52; heartbeat 3 x 10 s, options 3, capability
// 1, MTU 1400 twice, windows 64/128, retries 5, 2 min, 300 ms, life 480 min,
// inactivity 30 in the sender's order (1E 00), delayed ack 200, "3.2QOR".
inline constexpr std::string_view kSyncHex =
    "0068 49 00 00000001 00000000 00000000 0101 990d"
    "11223344 68 03 000a 0003 0001 0578 0578 0040 0080 0005 0002 012c 01e0 1e00 00c8"
    "30303131323233333434353536363737 50697463686572 3838393961616262 00"
    "0006 332e32514f52 000000000000000000000000";

// Established, server to client: sequence 1, acknowledgement 2, destination
// 11223344, flags 0x0100, check 94A2 with the server identifier; heartbeat
// 2 x 15 s, options 1, capability 2, MTU 1380, windows 128/64, retries 4,
// 3 min, 250 ms, life 240 min, inactivity 60 (3C 00), delayed ack 100.
inline constexpr std::string_view kEstablishedHex =
    "0068 4a 00 00000001 00000002 11223344 0100 94a2"
    "aabbccdd 68 02 000f 0001 0002 0564 0564 0080 0040 0004 0003 00fa 00f0 3c00 0064"
    "46454443424139383736353433323130 43617463686572 3031323334353637 00"
    "0006 332e32514f52 000000000000000000000000";

// Data, server to client, first retransmission: sequence 2, acknowledgement
// 2, flags 0x1F00 (source id, timestamp, bitmap, binding block, control
// block), check 97C1 with the server identifier. Timestamp
// 0x01D9C3A1B2C3D4E5; an 8-byte bitmap (window 64) marking acknowledgement
// + 1, + 3 and + 40 missing; the binding message "AUTH1" (L 8, padding 3); a
// control block (L 28, P 1) of items 3, 5 = 1400, 0x8003 "bye", 0x8009
// 000000B8 and 0x8009 without value; then the payload "hello".
inline constexpr std::string_view kDataHex =
    "0059 4c 01 00000002 00000002 11223344 1f00 97c1 aabbccdd"
    "01d9c3a1b2c3d4e5"
    "0000000a 00000100"
    "0008 00 03 4155544831 000000"
    "001c 0001 0003 0000 0005 0578 8003 0003 627965 8009 0004 000000b8 8009 0000 00"
    "68656c6c6f";

// Fragment, server to client: sequence 3, acknowledgement 2, flags 0x0140,
// check 142D with the server identifier; total length 1800, offset 1400, a
// piece of the ten bytes 00..09.
inline constexpr std::string_view kFragmentHex =
    "0026 4b 00 00000003 00000002 11223344 0140 142d aabbccdd 0708 0578"
    "00010203040506070809";

// Mortis, server to client: sequence 5, reason 12, status 0x80030001, check 91EA.
inline constexpr std::string_view kMortisHex =
    "0024 4d 00 00000005 00000003 11223344 0100 91ea aabbccdd 24 000000 0000000c 80030001";

// PostMortem, server to client: sequence 6, reason and status 0, check B65C.
inline constexpr std::string_view kPostMortemHex =
    "0024 4e 00 00000006 00000003 11223344 0100 b65c aabbccdd 24 000000 00000000 00000000";

// Abort, client to server: sequence 6, acknowledgement 4, flags 0x0101,
// reason 42, status 0x80030008; its own check 4B15 over the 36 bytes with
// both check fields zero, then 7CEC over the frame and the client identifier.
inline constexpr std::string_view kAbortHex =
    "0024 4f 00 00000006 00000004 aabbccdd 0101 7cec 11223344 24 00 4b15 0000002a 80030008";

// Echo request, client to server, of no connection: echo sequence 7, second
// word 0x12345678, flags 0x0001, check 9EAB with the identifier at 32. The
// time 0x01D9C3A1B2C3D4E5 as a little-endian sender holds it, its first word
// converted (B2C3D4E5) and its second as held (A1C3D901); 8 padding bytes.
inline constexpr std::string_view kEchoHex =
    "0048 50 00 00000007 12345678 00000000 0001 9eab 40 000000 b2c3d4e5 a1c3d901"
    "30303131323233333434353536363737 50697463686572 3838393961616262 00"
    "aaaaaaaaaaaaaaaa";

// Interface change notification, server to client: values 1, 2, 3, check 3973.
inline constexpr std::string_view kInterfaceChangeHex =
    "0028 53 00 00000008 00000005 11223344 0100 3973 aabbccdd 28 000000 00000001 00000002 00000003";

// Real-time frames, server to client: destination 11223344, flow tag 0x0102,
// payload "rt!"; the second with the integrity extension, whose Adler-32
// 75E2053E covers the server's id AA BB CC DD and then the frame with the
// value zero.
inline constexpr std::string_view kRtHex = "0013 55 00 11223344 0000000000000102 727421";
inline constexpr std::string_view kRtIntegrityHex =
    "001b 55 02 11223344 0000000000000102 00 01 0008 75e2053e 727421";

}  // namespace krv::testing
