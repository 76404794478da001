#include "base/ip/address_text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstring>
#include <random>
#include <string>

#include "core/heap.h"
#include "tests/fixtures/engine_test.h"
#include "tests/base/ip/net_values.h"

namespace {

using Net = tagSIL_NETADDRESS_GENERIC;
using krv::testing::v4;
using krv::testing::v6;

Status parse(const std::string& text, Net* out, uint32_t flags = 0) {
  return silAddressParse(text.data(), text.size(), out, flags);
}

std::string format(const Net& n, uint32_t flags = 0) {
  SecureString s;
  const Status status = silNetFormatString(&n, &s, flags);
  EXPECT_EQ(status, kStatusSuccess);
  std::string fixed = silNetToText(&n, flags).text;
  EXPECT_EQ(fixed, std::string(s.c_str())) << "both formatters write the same text";
  return s.c_str();
}

// Name and index of the loopback interface, for the scope-name forms.
std::string loopbackName() {
  char name[IF_NAMESIZE] = {};
  return if_indextoname(1, name) ? name : "";
}

TEST(AddressTextTest, ParseTable) {
  struct Case {
    const char* text;
    uint32_t flags;
    Status status;
    Net expected;
  };
  const Case cases[] = {
      {"1.2.3.4/255.255.255.0", 0, kStatusSuccess, v4("1.2.3.4", 24)},
      {"1.2.3.4/24:80", 0, kStatusSuccess, v4("1.2.3.4", 24, 80)},
      {"1.2.3.4:80-90", 0, kStatusSilBadAddress, Net{}},
      {"1.2.3.4:80-90", kSilParseExtended, kStatusSuccess, v4("1.2.3.4", 32, 80)},
      {"01.2.3.4", 0, kStatusSuccess, v4("1.2.3.4")},
      {"01.2.3.04", 0, kStatusSuccess, v4("1.2.3.4")},
      {"1.2.3.4:080", 0, kStatusSuccess, v4("1.2.3.4", 32, 80)},
      {"1.2.3.4/024", 0, kStatusSuccess, v4("1.2.3.4", 24)},
      {"0001.2.3.4", 0, kStatusSilBadAddress, Net{}},
      {"1.2.3.256", 0, kStatusSilBadAddress, Net{}},
      {"1.2.3.4 ", 0, kStatusSilBadAddress, Net{}},
      {"1.2.3.4:0x50", 0, kStatusSilBadAddress, Net{}},
      {"1.2.3.4%3", 0, kStatusSilBadAddress, Net{}},
      {"2001:DB8::1", 0, kStatusSuccess, v6("2001:db8::1")},
      {"::ffff:1.2.3.4/96", 0, kStatusSuccess, v6("::ffff:1.2.3.4", 96)},
      {"[::ffff:1.2.3.4%3/96]:8080", 0, kStatusSuccess, v6("::ffff:1.2.3.4", 96, 8080, 3)},
      {"1:2:3:4:5:6:7", 0, kStatusSilBadAddress, Net{}},
      {"1::2::3", 0, kStatusSilBadAddress, Net{}},
      {"12345::1", 0, kStatusSilBadAddress, Net{}},
      {"::1.2.3.4:80", 0, kStatusSilBadAddress, Net{}},
      {"fe80::1%bogus-interface", 0, kStatusSilBadAddress, Net{}},  // '-' is a token of its own
      {"fe80::1%nosuchif0", 0, kStatusSuccess, v6("fe80::1")},    // unknown name: scope 0, still accepted
      {"1.2.3.4,5.6.7.8", 0, kStatusSuccess, v4("1.2.3.4")},
      {"1.2.3.4;5.6.7.8", 0, kStatusSuccess, v4("1.2.3.4")},
      {":80", 0, kStatusSilBadAddress, Net{}},
      {":80", kSilParseExtended, kStatusSilBadAddress, Net{}},  // no address in it
      // Orders and forms that are not accepted.
      {"1.2.3.4:80/24", 0, kStatusSilBadAddress, Net{}},
      {"fe80::1/64%4", 0, kStatusSilBadAddress, Net{}},
      {"[::1]%3", 0, kStatusSilBadAddress, Net{}},
      {"[1.2.3.4]", 0, kStatusSilBadAddress, Net{}},
      {"[::1", 0, kStatusSilBadAddress, Net{}},
      {"[::1]80", 0, kStatusSilBadAddress, Net{}},
      {"::1:80", 0, kStatusSuccess, v6("::1:80")},
      {"1.2.3.4:", 0, kStatusSilBadAddress, Net{}},
      {"1.2.3.4:", kSilParseExtended, kStatusSuccess, v4("1.2.3.4")},
      {"1.2.3.4/33", 0, kStatusSilBadAddress, Net{}},
      {"::/129", 0, kStatusSilBadAddress, Net{}},
      {"1.2.3.4:65536", 0, kStatusSilBadAddress, Net{}},
      {"1.2.3.4:4294967296", 0, kStatusSilBadAddress, Net{}},
      {"1.2.3", 0, kStatusSilBadAddress, Net{}},
      {"1.2.3.4.5", 0, kStatusSilBadAddress, Net{}},
      {"", 0, kStatusSilBadAddress, Net{}},
      {"::", 0, kStatusSuccess, v6("::")},
      {"::/0", 0, kStatusSuccess, v6("::", 0)},
      {"1:2:3:4:5:6:7:8", 0, kStatusSuccess, v6("1:2:3:4:5:6:7:8")},
      {"1:2:3:4:5:6:7:8::", 0, kStatusSilBadAddress, Net{}},
      {"1:2:3:4:5:6:1.2.3.4", 0, kStatusSuccess, v6("1:2:3:4:5:6:102:304")},
      {"1:2:3:4:5:6:7:1.2.3.4", 0, kStatusSilBadAddress, Net{}},
      {"1::", 0, kStatusSuccess, v6("1::")},
      {":::", 0, kStatusSilBadAddress, Net{}},
      // Flags.
      {"1.2.3.4", kSilParseIpv6Only, kStatusSilBadAddress, Net{}},
      {"::1", kSilParseIpv4Only, kStatusSilBadAddress, Net{}},
      {"1.2.3.4/8", kSilParseNoPrefix, kStatusSilBadAddress, Net{}},
      {"1.2.3.4", kSilParsePrefixRequired, kStatusSilBadAddress, Net{}},
      {"1.2.3.4:0", kSilParseNoPort, kStatusSilBadAddress, Net{}},
      {"1.2.3.4", kSilParsePortRequired, kStatusSilBadAddress, Net{}},
      {"[::1]:0", kSilParsePortRequired, kStatusSuccess, v6("::1")},
  };
  for (const Case& c : cases) {
    Net out;
    std::memset(&out, 0x5A, sizeof out);
    EXPECT_EQ(parse(c.text, &out, c.flags), c.status) << '"' << c.text << "\" flags " << c.flags;
    EXPECT_EQ(std::memcmp(&out, &c.expected, sizeof out), 0) << '"' << c.text << "\" flags " << c.flags;
  }
}

TEST(AddressTextTest, ParseRecordForms) {
  SilAddressParseRecord r;
  ASSERT_EQ(silParseAddressRecord("1.2.3.4:80-90", 13, &r, kSilParseExtended), kStatusSuccess);
  EXPECT_EQ(ntohs(r.firstPort), 80);
  EXPECT_EQ(ntohs(r.lastPort), 90);
  EXPECT_EQ(r.prefixLength, 32);

  ASSERT_EQ(silParseAddressRecord(":80", 3, &r, kSilParseExtended), kStatusSuccess);
  EXPECT_EQ(r.kind, kSilParseKindAddress);
  EXPECT_EQ(r.address.head.addr_family, 0);
  EXPECT_EQ(ntohs(r.firstPort), 80);
  EXPECT_EQ(r.prefixLength, 0);
  EXPECT_EQ(silParseAddressRecord(":80", 3, &r, 0), kStatusSilBadAddress);

  ASSERT_EQ(silParseAddressRecord(":90-80", 6, &r, kSilParseExtended), kStatusSuccess);  // order not checked
  EXPECT_EQ(ntohs(r.lastPort), 80);
  ASSERT_EQ(silParseAddressRecord(":", 1, &r, kSilParseExtended), kStatusSuccess);
  EXPECT_EQ(r.firstPort, 0);
  ASSERT_EQ(silParseAddressRecord("/:80", 4, &r, kSilParseExtended), kStatusSuccess);
  EXPECT_EQ(ntohs(r.firstPort), 80);
  EXPECT_EQ(silParseAddressRecord("/:80", 4, &r, 0), kStatusSilBadAddress);

  // More than 30 tokens.
  const std::string many = "1:1:1:1:1:1:1:1:1:1:1:1:1:1:1:1:1";
  EXPECT_EQ(silParseAddressRecord(many.data(), many.size(), &r, 0), kStatusSilBadAddress);

  const std::string lo = loopbackName();
  if (!lo.empty()) {
    const std::string text = "fe80::1%" + lo;
    ASSERT_EQ(silParseAddressRecord(text.data(), text.size(), &r, 0), kStatusSuccess);
    EXPECT_EQ(r.address.ipv6.scope_id, 1u);
  }
}

TEST(AddressTextTest, SockAndPlainAddressParsers) {
  SilSockAddress s;
  ASSERT_EQ(silSockAddressParseText("[fe80::1%2]:443", 15, &s, 0), kStatusSuccess);
  EXPECT_EQ(ntohs(s.m_address.ipv6.port), 443);
  EXPECT_EQ(s.m_address.ipv6.scope_id, 2u);
  EXPECT_EQ(silSockAddressParseText("10.0.0.0/8", 10, &s, 0), kStatusSilBadAddress);
  SilAddress a;
  ASSERT_EQ(silAddressParseText("10.0.0.1", 8, &a, 0), kStatusSuccess);
  EXPECT_EQ(a.m_address.ipv4.addr_b[3], 1);
  EXPECT_EQ(silAddressParseText("10.0.0.1:80", 11, &a, 0), kStatusSilBadAddress);
  EXPECT_EQ(silFamily(a), 0);
  const Net n = silNetFromText("bad", 3);
  EXPECT_EQ(silFamily(n), 0);
  Net ex;
  EXPECT_EQ(silNetFromTextEx("1.2.3.4/8", 9, kSilParseNoPrefix, &ex), kStatusSilBadAddress);
}

TEST(AddressTextTest, FormatTable) {
  const std::string lo = loopbackName();
  struct Case {
    Net address;
    uint32_t flags;
    std::string text;
  };
  const Case cases[] = {
      {v4("10.1.2.0", 24, 80), 0, "10.1.2.0/24:80"},
      {v4("10.1.2.0", 24, 80), kSilFormatNetmask, "10.1.2.0/255.255.255.0:80"},
      {v4("0.0.0.0", 0), 0, "0.0.0.0/0"},
      {v4("0.0.0.0", 0, 80), 0, "0.0.0.0:80"},
      {v4("10.0.0.1", 0), 0, "10.0.0.1"},
      {v4("10.0.0.1"), kSilFormatAlwaysPort, "10.0.0.1:0"},
      {v4("10.0.0.1", 8, 5), kSilFormatNoPrefix | kSilFormatNoPort, "10.0.0.1"},
      {v6("1:0:0:2:0:0:0:3"), 0, "1::2:0:0:0:3"},  // the first run, not the longest
      {v6("1:0:3:4:5:6:7:8"), 0, "1:0:3:4:5:6:7:8"},
      {v6("::2"), 0, "::0.0.0.2"},
      {v6("::1"), 0, "::1"},
      {v6("::"), 0, "::"},
      {v6("::", 0), 0, "::/0"},
      {v6("2001:db8::1", 0), 0, "2001:db8::1"},
      {v6("::ffff:1.2.3.4"), 0, "::ffff:1.2.3.4"},
      {v6("fe80::5efe:a00:1"), 0, "fe80::5efe:10.0.0.1"},
      {v6("fe80::200:5efe:a00:1"), 0, "fe80::200:5efe:10.0.0.1"},
      {v6("2001:db8::1", 64, 80, 4), 0, "[2001:db8::1%4/64]:80"},
      {v6("2001:db8::1"), kSilFormatAlwaysPrefix, "2001:db8::1/128"},
      {v6("2001:db8::1"), kSilFormatAlwaysPort, "[2001:db8::1]:0"},
      {v6("2001:db8::1"), kSilFormatBrackets, "[2001:db8::1]"},
      {v6("64:ff9b::102:304"), 0, "64:ff9b::102:304"},
      {v6("1:2:3:4:5:6:7:0"), 0, "1:2:3:4:5:6:7:0"},
      {v6("1:2:3:4:5:6:0:0"), 0, "1:2:3:4:5:6::"},
      {v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128, 65535, 4294967295u), kSilFormatAlwaysPrefix,
       "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff%4294967295/128]:65535"},
  };
  for (const Case& c : cases) EXPECT_EQ(format(c.address, c.flags), c.text);
  if (!lo.empty()) {
    EXPECT_EQ(format(v6("2001:db8::1", 64, 80, 1), kSilFormatScopeName), "[2001:db8::1%" + lo + "/64]:80");
  }
  // An index without a name is written as the number.
  EXPECT_EQ(format(v6("fe80::1", 128, 0, 999999), kSilFormatScopeName), "fe80::1%999999");
}

