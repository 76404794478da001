// Record encoding and validation: sizes, string cutting, address records,
// refused codes and overflow, and the validator against damaged records.
#include "eventlog/event_record.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/ip/address.h"
#include "tests/fixtures/event_capture.h"

namespace {

using krv::testing::CapturedArgument;
using krv::testing::decodeEventArguments;

struct Encoded {
  uint32_t result = 0;
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kEvtRecordBufferSize, 0);
  uint32_t length() const { return evtLoad32(bytes.data()); }
  bool valid() const { return evtValidateRecord(bytes.data(), length()); }
  std::vector<CapturedArgument> args() const { return decodeEventArguments(bytes.data(), length()); }
  EventRecordHeader header() const {
    EventRecordHeader h;
    std::memcpy(&h, bytes.data(), sizeof h);
    return h;
  }
};

Encoded encodeWith(uint32_t bufferSize, ...) {
  Encoded e;
  e.bytes.resize(std::max<uint32_t>(bufferSize, 4));
  va_list ap;
  va_start(ap, bufferSize);
  e.result = evtEncodeRecord(169, 4242, kEvtLevelInfo, ap, e.bytes.data(), bufferSize);
  va_end(ap);
  return e;
}
#define ENCODE(...) encodeWith(kEvtRecordBufferSize, __VA_ARGS__)

TEST(EventRecord, EmptyRecordIsFortyFourBytesWithHeaderFields) {
  const Encoded e = ENCODE(kEvtArgEnd);
  ASSERT_EQ(e.result, kEvtEncodeOk);
  const EventRecordHeader h = e.header();
  EXPECT_EQ(h.length, 44u);
  EXPECT_EQ(h.argumentBytes, 4u);
  EXPECT_EQ(h.sequence, 0u);
  EXPECT_EQ(h.time, 0u) << "the time is stamped at commit, not by the encoder";
  EXPECT_EQ(h.category, 169u);
  EXPECT_EQ(h.eventId, 4242u);
  EXPECT_EQ(h.level, kEvtLevelInfo);
  EXPECT_EQ(h.processId, evtFoldIdentifier(static_cast<uint32_t>(getpid())));
  EXPECT_EQ(h.threadId, evtFoldIdentifier(static_cast<uint64_t>(pthread_self())));
  EXPECT_EQ(evtLoad32(e.bytes.data() + 40), 44u) << "trailing length";
  EXPECT_TRUE(e.valid());
}

TEST(EventRecord, FoldingAddsTheHighHalfToTheLowHalf) {
  EXPECT_EQ(evtFoldIdentifier(0x00010002u), 0x0003u);
  EXPECT_EQ(evtFoldIdentifier(0xFFFF0001u), 0x0000u);  // 0x0001 + 0xFFFF wraps
  EXPECT_EQ(evtFoldIdentifier(0x123456789ABCDEF0ull), static_cast<uint16_t>(0xDEF0 + 0x9ABC));
}

TEST(EventRecord, ScalarsKeepTheirCodesAndWidths) {
  const Encoded e = ENCODE(kEvtArgDec, 7u, kEvtArgDec16, 0x12345u, kEvtArgBitNames, 700u, 5u, kEvtArgSequence,
                           kEvtArgU64, uint64_t{0x1122334455667788}, kEvtArgHidden, 9u, kEvtArgEnd);
  ASSERT_EQ(e.result, kEvtEncodeOk);
  const auto a = e.args();
  ASSERT_EQ(a.size(), 6u);
  EXPECT_EQ(a[0].code, kEvtArgDec);
  EXPECT_EQ(a[0].u32(), 7u);
  EXPECT_EQ(a[1].code, kEvtArgDec16);
  EXPECT_EQ(a[1].payload, (std::vector<uint8_t>{0x45, 0x23})) << "low 16 bits";
  EXPECT_EQ(a[2].code, kEvtArgBitNames);
  EXPECT_EQ(a[2].u32(), 700u);
  EXPECT_EQ(evtLoad32(a[2].payload.data() + 4), 5u);
  EXPECT_EQ(a[3].code, kEvtArgSequence);
  EXPECT_TRUE(a[3].payload.empty());
  EXPECT_EQ(a[4].u64(), 0x1122334455667788u);
  EXPECT_EQ(a[5].code, kEvtArgHidden);
  // 4+4, 4+4 (2 padded), 4+8, 4, 4+8, 4+4, closing 4
  EXPECT_EQ(e.header().argumentBytes, 8u + 8 + 12 + 4 + 12 + 8 + 4);
}

