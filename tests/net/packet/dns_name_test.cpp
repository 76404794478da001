#include "net/packet/dns_name.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "tests/fixtures/packet_builder.h"

namespace {

using namespace krv::testing;

Bytes wireOf(const DnsName& n) { return Bytes(n.wire, n.wire + n.wireLength); }

Status readAt(DnsName& out, Bytes& b, uint32_t offset, uint32_t base, PacketBuffer* cursorOut = nullptr) {
  PacketBuffer cursor{b.data(), offset, static_cast<uint32_t>(b.size())};
  const Status s = dnsReadName(out, cursor, base);
  if (cursorOut) *cursorOut = cursor;
  return s;
}

// --- reading ---------------------------------------------------------------------------

TEST(DnsNameTest, ReadsLabels) {
  Bytes b = concat({Bytes{9, 9}, dnsWireName("a.bb.ccc"), Bytes{7}});
  DnsName n;
  PacketBuffer cursor{};
  ASSERT_EQ(readAt(n, b, 2, 0, &cursor), kStatusSuccess);
  EXPECT_STREQ(n.text, "a.bb.ccc");
  EXPECT_EQ(n.wireLength, 10u);  // 1 a 2 b b 3 c c c 0
  EXPECT_EQ(wireOf(n), dnsWireName("a.bb.ccc"));
  EXPECT_EQ(n.start, 2u);
  EXPECT_EQ(n.end, 12u);
  EXPECT_EQ(cursor.offset, 12u);
  EXPECT_EQ(n.status, kStatusSuccess);

  Bytes root{0};
  ASSERT_EQ(readAt(n, root, 0, 0), kStatusSuccess);
  EXPECT_STREQ(n.text, "");
  EXPECT_EQ(n.wireLength, 1u);
}

TEST(DnsNameTest, FollowsCompressionPointers) {
  // A 12-byte header stand-in, then "bb.ccc" at 12, then "x" + pointer to 12.
  Bytes b = concat({Bytes(12, 0), dnsWireName("bb.ccc"), Bytes{1, 'x'}, dnsPointer(12), Bytes{0xEE}});
  DnsName n;
  PacketBuffer cursor{};
  ASSERT_EQ(readAt(n, b, 20, 0, &cursor), kStatusSuccess);
  EXPECT_STREQ(n.text, "x.bb.ccc");
  EXPECT_EQ(cursor.offset, 24u);  // just behind the pointer
  EXPECT_EQ(n.end, 24u);
  EXPECT_EQ(wireOf(n), dnsWireName("x.bb.ccc"));  // expanded

  // Pointers count from the base: the same message 5 bytes into a buffer.
  Bytes shifted = concat({Bytes(5, 0xAA), b});
  ASSERT_EQ(readAt(n, shifted, 25, 5, &cursor), kStatusSuccess);
  EXPECT_STREQ(n.text, "x.bb.ccc");
  EXPECT_EQ(cursor.offset, 29u);

  // Chains of pointers.
  Bytes chain = concat({Bytes(12, 0), dnsWireName("c"), Bytes{1, 'b'}, dnsPointer(12), Bytes{1, 'a'}, dnsPointer(15)});
  ASSERT_EQ(readAt(n, chain, 19, 0), kStatusSuccess);
  EXPECT_STREQ(n.text, "a.b.c");
}

TEST(DnsNameTest, RefusesMalformedNames) {
  struct Case {
    const char* name;
    Bytes bytes;
    uint32_t offset;
  } cases[] = {
      {"pointer to itself", concat({Bytes(12, 0), dnsPointer(12)}), 12},
      {"pointer loop of two", concat({Bytes(12, 0), dnsPointer(14), dnsPointer(12)}), 12},
      {"pointer forward", concat({Bytes(12, 0), dnsPointer(20), Bytes(10, 0)}), 12},
      {"pointer beyond the buffer", concat({Bytes(12, 0), Bytes{1, 'a'}, dnsPointer(0x3FFF)}), 12},
      {"label length 64", concat({Bytes{64}, Bytes(64, 'a'), Bytes{0}}), 0},
      {"label length 0x80", Bytes{0x80, 0}, 0},
      {"labels past the end", Bytes{3, 'a', 'b', 'c', 2, 'd'}, 0},
      {"no final zero", Bytes{1, 'a'}, 0},
      {"pointer cut in half", Bytes{1, 'a', 0xC0}, 0},
      {"label holding a dot", Bytes{3, 'a', '.', 'b', 3, 'c', 'o', 'm', 0}, 0},
      {"label holding a NUL", Bytes{3, 'a', 0, 'b', 3, 'c', 'o', 'm', 0}, 0},
  };
  for (Case& c : cases) {
    DnsName n;
    PacketBuffer cursor{};
    EXPECT_EQ(readAt(n, c.bytes, c.offset, 0, &cursor), kStatusCheckFailed) << c.name;
    EXPECT_EQ(n.status, kStatusCheckFailed) << c.name;
    EXPECT_EQ(n.wireLength, 0u) << c.name;
    EXPECT_EQ(cursor.offset, c.offset) << c.name;
  }

  // A name longer than 255 bytes of wire form.
  Bytes longName;
  for (int i = 0; i < 5; ++i) longName = concat({longName, Bytes{63}, Bytes(63, 'a')});
  longName.push_back(0);
  DnsName n;
  EXPECT_EQ(readAt(n, longName, 0, 0), kStatusCheckFailed);

  // A pointer chain of 255 links is read; one more link fails.
  auto chainOf = [](int links) {
    Bytes b = concat({Bytes(12, 0), Bytes{0}});  // the root at 12
    for (int i = 0; i < links; ++i) b = concat({b, dnsPointer(static_cast<uint16_t>(b.size() - (i == 0 ? 1 : 2)))});
    return b;
  };
  Bytes ok = chainOf(255);
  EXPECT_EQ(readAt(n, ok, static_cast<uint32_t>(ok.size() - 2), 0), kStatusSuccess);
  Bytes tooMany = chainOf(256);
  EXPECT_EQ(readAt(n, tooMany, static_cast<uint32_t>(tooMany.size() - 2), 0), kStatusCheckFailed);
}

TEST(DnsNameTest, BadBaseLeavesTheNameUntouched) {
  Bytes b = dnsWireName("a.b");
  DnsName n;
  ASSERT_EQ(dnsSetName(n, "keep.me"), kStatusSuccess);
  EXPECT_EQ(readAt(n, b, 0, 1), kStatusInvalidArg);  // base beyond the cursor
  Bytes tail = concat({b, Bytes{0}});
  EXPECT_EQ(readAt(n, tail, static_cast<uint32_t>(tail.size()), static_cast<uint32_t>(tail.size())),
            kStatusInvalidArg);
  EXPECT_STREQ(n.text, "keep.me.");
}

// --- setting from text -----------------------------------------------------------------------

TEST(DnsNameTest, SetFromText) {
  struct Case {
    const char* text;
    Status expected;
    const char* storedText;
    Bytes wire;
  } cases[] = {
      {"bb.ccc", kStatusSuccess, "bb.ccc.", dnsWireName("bb.ccc")},
      {"bb.ccc.", kStatusSuccess, "bb.ccc.", dnsWireName("bb.ccc")},
      {"", kStatusSuccess, ".", Bytes{0}},
      {".", kStatusSuccess, ".", Bytes{0}},
      {nullptr, kStatusSuccess, ".", Bytes{0}},
      {"a..b", kStatusCheckFailed, nullptr, {}},
      {".com", kStatusCheckFailed, nullptr, {}},  // never the root in disguise
      {"..", kStatusCheckFailed, nullptr, {}},
  };
  for (const Case& c : cases) {
    DnsName n;
    EXPECT_EQ(dnsSetName(n, c.text), c.expected) << (c.text ? c.text : "(null)");
    EXPECT_EQ(n.status, c.expected);
    if (c.expected == kStatusSuccess) {
      EXPECT_STREQ(n.text, c.storedText);
      EXPECT_EQ(wireOf(n), c.wire);
      EXPECT_EQ(n.start, 0u);
      EXPECT_EQ(n.end, n.wireLength);
    }
  }

  DnsName n;
  const std::string label63(63, 'x');
  EXPECT_EQ(dnsSetName(n, (label63 + ".com").c_str()), kStatusSuccess);
  EXPECT_EQ(dnsSetName(n, (label63 + "y.com").c_str()), kStatusCheckFailed);

  // 254 characters plus the added dot fit; 255 without a dot do not.
  std::string longest;
  while (longest.size() + 4 <= 254) longest += "abc.";
  longest.resize(254, 'z');
  ASSERT_EQ(dnsSetName(n, "keep"), kStatusSuccess);
  std::string tooLong = longest + "z";
  EXPECT_EQ(dnsSetName(n, tooLong.c_str()), kStatusTooLong);
  EXPECT_STREQ(n.text, "keep.");  // unchanged
  EXPECT_EQ(dnsSetName(n, (longest + ".").c_str()), kStatusSuccess);  // 255 with its dot
  EXPECT_EQ(n.wireLength, 256u);
  EXPECT_EQ(dnsSetName(n, longest.c_str()), kStatusSuccess);
  EXPECT_EQ(n.wireLength, 256u);
  EXPECT_EQ(dnsSetName(n, (tooLong + ".").c_str()), kStatusTooLong);
}

TEST(DnsNameTest, SetFromWireBytes) {
  DnsName n;
  const Bytes good = dnsWireName("mail.example.com");
  ASSERT_EQ(dnsSetWireName(n, good.data(), static_cast<uint32_t>(good.size())), kStatusSuccess);
  EXPECT_STREQ(n.text, "mail.example.com");
  EXPECT_EQ(wireOf(n), good);

  struct Case {
    const char* what;
    Bytes bytes;
  } refused[] = {
      {"cut short", {3, 'a', 'b'}},
      {"a byte behind the final zero", {1, 'a', 0, 7}},
      {"a second name behind the first", {1, 'a', 0, 1, 'b', 0}},
      {"a pointer to a name behind it", {0xC0, 0x02, 1, 'a', 0}},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(dnsSetWireName(n, c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), kStatusCheckFailed)
        << c.what;
    EXPECT_STREQ(n.text, "mail.example.com") << c.what;  // unchanged
    EXPECT_EQ(wireOf(n), good) << c.what;
  }
  EXPECT_EQ(dnsSetWireName(n, nullptr, 3), kStatusInvalidArg);
  EXPECT_EQ(dnsSetWireName(n, good.data(), 0), kStatusInvalidArg);
  Bytes big(257, 1);
  EXPECT_EQ(dnsSetWireName(n, big.data(), 257), kStatusTooLong);
}

// --- editing -------------------------------------------------------------------------------------

TEST(DnsNameTest, AppendLabelsAndPointer) {
  DnsName n;
  ASSERT_EQ(dnsSetName(n, "bb.ccc"), kStatusSuccess);
  ASSERT_EQ(dnsAppendLabel(n, "d", 0), kStatusSuccess);
  EXPECT_EQ(wireOf(n), dnsWireName("bb.ccc.d"));
  EXPECT_STREQ(n.text, "bb.ccc.d.");
  EXPECT_EQ(dnsLabelCount(n), 4u);

  EXPECT_EQ(dnsAppendLabel(n, "a.b", 0), kStatusInvalidArg);      // would name another domain
  EXPECT_EQ(dnsAppendLabel(n, "a\0b", 3), kStatusInvalidArg);
  EXPECT_EQ(dnsAppendLabel(n, "", 0), kStatusInvalidArg);
  EXPECT_EQ(dnsAppendLabel(n, nullptr, 0), kStatusInvalidArg);
  EXPECT_EQ(dnsAppendLabel(n, std::string(64, 'a').c_str(), 64), kStatusInvalidArg);
  EXPECT_EQ(dnsAppendLabel(n, std::string(64, 'a').c_str(), 0), kStatusInvalidArg);
  EXPECT_EQ(wireOf(n), dnsWireName("bb.ccc.d"));

  EXPECT_EQ(dnsAppendPointer(n, 11), kStatusInvalidArg);
  EXPECT_EQ(dnsAppendPointer(n, 16384), kStatusInvalidArg);
  ASSERT_EQ(dnsAppendPointer(n, 0x123), kStatusSuccess);
  EXPECT_EQ(wireOf(n), concat({Bytes{2, 'b', 'b', 3, 'c', 'c', 'c', 1, 'd'}, Bytes{0xC1, 0x23}}));
  EXPECT_EQ(dnsLabelCount(n), 3u);  // the pointer is not a label
  EXPECT_EQ(dnsAppendLabel(n, "e", 0), kStatusFail);
  EXPECT_EQ(dnsAppendPointer(n, 12), kStatusFail);

  uint32_t length = 9;
  const uint8_t* label = dnsLabelAt(n, 1, &length);
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(std::memcmp(label, "ccc", 3), 0);
  EXPECT_EQ(dnsLabelAt(n, 3, &length), nullptr);
  EXPECT_EQ(length, 0u);

  DnsName root;
  ASSERT_EQ(dnsSetName(root, "."), kStatusSuccess);
  EXPECT_EQ(dnsLabelCount(root), 1u);
  ASSERT_EQ(dnsAppendLabel(root, "x", 1), kStatusSuccess);
  EXPECT_STREQ(root.text, "x.");

  // Full wire forms refuse more.
  std::string full;
  while (full.size() + 4 <= 254) full += "abc.";
  full.resize(254, 'z');
  ASSERT_EQ(dnsSetName(n, full.c_str()), kStatusSuccess);
  EXPECT_EQ(dnsAppendLabel(n, "q", 1), kStatusTooLong);
  EXPECT_EQ(dnsAppendPointer(n, 12), kStatusTooLong);

  DnsName unset;
  dnsNameReset(unset);
  EXPECT_EQ(unset.status, kStatusNotInitialized);
  EXPECT_EQ(dnsLabelCount(unset), 0u);
  EXPECT_EQ(dnsAppendLabel(unset, "x", 1), kStatusFail);
}

// --- reverse names and queries ----------------------------------------------------------------

TEST(DnsNameTest, ReverseNames) {
  DnsName n;
  const SilAddress v4 = silV4("192.0.2.1");
  ASSERT_EQ(dnsReverseName(n, &v4), kStatusSuccess);
  EXPECT_STREQ(n.text, "1.2.0.192.in-addr.arpa.");
  EXPECT_EQ(dnsLabelCount(n), 7u);

  const SilAddress v6 = silV6("2001:db8::1");
  ASSERT_EQ(dnsReverseName(n, &v6), kStatusSuccess);
  const std::string text = n.text;
  EXPECT_EQ(text.rfind("1.0.0.0.", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 25), "8.b.d.0.1.0.0.2.ip6.arpa.");
  EXPECT_EQ(dnsLabelCount(n), 32u + 2 + 1);

  ASSERT_EQ(dnsSetName(n, "keep"), kStatusSuccess);
  EXPECT_EQ(dnsReverseName(n, nullptr), kStatusInvalidArg);
  EXPECT_STREQ(n.text, "keep.");
  const SilAddress none{};
  EXPECT_EQ(dnsReverseName(n, &none), kStatusInvalidArg);
  EXPECT_EQ(n.status, kStatusInvalidArg);
}

TEST(DnsNameTest, BuildsQueries) {
  DnsQueryMessage msg;
  ASSERT_EQ(dnsBuildQuery(msg, "www.example.com", 28), kStatusSuccess);
  EXPECT_EQ(msg.status, kStatusSuccess);
  const Bytes expected = concat({dnsHeader(msg.id, 0x0100, 1, 0), dnsQuestion(dnsWireName("www.example.com"), 28)});
  ASSERT_EQ(msg.length, expected.size());
  EXPECT_EQ(Bytes(msg.message, msg.message + msg.length), expected);

  // The largest name gives a 272-byte message.
  std::string full;
  while (full.size() + 4 <= 254) full += "abc.";
  full.resize(254, 'z');
  ASSERT_EQ(dnsBuildQuery(msg, full.c_str(), 1), kStatusSuccess);
  EXPECT_EQ(msg.length, 272u);

  // A failing name leaves the message as it was.
  DnsQueryMessage kept;
  kept.length = 77;
  kept.id = 5;
  EXPECT_EQ(dnsBuildQuery(kept, "a..b", 1), kStatusCheckFailed);
  EXPECT_EQ(kept.length, 77u);
  EXPECT_EQ(kept.id, 5);
  DnsName failedName;
  dnsSetName(failedName, "a..b");
  EXPECT_EQ(dnsBuildQueryFromName(kept, failedName, 1), kStatusInvalidArg);

  const SilAddress v4 = silV4("198.51.100.9");
  ASSERT_EQ(dnsBuildReverseQuery(msg, &v4, 12), kStatusSuccess);
  const Bytes reverse = concat({dnsHeader(msg.id, 0x0100, 1, 0), dnsQuestion(dnsWireName("9.100.51.198.in-addr.arpa"), 12)});
  EXPECT_EQ(Bytes(msg.message, msg.message + msg.length), reverse);
}

TEST(DnsNameTest, QueryIdentifiersAreNotACounter) {
  // Identifiers come from the system's random source: a run of queries must
  // not step by one, and must not all repeat.
  std::set<uint16_t> ids;
  int steps = 0;
  uint16_t previous = 0;
  for (int i = 0; i < 64; ++i) {
    DnsQueryMessage msg;
    ASSERT_EQ(dnsBuildQuery(msg, "a.example", 1), kStatusSuccess);
    if (i > 0 && msg.id == static_cast<uint16_t>(previous + 1)) ++steps;
    previous = msg.id;
    ids.insert(msg.id);
  }
  EXPECT_LT(steps, 4);
  EXPECT_GT(ids.size(), 48u);
}

}  // namespace