TEST(AddressTextTest, FormatFailures) {
  SilNetText text;
  Net bad = v4("1.2.3.4");
  bad.ipv4.prefix_length = 33;
  EXPECT_EQ(silNetFormat(&bad, &text, 0), kStatusInvalidArg);
  Net other{};
  other.ipv4.address.addr_family = 30;
  EXPECT_EQ(silNetFormat(&other, &text, 0), kStatusInvalidArg);
  EXPECT_EQ(silNetFormat(&(const Net&)Net{}, &text, 0), kStatusSuccess);
  EXPECT_EQ(text.length, 1u);
  EXPECT_STREQ(silNetToText(&bad, 0).text, "");
  EXPECT_EQ(silNetToText(&bad, 0).length, 1u);

  // The fixed record holds 78 characters: the text written so far stays, a
  // number that does not fit is taken back whole.
  SilNetText full;
  const Net longest = v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128, 65535, 4294967295u);
  ASSERT_EQ(silNetFormat(&longest, &full, 0), kStatusSuccess);
  EXPECT_EQ(silNetFormat(&longest, &full, 0), kStatusBufferTooSmall);
  EXPECT_EQ(full.length, 79u);
  EXPECT_EQ(std::strlen(full.text) + 1, full.length);

  SilNetText exact;
  const std::string prefix(69, 'x');
  std::memcpy(exact.text, prefix.data(), prefix.size());
  exact.length = prefix.size() + 1;
  exact.text[prefix.size()] = 0;
  EXPECT_EQ(silNetFormat(&(const Net&)v4("10.0.0.1", 32, 12345), &exact, 0), kStatusBufferTooSmall);
  EXPECT_EQ(std::string(exact.text), prefix + "10.0.0.1:");  // the port does not fit and is taken back whole
  EXPECT_EQ(exact.length, prefix.size() + 10);
}