TEST(EventRecord, AnsiStringsAreCutAt255BytesAndHighBytesReplaced) {
  const std::string longText(300, 'a');
  Encoded e = ENCODE(kEvtArgAnsi, longText.c_str(), kEvtArgEnd);
  ASSERT_EQ(e.result, kEvtEncodeOk);
  EXPECT_EQ(e.args()[0].payload.size(), 256u);
  EXPECT_EQ(e.args()[0].text(), std::string(255, 'a'));

  // Bytes from 0x80 up are replaced; the ASCII range stays.
  const struct {
    const char* text;
    const char* stored;
  } bytes[] = {{"caf\xE9!", "caf?!"}, {"\x80", "?"}, {"\x7F", "\x7F"}, {"\xFF", "?"}};
  for (const auto& b : bytes) {
    e = ENCODE(kEvtArgAnsi, b.text, kEvtArgEnd);
    EXPECT_EQ(e.args()[0].text(), b.stored) << b.stored;
  }
  const char accented[] = "caf\xE9!";
  e = ENCODE(kEvtArgRaw, accented, kEvtArgEnd);
  EXPECT_EQ(e.args()[0].text(), accented) << "code 39 keeps bytes as they are";
  EXPECT_EQ(e.args()[0].code, kEvtArgRaw);
}

TEST(EventRecord, Utf8StringsAreCutOnWholeCharacters) {
  std::string twoByte;
  for (int i = 0; i < 300; ++i) twoByte += "\xC3\xA9";  // U+00E9
  Encoded e = ENCODE(kEvtArgUtf8, twoByte.c_str(), kEvtArgEnd);
  ASSERT_EQ(e.result, kEvtEncodeOk);
  EXPECT_EQ(e.args()[0].payload.size(), 511u) << "255 characters of two bytes and the NUL";

  std::string badLead = std::string(100, 'x') + "\x80" + std::string(200, 'y');  // a continuation byte leads
  e = ENCODE(kEvtArgUtf8, badLead.c_str(), kEvtArgEnd);
  ASSERT_EQ(e.result, kEvtEncodeOk);
  EXPECT_EQ(e.args()[0].text(), "") << "an invalid lead byte within the first 255 characters empties the text";

  const std::string shortBad = "ab\x80";  // under 256 bytes: kept whole
  e = ENCODE(kEvtArgUtf8, shortBad.c_str(), kEvtArgEnd);
  EXPECT_EQ(e.args()[0].payload.size(), 4u);
}

TEST(EventRecord, MaximumLengthVariantsStopAtTheLimitOrTheNul) {
  const char16_t wide[] = u"abcdefgh";
  Encoded e = ENCODE(kEvtArgWideN, wide, 5u, kEvtArgEnd);
  ASSERT_EQ(e.result, kEvtEncodeOk);
  EXPECT_EQ(e.args()[0].code, kEvtArgWide);
  EXPECT_EQ(e.args()[0].payload.size(), 12u) << "5 units and a 16-bit NUL";
  EXPECT_EQ(e.args()[0].text(), "abcde");

  e = ENCODE(kEvtArgAnsiN, "abc\0def", 7u, kEvtArgUtf8N, "hello", 2u, kEvtArgRawN, "xyz", 0u, kEvtArgEnd);
  ASSERT_EQ(e.result, kEvtEncodeOk);
  const auto a = e.args();
  EXPECT_EQ(a[0].code, kEvtArgAnsi);
  EXPECT_EQ(a[0].text(), "abc");
  EXPECT_EQ(a[1].code, kEvtArgUtf8);
  EXPECT_EQ(a[1].text(), "he");
  EXPECT_EQ(a[2].code, kEvtArgRaw);
  EXPECT_EQ(a[2].payload, (std::vector<uint8_t>{0})) << "maximum length 0 stores an empty string";
}

