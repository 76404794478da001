#include "auth/supplicant/common_blob.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace common_blob_test {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A segment {type, length, body}; `length` 0 means the real one.
Bytes seg(uint16_t type, const Bytes& body, uint16_t length = 0) {
  Bytes b;
  put16(b, type);
  put16(b, length != 0 ? length : static_cast<uint16_t>(body.size() + 4));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// A blob with header length `headerLength`, inline data and segments; the
// total is computed unless given.
Bytes blob(uint16_t headerLength, const Bytes& inlineData, const std::vector<Bytes>& segments,
           int64_t total = -1) {
  Bytes b;
  put32(b, 0);
  put16(b, 4);
  put16(b, headerLength);
  put16(b, static_cast<uint16_t>(inlineData.size()));
  b.insert(b.end(), inlineData.begin(), inlineData.end());
  while (b.size() < headerLength) b.push_back(0);
  for (const Bytes& s : segments) b.insert(b.end(), s.begin(), s.end());
  const uint32_t t = total >= 0 ? static_cast<uint32_t>(total) : static_cast<uint32_t>(b.size());
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(t >> (8 * i));
  return b;
}

// An EAP packet of `length` (big-endian) with `extra` bytes after it.
Bytes eap(uint8_t code, uint16_t length, size_t bytes) {
  Bytes p(bytes, 0);
  p[0] = code;
  p[1] = 7;
  p[2] = static_cast<uint8_t>(length >> 8);
  p[3] = static_cast<uint8_t>(length);
  return p;
}

Bytes hello(uint32_t count, const Bytes& text) {
  Bytes b;
  put32(b, 1);
  put32(b, 0);
  put32(b, count);
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct BlobCase {
  const char* name;
  Bytes bytes;
  bool valid;
  size_t available = SIZE_MAX;  // SIZE_MAX: the whole vector
};

TEST(CommonBlob, EdgeCasesAndAvailableBytes) {
  const Bytes u16Text = {'2', 0, '5', 0, 0, 0};  // "25" with terminator
  Bytes twoSegs = blob(10, {}, {seg(9, {1, 2}), seg(5, eap(2, 4, 4))});
  std::vector<BlobCase> cases = {
      {"header only", blob(10, {}, {}), true},
      {"inline data and filler", blob(14, {'a', 'b', 'c'}, {}), true},
      {"odd header length", blob(11, {}, {}), false},
      {"inline longer than header allows", blob(12, {'a', 'b', 'c'}, {}), false},
      {"total below header length", blob(12, {}, {}, 10), false},
      {"fewer than 10 bytes available", blob(10, {}, {}), false, 9},
      {"total beyond available", blob(10, {}, {seg(9, {0, 0})}), false, 15},
      {"segment shorter than 4", blob(10, {}, {seg(9, {0, 0}, 2)}), false},
      {"segment longer than what remains", blob(10, {}, {seg(9, {0, 0}, 8)}), false},
      {"1 trailing byte", blob(10, {}, {seg(9, {}), Bytes{0}}), false},
      {"3 trailing bytes", blob(10, {}, {seg(9, {}), Bytes{0, 0, 0}}), false},
      {"4 trailing bytes read as a segment head", blob(10, {}, {seg(9, {}), Bytes{9, 0, 4, 0}}), true},
      {"4 trailing zero bytes: a too-short segment", blob(10, {}, {seg(9, {}), Bytes{0, 0, 0, 0}}), false},
      {"unknown type skipped", twoSegs, true},
      {"odd segment length", blob(10, {}, {seg(6, {1, 0, 0, 0, 0})}), false},
      {"a bad segment after good ones", blob(10, {}, {seg(6, {1, 0, 0, 0}), seg(8, {1, 2})}), false},
      {"type 5 packet with pad", blob(10, {}, {seg(5, eap(2, 5, 8))}), true},
      {"type 5 packet beyond body", blob(10, {}, {seg(5, eap(2, 9, 8))}), false},
      {"type 5 body below 4", blob(10, {}, {seg(5, {2, 1})}), false},
      {"type 7 name length 0", blob(10, {}, {seg(7, {0, 0, 0, 0})}), true},
      {"type 7 terminated name", blob(10, {}, {seg(7, {2, 0, 0, 0, 'j', 0})}), true},
      {"type 7 name not terminated", blob(10, {}, {seg(7, {2, 0, 0, 0, 'j', 'x'})}), false},
      {"type 7 name beyond segment", blob(10, {}, {seg(7, {4, 0, 0, 0, 'j', 0})}), false},
      {"type 4 hello", blob(10, {}, {seg(4, concat(hello(6, u16Text), {0, 0}))}), true},
      {"type 4 text not terminated", blob(10, {}, {seg(4, concat(hello(6, {'2', 0, '5', 0, '1', 0}), {0, 0}))}),
       false},
      {"type 4 odd count", blob(10, {}, {seg(4, concat(hello(5, u16Text), {0, 0}))}), false},
      {"type 4 count 2", blob(10, {}, {seg(4, hello(2, {0, 0}))}), false},
      {"type 4 count beyond segment", blob(10, {}, {seg(4, hello(8, u16Text))}), false},
      {"type 1 pap", blob(10, {}, {seg(1, {2, 0, 'a', 'b'})}), true},
      {"type 1 data beyond segment", blob(10, {}, {seg(1, {4, 0, 'a', 'b'})}), false},
      {"type 3 leap key", blob(10, {}, {seg(3, Bytes(32, 1))}), true},
      {"type 3 short key", blob(10, {}, {seg(3, Bytes(30, 1))}), false},
      {"type 6 code", blob(10, {}, {seg(6, {1, 0, 0, 0})}), true},
      {"type 6 short", blob(10, {}, {seg(6, {1, 0})}), false},
      {"type 8 keys", blob(10, {}, {seg(8, {1, 2, 3, 4})}), true},
      {"type 8 short", blob(10, {}, {seg(8, {1, 2})}), false},
      {"type 2 eap", blob(10, {}, {seg(2, concat({1, 0, 8, 0, 6, 0}, eap(1, 6, 6)))}), true},
      {"type 2 version not 1", blob(10, {}, {seg(2, concat({2, 0, 8, 0, 6, 0}, eap(1, 6, 6)))}), false},
      {"type 2 inner above outer", blob(10, {}, {seg(2, concat({1, 0, 6, 0, 8, 0}, eap(1, 6, 6)))}), false},
      {"type 2 outer beyond segment", blob(10, {}, {seg(2, concat({1, 0, 16, 0, 6, 0}, eap(1, 6, 6)))}), false},
      {"type 2 packet above inner bound", blob(10, {}, {seg(2, concat({1, 0, 8, 0, 5, 0}, eap(1, 6, 6)))}), false},
      {"type 2 body below 10", blob(10, {}, {seg(2, {1, 0, 4, 0, 4, 0, 1, 0})}), false},
  };
  for (const BlobCase& c : cases) {
    const size_t available = c.available == SIZE_MAX ? c.bytes.size() : c.available;
    EXPECT_EQ(CCommonBlob::check(c.bytes.data(), available), c.valid) << c.name;
  }
}

TEST(CommonBlob, SegmentsInlineAndLookups) {
  const Bytes first5 = seg(5, eap(2, 4, 4));
  Bytes b = blob(14, {'i', 'd'}, {seg(9, {1, 2}), first5, seg(5, eap(1, 4, 4)), seg(6, {7, 0, 0, 0})});
  CCommonBlob container;
  ASSERT_TRUE(container.parse(b.data(), b.size()));
  EXPECT_EQ(container.count(), 3u);  // the unknown type makes no object
  EXPECT_EQ(container.inlineLength(), 2u);
  EXPECT_EQ(container.inlineData(), b.data() + 10);
  ASSERT_NE(container.findSegment(6), nullptr);
  EXPECT_EQ(static_cast<CEapInvalidPacketBlobSegment*>(container.findSegment(6))->code(), 7u);
  EXPECT_EQ(container.getSegment(3), nullptr);
  EXPECT_EQ(container.findSegment(8), nullptr);

  EXPECT_EQ(blobFirstSegment(b.data(), b.size()), b.data() + 14);
  EXPECT_EQ(blobFindSegment(b.data(), b.size(), 5), b.data() + 14 + 6);  // the first of two
  EXPECT_EQ(blobFindSegment(b.data(), b.size(), 8), nullptr);
  EXPECT_EQ(blobFindSegment(b.data(), b.size(), 6), b.data() + 14 + 6 + 8 + 8);
  // The walk never leaves the bytes available.
  EXPECT_EQ(blobFindSegment(b.data(), 20, 6), nullptr);
  const Bytes headerOnly = blob(10, {}, {});
  EXPECT_EQ(blobFirstSegment(headerOnly.data(), headerOnly.size()), nullptr);
  // A reused container forgets what it held after a failed parse.
  const Bytes bad = blob(11, {}, {});
  EXPECT_FALSE(container.parse(bad.data(), bad.size()));
  EXPECT_EQ(container.count(), 0u);
}

TEST(CommonBlob, PacketAttributeRoundTripForEveryEapLength) {
  for (uint16_t length = 1; length <= 1500; ++length) {
    Bytes packet(length, 0xA5);
    if (length >= 4) {
      packet[2] = static_cast<uint8_t>(length >> 8);
      packet[3] = static_cast<uint8_t>(length);
    }
    const Bytes attribute = eapBuildPacketAttribute(packet.data(), packet.size());
    if (length < 4) {
      EXPECT_TRUE(attribute.empty()) << length;
      continue;
    }
    const uint32_t rounded = (length + 3u) & ~3u;
    ASSERT_EQ(attribute.size(), 18u + rounded) << length;
    ASSERT_TRUE(CCommonBlob::check(attribute.data() + 4, attribute.size() - 4)) << length;
    uint16_t got = 0;
    const uint8_t* inner = eapPacketFromAttribute(attribute.data(), attribute.size(), got);
    ASSERT_NE(inner, nullptr) << length;
    ASSERT_EQ(got, length);
    EXPECT_EQ(Bytes(inner, inner + length), packet) << length;
    for (uint32_t i = length; i < rounded; ++i) EXPECT_EQ(inner[i], 0) << length;
  }
  // A packet claiming more than it has is not built.
  const Bytes shortPacket = eap(2, 9, 6);
  EXPECT_TRUE(eapBuildPacketAttribute(shortPacket.data(), shortPacket.size()).empty());
}

TEST(CommonBlob, GoldenPacketAttribute) {
  // An Identity response "jane" (id 7): 9 bytes, rounded to 12.
  const Bytes packet = {2, 7, 0, 9, 1, 'j', 'a', 'n', 'e'};
  const Bytes expected = {0x03, 0x10, 0x1E, 0x00,              // type 0x1003, length 30
                          0x1A, 0x00, 0x00, 0x00,              // total 26
                          0x04, 0x00, 0x0A, 0x00, 0x00, 0x00,  // format 4, header 10, no inline
                          0x05, 0x00, 0x10, 0x00,              // segment 5, length 16
                          2,    7,    0,    9,    1,    'j',  'a', 'n', 'e', 0, 0, 0};
  EXPECT_EQ(eapBuildPacketAttribute(packet.data(), packet.size()), expected);
}

TEST(CommonBlob, GoldenHelloAttribute) {
  // User hello, outer identity "anon", types "25,13", not anonymised.
  const Bytes expected = {0x02, 0x10, 0x30, 0x00,                          // 0x1002, length 48
                          0x2C, 0x00, 0x00, 0x00,                          // total 44
                          0x04, 0x00, 0x10, 0x00, 0x04, 0x00,              // format 4, header 16, inline 4
                          'a',  'n',  'o',  'n',  0x00, 0x00,              // identity, filler
                          0x04, 0x00, 0x1C, 0x00,                          // segment 4, length 28
                          0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // user, not anonymised
                          0x0C, 0x00, 0x00, 0x00,                          // 12 text bytes
                          '2',  0,    '5',  0,    ',',  0,    '1',  0,    '3', 0, 0, 0};
  const Bytes got = eapBuildHelloAttribute(kSmrIdEapHelloUser, 1, false, "anon", u"25,13");
  EXPECT_EQ(got, expected);
  ASSERT_TRUE(CCommonBlob::check(got.data() + 4, got.size() - 4));
  const Bytes device = eapBuildHelloAttribute(kSmrIdEapHelloDevice, 2, true, "", u"13");
  ASSERT_FALSE(device.empty());
  EXPECT_EQ(device[0], 0x02);
  EXPECT_EQ(device[1], 0x20);
  EXPECT_TRUE(CCommonBlob::check(device.data() + 4, device.size() - 4));
}

}  // namespace common_blob_test