// parse(format(x)) == x over random addresses, prefixes, ports and scopes.
TEST(AddressTextTest, RoundTripOverRandomValues) {
  std::mt19937 rng(1234);
  for (int i = 0; i < 20000; ++i) {
    Net n{};
    const bool six = rng() & 1;
    if (six) {
      uint8_t bytes[16];
      for (auto& b : bytes) b = static_cast<uint8_t>(rng());
      // Runs of zero groups and the dotted-tail forms need to come up often.
      const unsigned shape = rng() % 6;
      if (shape == 1) std::memset(bytes + 2 * (rng() % 7), 0, 2 * (1 + rng() % 2));
      if (shape == 2) std::memset(bytes, 0, 10 + 2 * (rng() % 4));
      if (shape == 3) { std::memset(bytes, 0, 10); bytes[10] = bytes[11] = 0xff; }
      if (shape == 4) { bytes[8] = 0; bytes[9] = 0; bytes[10] = 0x5e; bytes[11] = 0xfe; }
      n = silNetIpv6Prefix(bytes, static_cast<uint8_t>(rng() % 129));
      n.ipv6.address.scope_id = rng() % 3 ? 0 : rng();
    } else {
      n = silNetIpv4Prefix(static_cast<uint32_t>(rng()), static_cast<uint8_t>(rng() % 33));
    }
    silSetPort(&n, rng() % 2 ? 0 : static_cast<uint16_t>(rng()));
    for (uint32_t flags : {kSilFormatAlwaysPrefix, kSilFormatAlwaysPrefix | kSilFormatNetmask,
                           kSilFormatAlwaysPrefix | kSilFormatBrackets | kSilFormatAlwaysPort}) {
      if (six && (flags & kSilFormatNetmask)) continue;
      const SilNetText text = silNetToText(&n, flags);
      Net back;
      ASSERT_EQ(silAddressParse(text.text, text.length - 1, &back, 0), kStatusSuccess) << text.text;
      ASSERT_EQ(std::memcmp(&back, &n, sizeof n), 0) << text.text;
    }
    // With the default flags a prefix of 0 on a non-zero address is not written.
    if (silNetPrefixLength(n) != 0) {
      const SilNetText text = silNetToText(&n, 0);
      Net back;
      ASSERT_EQ(silAddressParse(text.text, text.length - 1, &back, 0), kStatusSuccess) << text.text;
      ASSERT_TRUE(silNetEqual(&back, &n)) << text.text;
    }
  }
}