TEST(EventRecord, NullPointersStoreEmptyValuesAndConsumeTheirLengths) {
  const Encoded e = ENCODE(kEvtArgAnsi, nullptr, kEvtArgWide, nullptr, kEvtArgUtf8N, nullptr, 10u,
                           kEvtArgBytes, nullptr, 10u, kEvtArgDecList, nullptr, 3u, kEvtArgDec16List, nullptr, 3u,
                           kEvtArgDec, 77u, kEvtArgEnd);
  ASSERT_EQ(e.result, kEvtEncodeOk);
  const auto a = e.args();
  ASSERT_EQ(a.size(), 7u);
  EXPECT_EQ(a[0].payload, (std::vector<uint8_t>{0}));
  EXPECT_EQ(a[1].payload, (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(a[2].payload, (std::vector<uint8_t>{0}));
  for (int i = 3; i < 6; ++i) EXPECT_EQ(a[i].u32(), 0u) << "count 0 for argument " << i;
  EXPECT_EQ(a[6].u32(), 77u) << "the lengths of the null arguments were consumed";
}

TEST(EventRecord, Utf16StringsAreCutOnWholeCharacters) {
  // 254 plain units, then a surrogate pair straddling the 255th character, then more.
  std::u16string text(254, u'a');
  text += u"\U0001F600";
  text += std::u16string(20, u'b');
  Encoded e = ENCODE(kEvtArgWide, text.c_str(), kEvtArgEnd);
  ASSERT_EQ(e.result, kEvtEncodeOk);
  EXPECT_EQ(e.args()[0].payload.size(), (256u + 1) * 2) << "the pair counts as one character";

  std::u16string broken(10, u'a');
  broken += u'\xD800';  // high surrogate followed by a plain unit
  broken += std::u16string(300, u'c');
  e = ENCODE(kEvtArgWide, broken.c_str(), kEvtArgEnd);
  EXPECT_EQ(e.args()[0].payload.size(), 2u) << "an unpaired high surrogate empties the text";
}

TEST(EventRecord, ListsAndBytesStoreTheirCounts) {
  const uint8_t bytes[] = {1, 2, 3, 4, 5};
  const uint32_t words[] = {10, 20, 30};
  const uint16_t halves[] = {7, 8, 9};
  const Encoded e = ENCODE(kEvtArgBytes, bytes, 5u, kEvtArgHexList, words, 3u, kEvtArgDec16List, halves, 3u,
                           kEvtArgEnd);
  ASSERT_EQ(e.result, kEvtEncodeOk);
  const auto a = e.args();
  EXPECT_EQ(a[0].payload, (std::vector<uint8_t>{5, 0, 0, 0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(a[1].payload.size(), 16u);
  EXPECT_EQ(evtLoad32(a[1].payload.data() + 12), 30u);
  EXPECT_EQ(a[2].payload.size(), 10u);
  EXPECT_EQ(e.header().argumentBytes, (4u + 12) + (4 + 16) + (4 + 12) + 4);
}

TEST(EventRecord, AddressValuesBecomeAddressRecords) {
  SilSockAddress v4{};
  v4.m_address.ipv4.addr_family = kSilFamilyIpv4;
  v4.m_address.ipv4.port = htons(443);
  const uint8_t ip[4] = {10, 1, 2, 3};
  std::memcpy(&v4.m_address.ipv4.addr, ip, 4);
  Encoded e = ENCODE(kEvtArgSockAddress, &v4, kEvtArgEnd);
  ASSERT_EQ(e.result, kEvtEncodeOk);
  auto a = e.args();
  EXPECT_EQ(a[0].code, kEvtArgAddrRecord4);
  EXPECT_EQ(a[0].payload, (std::vector<uint8_t>{2, 0, 0x01, 0xBB, 10, 1, 2, 3})) << "variant 2, port as held";

  SilSockAddress v6{};
  v6.m_address.ipv6.addr_family = kSilFamilyIpv6;
  v6.m_address.ipv6.port = htons(80);
  v6.m_address.ipv6.addr[0] = 0xFE;
  v6.m_address.ipv6.addr[15] = 1;
  v6.m_address.ipv6.scope_id = 4;
  e = ENCODE(kEvtArgSockAddress, &v6, kEvtArgEnd);
  a = e.args();
  ASSERT_EQ(a[0].code, kEvtArgAddrRecord6);
  ASSERT_EQ(a[0].payload.size(), 24u);
  EXPECT_EQ(a[0].payload[0], 2);
  EXPECT_EQ(a[0].payload[2], 0);
  EXPECT_EQ(a[0].payload[3], 80);
  EXPECT_EQ(a[0].payload[4], 0xFE);
  EXPECT_EQ(a[0].payload[19], 1);
  EXPECT_EQ(evtLoad32(a[0].payload.data() + 20), 4u);

  tagSIL_NETADDRESS_GENERIC net = silNetIpv4Prefix(htonl(0xC0A80000), 16);
  const uint8_t v6Net[16] = {0x20, 0x01, 0x0D, 0xB8, 0, 7};
  tagSIL_NETADDRESS_GENERIC net6 = silNetIpv6Prefix(v6Net, 48);
  e = ENCODE(kEvtArgNetAddress, &net, kEvtArgAddress, nullptr, kEvtArgNetAddress, &net6, kEvtArgEnd);
  a = e.args();
  EXPECT_EQ(a[0].payload, (std::vector<uint8_t>{3, 16, 0, 0, 192, 168, 0, 0})) << "variant 3 carries the prefix";
  EXPECT_EQ(a[1].payload, std::vector<uint8_t>(8, 0)) << "null: variant 0, all zero";
  ASSERT_EQ(a[2].code, kEvtArgAddrRecord6);
  EXPECT_EQ(a[2].payload, (std::vector<uint8_t>{3, 48, 0, 0, 0x20, 0x01, 0x0D, 0xB8, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                0, 0, 0, 0}))
      << "an IPv6 prefix too";

  SilAddress other{};
  other.m_address.head.addr_family = 30;
  e = ENCODE(kEvtArgAddress, &other, kEvtArgEnd);
  EXPECT_EQ(e.result, kEvtEncodeBadArgument);
  EXPECT_FALSE(e.valid());
}

TEST(EventRecord, UnknownAndStoredOnlyCodesAreRefused) {
  for (uint32_t code : {9u, 15u, 16u, 17u, 18u, 21u, 28u, 29u, 31u, 46u, 47u, 49u, 0x1234u}) {
    const Encoded e = ENCODE(kEvtArgDec, 1u, code, 5u, kEvtArgEnd);
    EXPECT_EQ(e.result, kEvtEncodeBadArgument) << "code " << code;
    EXPECT_EQ(e.length(), 0u) << "no valid record is left for code " << code;
  }
  // Only the low 16 bits of a code count.
  const Encoded e = ENCODE(0x10004u, 5u, kEvtArgEnd);
  EXPECT_EQ(e.result, kEvtEncodeOk);
  EXPECT_EQ(e.args()[0].code, kEvtArgDec);
}

TEST(EventRecord, ArgumentsReaching2048BytesDoNotFit) {
  // Each 250-character string takes 4 + 252 = 256 bytes; 8 of them, with the
  // closing field, need 2052 bytes of arguments.
  const std::string s(250, 's');
  Encoded e = ENCODE(kEvtArgRaw, s.c_str(), kEvtArgRaw, s.c_str(), kEvtArgRaw, s.c_str(), kEvtArgRaw, s.c_str(),
                     kEvtArgRaw, s.c_str(), kEvtArgRaw, s.c_str(), kEvtArgRaw, s.c_str(), kEvtArgEnd);
  ASSERT_EQ(e.result, kEvtEncodeOk);
  EXPECT_EQ(e.header().argumentBytes, 7 * 256u + 4);
  e = ENCODE(kEvtArgRaw, s.c_str(), kEvtArgRaw, s.c_str(), kEvtArgRaw, s.c_str(), kEvtArgRaw, s.c_str(),
             kEvtArgRaw, s.c_str(), kEvtArgRaw, s.c_str(), kEvtArgRaw, s.c_str(), kEvtArgRaw, s.c_str(), kEvtArgEnd);
  EXPECT_EQ(e.result, kEvtEncodeTooLarge);
  EXPECT_EQ(e.length(), 0u);

  // Counted payloads whose size overflows 32 bits.
  const uint32_t one = 1;
  e = ENCODE(kEvtArgDecList, &one, 0x40000001u, kEvtArgEnd);
  EXPECT_EQ(e.result, kEvtEncodeTooLarge);

  // The largest record: a 2032-byte block takes 4 + 4 + 2032 bytes, the
  // closing field 4 more: 2044 argument bytes. One byte more leaves no room
  // for the closing field.
  const std::string fits(2032, 'b');
  e = ENCODE(kEvtArgBytes, fits.data(), 2032u, kEvtArgEnd);
  ASSERT_EQ(e.result, kEvtEncodeOk);
  EXPECT_EQ(e.length(), kEvtRecordMaxLength);
  EXPECT_TRUE(e.valid());
  e = ENCODE(kEvtArgBytes, fits.data(), 2033u, kEvtArgEnd);
  EXPECT_EQ(e.result, kEvtEncodeTooLarge);
}

TEST(EventRecord, SmallBuffersFailCleanly) {
  EXPECT_EQ(encodeWith(39, kEvtArgEnd).result, kEvtEncodeTooLarge);
  EXPECT_EQ(encodeWith(44, kEvtArgEnd).result, kEvtEncodeTooLarge) << "limit 4: the closing field needs room below it";
  EXPECT_EQ(encodeWith(48, kEvtArgEnd).result, kEvtEncodeOk);
  EXPECT_EQ(encodeWith(48, kEvtArgDec, 1u, kEvtArgEnd).result, kEvtEncodeTooLarge);
  EXPECT_EQ(encodeWith(48, 9u, kEvtArgEnd).result, kEvtEncodeBadArgument);
  EXPECT_EQ(encodeWith(44, 9u, kEvtArgEnd).result, kEvtEncodeTooLarge) << "room is checked before the code";
  EXPECT_EQ(encodeWith(0, kEvtArgEnd).result, kEvtEncodeTooLarge);
}

TEST(EventRecord, StringRecordsStoreEveryStringAsUtf8) {
  const char* strings[] = {"one", nullptr, "three"};
  std::vector<uint8_t> buf(kEvtRecordBufferSize);
  ASSERT_EQ(evtEncodeStringRecord(199, 77, kEvtLevelInfo, 3, strings, buf.data(), kEvtRecordBufferSize),
            kEvtEncodeOk);
  const auto a = decodeEventArguments(buf.data(), evtLoad32(buf.data()));
  ASSERT_EQ(a.size(), 3u);
  for (const auto& arg : a) EXPECT_EQ(arg.code, kEvtArgUtf8);
  EXPECT_EQ(a[1].text(), "");
  EXPECT_EQ(a[2].text(), "three");

  const std::string s(250, 's');
  std::vector<const char*> many(9, s.c_str());
  EXPECT_EQ(evtEncodeStringRecord(199, 77, kEvtLevelInfo, 9, many.data(), buf.data(), kEvtRecordBufferSize),
            kEvtEncodeTooLarge);
}

// --- validation ------------------------------------------------------------------

Encoded sampleRecord() {
  SilSockAddress v6{};
  v6.m_address.ipv6.addr_family = kSilFamilyIpv6;
  const uint32_t words[] = {1, 2};
  return ENCODE(kEvtArgAnsi, "name", kEvtArgWide, u"wide", kEvtArgDec, 3u, kEvtArgSockAddress, &v6, kEvtArgDecList,
                words, 2u, kEvtArgMac, "\x01\x02\x03\x04\x05\x06", kEvtArgEnd);
}

TEST(EventRecordValidation, AcceptsEncodedRecordsAndRefusesDamagedHeaders) {
  Encoded e = sampleRecord();
  ASSERT_EQ(e.result, kEvtEncodeOk);
  const uint32_t n = e.length();
  ASSERT_TRUE(e.valid());
  EXPECT_FALSE(evtValidateRecord(nullptr, n));
  EXPECT_FALSE(evtValidateRecord(e.bytes.data(), n - 4)) << "length differs from the field";
  EXPECT_FALSE(evtValidateRecord(e.bytes.data(), n + 4));

  struct Case {
    const char* what;
    uint32_t offset;
    uint32_t value;
  };
  const Case cases[] = {
      {"argument bytes", 32, n - 36},
      {"trailing length", n - 4, n + 4},
      {"length field", 0, n + 1},
      {"first type code unknown", 36, 9},
      {"string read as a byte block", 36, kEvtArgBytes},
  };
  for (const Case& c : cases) {
    Encoded d = e;
    evtStore32(d.bytes.data() + c.offset, c.value);
    EXPECT_FALSE(evtValidateRecord(d.bytes.data(), n)) << c.what;
  }
}

TEST(EventRecordValidation, RefusesRecordsLongerThanTheLargestValidOne) {
  std::vector<uint8_t> rec(2088, 0);
  evtStore32(rec.data(), 2088);
  evtStore32(rec.data() + 32, 2048);
  // 2048 bytes of arguments: one code 22 block of 2036 bytes and the closing field.
  evtStore32(rec.data() + 36, kEvtArgBytes);
  evtStore32(rec.data() + 40, 2036);
  evtStore32(rec.data() + 2080, 0);
  evtStore32(rec.data() + 2084, 2088);
  EXPECT_FALSE(evtValidateRecord(rec.data(), 2088));
}

TEST(EventRecordValidation, CountsThatRunPastTheRecordAreRefused) {
  const uint32_t words[] = {1, 2};
  Encoded e = ENCODE(kEvtArgDecList, words, 2u, kEvtArgEnd);
  ASSERT_TRUE(e.valid());
  const uint32_t n = e.length();
  // 4 words fill the record to its end (over the closing fields), 5 claim
  // exactly one word more than remains.
  for (uint32_t bad : {3u, 4u, 5u, 0x40000000u, 0xFFFFFFFFu}) {
    std::vector<uint8_t> d(e.bytes.begin(), e.bytes.begin() + n);  // a read past the record is caught
    evtStore32(d.data() + 40, bad);
    EXPECT_FALSE(evtValidateRecord(d.data(), n)) << bad;
  }
}

TEST(EventRecordValidation, RandomDamageNeverReadsOutsideTheRecord) {
  const Encoded e = sampleRecord();
  const uint32_t n = e.length();
  std::mt19937 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> d(e.bytes.begin(), e.bytes.begin() + n);
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) d[rng() % n] ^= static_cast<uint8_t>(1u << (rng() % 8));
    const uint32_t len = static_cast<uint32_t>(rng() % (n + 8));
    std::vector<uint8_t> copy(d);
    copy.resize(std::max<size_t>(len, 1));
    // Whatever passes is walked again (under ASan: no read past `len`).
    if (evtValidateRecord(copy.data(), len)) decodeEventArguments(copy.data(), len);
  }
}

}  // namespace