TEST(AddressTextTest, AddressLists) {
  SilAddressVector list;
  const std::string text = "1.2.3.4;[::1]:53;10.0.0.0/8;";
  ASSERT_EQ(silAddressParseList(text.data(), text.size(), &list, 0), kStatusSuccess);
  ASSERT_EQ(list.count, 3u);
  EXPECT_TRUE(silNetEqual(&list.elements[1], &(const Net&)v6("::1", 128, 53)));
  EXPECT_TRUE(silNetEqual(&list.elements[2], &(const Net&)v4("10.0.0.0", 8)));

  const std::string gap = "1.2.3.4;;5.6.7.8";
  EXPECT_EQ(silAddressParseList(gap.data(), gap.size(), &list, 0), kStatusSilBadAddress);
  EXPECT_EQ(list.count, 0u);
  ASSERT_EQ(silAddressParseList("1.2.3.4;", 8, &list, 0), kStatusSuccess);
  EXPECT_EQ(list.count, 1u);
  ASSERT_EQ(silAddressParseList("", 0, &list, 0), kStatusSuccess);
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(silAddressParseList("1.2.3.4;::1", 11, &list, kSilParseIpv4Only), kStatusSilBadAddress);
  EXPECT_EQ(list.count, 0u);
}

TEST(AddressTextTest, VectorGrowth) {
  SilAddressVector v;
  ASSERT_TRUE(addressVectorReserve(&v, 3));
  EXPECT_EQ(v.capacity, 3u);  // an empty vector gets exactly what it asks for
  v.count = 3;
  ASSERT_TRUE(addressVectorReserve(&v, 4));
  EXPECT_EQ(v.capacity, 6u);
  ASSERT_TRUE(addressVectorReserve(&v, 13));
  EXPECT_EQ(v.capacity, 24u);
}

TEST(AddressTextTest, EntriesAndTheirText) {
  SilAddressEntryVector entries;
  const std::string text = "1.2.3.4:80-90,10.0.0.1;host.example:443,:8080;,[::1]:53;;";
  ASSERT_EQ(silParseAddressEntries(text.data(), text.size(), &entries, kSilParseHostNames), kStatusSuccess);
  ASSERT_EQ(entries.count, 4u);
  EXPECT_EQ(ntohs(entries.elements[0].first.lastPort), 90);
  EXPECT_EQ(entries.elements[0].second.address.ipv4.addr_b[3], 1);
  EXPECT_EQ(entries.elements[1].first.kind, kSilParseKindHostName);
  EXPECT_STREQ(entries.elements[1].first.name, "host.example:443");  // the port stays part of the name
  EXPECT_EQ(ntohs(entries.elements[1].second.firstPort), 8080);
  EXPECT_EQ(entries.elements[2].first.address.head.addr_family, 0);
  EXPECT_EQ(entries.elements[2].second.address.head.addr_family, 23);

  SecureString out;
  ASSERT_EQ(silFormatAddressEntries(&entries, &out, 0), kStatusSuccess);
  // An empty first part reads back as a port-only record with port 0.
  EXPECT_STREQ(out.c_str(), "1.2.3.4:80-90,10.0.0.1;host.example:443,:8080;:0,[::1]:53;:0");

  EXPECT_EQ(silParseAddressEntries("host.example", 12, &entries, 0), kStatusSilBadAddress);
  EXPECT_EQ(entries.count, 0u);
  EXPECT_EQ(silParseAddressEntries("1.2.3.4,host", 12, &entries, kSilParseHostNames), kStatusSilBadAddress);
  ASSERT_EQ(silParseAddressEntries("1.2.3.4,,x", 10, &entries, 0), kStatusSuccess);
  EXPECT_EQ(entries.count, 1u);
  ASSERT_EQ(silParseAddressEntries("1.2.3.4,", 8, &entries, 0), kStatusSuccess);
  EXPECT_EQ(entries.elements[0].second.address.head.addr_family, 0);

  const std::string longName(300, 'a');
  ASSERT_EQ(silParseAddressEntries(longName.data(), longName.size(), &entries, kSilParseHostNames), kStatusSuccess);
  EXPECT_EQ(std::strlen(entries.elements[0].first.name), 255u);
}

TEST(AddressTextTest, RecordFormatting) {
  SilAddressParseRecord r{};
  r.kind = 2;
  SecureString out;
  EXPECT_EQ(silFormatAddressRecord(&r, &out, 0), kStatusInvalidArg);
  r.kind = kSilParseKindAddress;
  r.firstPort = htons(0);
  ASSERT_EQ(silFormatAddressRecord(&r, &out, 0), kStatusSuccess);
  EXPECT_STREQ(out.c_str(), ":0");

  SilAddress a{};
  ASSERT_EQ(silAddressParseText("fe80::1%3", 9, &a, 0), kStatusSuccess);
  SecureString plain;
  ASSERT_EQ(silAddressFormat(&a, &plain, kSilFormatAlwaysPrefix), kStatusSuccess);
  EXPECT_STREQ(plain.c_str(), "fe80::1%3");
  SilSockAddress s{};
  ASSERT_EQ(silSockAddressParseText("[fe80::1%3]:22", 14, &s, 0), kStatusSuccess);
  SecureString sock;
  ASSERT_EQ(silSockAddressFormat(&s, &sock, 0), kStatusSuccess);
  EXPECT_STREQ(sock.c_str(), "[fe80::1%3]:22");
}

class AddressArrayTextTest : public krv::testing::EngineTest {};

TEST_F(AddressArrayTextTest, ArrayJoinedBySemicolons) {
  SilAddressArray* array = nullptr;
  ASSERT_EQ(silAddressArrayAlloc(2, &array), kStatusSuccess);
  array->entries[0] = v4("10.0.0.0", 8);
  array->entries[1] = v6("::1", 128, 53);
  array->count = 2;
  SecureString out;
  EXPECT_EQ(silFormatAddressArray(array, &out, 0), kStatusSuccess);
  EXPECT_STREQ(out.c_str(), "10.0.0.0/8;[::1]:53");
  heapFree(array);
}

}  // namespace
