#include "proxy/dns/dns_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/packet/packet_parser.h"
#include "proxy/dns/packet_writer.h"
#include "tests/fixtures/hex_bytes.h"
#include "tests/fixtures/packet_builder.h"

namespace dns_answer_test {

using krv::testing::Bytes;
using krv::testing::finish;
using krv::testing::hexBytes;
using krv::testing::pseudo4;
using krv::testing::pseudo6;
using krv::testing::put16;
using krv::testing::sumBytes;
using sil::dns::DnsRecord;
using sil::dns::DnsRecordVector;
using namespace vpn::proxy;

// "www.example.com" A IN, ID 0xABCD, RD.
const char* const kQueryDnsA = "abcd 0100 0001 0000 0000 0000 03777777 076578616d706c65 03636f6d 00 0001 0001";
const char* const kQuestionNameText = "www.example.com";

// The test's own checksums over a hand-written IPv4 UDP packet.
void fill4(Bytes& b) {
  const size_t header = (b[0] & 0x0F) * 4;
  put16(b, 10, 0);
  put16(b, 10, finish(sumBytes(b.data(), header)));
  const size_t n = b.size() - header;
  put16(b, header + 6, 0);
  uint16_t c = finish(sumBytes(b.data() + header, n, pseudo4(b.data() + 12, b.data() + 16, 17, n)));
  put16(b, header + 6, c == 0 ? 0xFFFF : c);
}

void fill6(Bytes& b) {
  const size_t n = b.size() - 40;
  put16(b, 46, 0);
  uint16_t c = finish(sumBytes(b.data() + 40, n, pseudo6(b.data() + 8, b.data() + 24, 17, n)));
  put16(b, 46, c == 0 ? 0xFFFF : c);
}

Bytes query4(const Bytes& dns, const char* dst = "0a000001") {
  Bytes b = hexBytes(std::string("4500 0000 1234 0000 4011 0000 0a000002 ") + dst + " d431 0035 0000 0000");
  b.insert(b.end(), dns.begin(), dns.end());
  put16(b, 2, static_cast<uint16_t>(b.size()));
  put16(b, 24, static_cast<uint16_t>(b.size() - 20));
  fill4(b);
  return b;
}

Bytes query6(const Bytes& dns, const char* dst = "fd000000000000000000000000000001") {
  Bytes b = hexBytes(std::string("6000 0000 0000 1140 fd000000000000000000000000000002 ") + dst + " d431 0035 0000 0000");
  b.insert(b.end(), dns.begin(), dns.end());
  put16(b, 4, static_cast<uint16_t>(b.size() - 40));
  put16(b, 44, static_cast<uint16_t>(b.size() - 40));
  fill6(b);
  return b;
}

struct Parsed {
  explicit Parsed(Bytes bytes) : b(std::move(bytes)) {
    status = packetParse(info, PacketBuffer{b.data(), 0, static_cast<uint32_t>(b.size())}, kIfTypeIp);
  }
  Bytes b;
  PacketInfo info;
  Status status;
};

// Builds with the two-pass protocol; the status of the second call.
Status build(Status status, const Bytes& query, const DnsRecordVector& records, Bytes* out) {
  Parsed q(query);
  EXPECT_EQ(q.status, kStatusSuccess);
  uint32_t size = 0;
  const Status first = dnsBuildAnswerPacket(status, q.info, records, &size, nullptr);
  if (first != kStatusMoreData) return first;
  EXPECT_EQ(size, dnsAnswerPacketSize(q.info, records));
  out->assign(size, 0xEE);
  const Status second = dnsBuildAnswerPacket(status, q.info, records, &size, out->data());
  if (second == kStatusSuccess) out->resize(size);
  return second;
}

DnsRecord recordA(const std::string& name, uint32_t ttl, std::initializer_list<uint8_t> address) {
  return DnsRecord(name, 1, ttl, std::vector<uint8_t>(address));
}

TEST(DnsAnswerBuild, AnswerForAQuestionIsByteExact) {
  const Bytes query = query4(hexBytes(kQueryDnsA));
  Bytes answer;
  ASSERT_EQ(build(kStatusSuccess, query, {recordA(kQuestionNameText, 300, {192, 0, 2, 7})}, &answer), kStatusSuccess);
  Bytes expected = hexBytes(
      "4500 004d 1234 0000 4011 0000 0a000001 0a000002"  // addresses exchanged, other fields kept
      "0035 d431 0039 0000"                              // ports exchanged
      "abcd 8180 0001 0001 0000 0000"                    // QR and RA set, one answer
      "03777777 076578616d706c65 03636f6d 00 0001 0001"  // the question
      "c00c 0001 0001 0000012c 0004 c0000207");          // pointer to the question name, TTL 300
  fill4(expected);
  EXPECT_EQ(answer, expected);
}

TEST(DnsAnswerBuild, SizeZeroReportsTheExactLength) {
  const Bytes query = query4(hexBytes(kQueryDnsA));
  Parsed q(query);
  const DnsRecordVector records{recordA(kQuestionNameText, 300, {192, 0, 2, 7}),
                                recordA("other.example", 300, {192, 0, 2, 8})};
  uint32_t size = 0;
  ASSERT_EQ(dnsBuildAnswerPacket(kStatusSuccess, q.info, records, &size, nullptr), kStatusMoreData);
  // 20 IP + 17 name + 24 + (2 + 10 + 4) + (15 + 10 + 4)
  EXPECT_EQ(size, 20u + 17u + 24u + 16u + 29u);
  uint32_t small = size - 1;
  Bytes buffer(size);
  EXPECT_EQ(dnsBuildAnswerPacket(kStatusSuccess, q.info, records, &small, buffer.data()), kStatusMoreData);
  EXPECT_EQ(small, size);
}

struct FormCase {
  const char* label;
  Status status;
  uint16_t qtype;
  DnsRecordVector records;
  uint8_t flags3;   // the answer's byte 3
  uint16_t ancount;
};

TEST(DnsAnswerBuild, FormFollowsStatusAndRecordTypes) {
  const DnsRecord cname1("www.example.com", 5, 60, {0x03, 'c', 'd', 'n', 0x00});
  const DnsRecord cname2("cdn", 5, 60, {0x03, 'e', 'd', 'g', 0x00});
  const FormCase cases[] = {
      {"A found", kStatusSuccess, 1, {recordA("www.example.com", 9, {1, 2, 3, 4})}, 0x80, 1},
      {"CNAME only for A", kStatusSuccess, 1, {cname1, cname2}, 0x05, 0},
      {"CNAME records for CNAME", kStatusSuccess, 5, {cname1, cname2}, 0x80, 2},
      {"no such record", kStatusNotFound, 1, {}, 0x80, 0},
      {"no records at all", kStatusSuccess, 1, {}, 0x05, 0},
      {"lookup failed", kStatusFail, 1, {recordA("www.example.com", 9, {1, 2, 3, 4})}, 0x05, 0},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.label);
    Bytes dns = hexBytes(kQueryDnsA);
    put16(dns, dns.size() - 4, c.qtype);
    Bytes answer;
    ASSERT_EQ(build(c.status, query4(dns), c.records, &answer), kStatusSuccess);
    EXPECT_EQ(answer[28 + 2], 0x81);
    EXPECT_EQ(answer[28 + 3], c.flags3);
    EXPECT_EQ(krv::testing::get16(answer, 28 + 6), c.ancount);
    const size_t questionEnd = 28 + 12 + 17 + 4;
    if (c.ancount == 0) {
      EXPECT_EQ(answer.size(), questionEnd);
    }
  }
}

TEST(DnsAnswerBuild, RefusedClearsAuthoritativeAndKeepsHighNibble) {
  Bytes dns = hexBytes(kQueryDnsA);
  dns[2] = 0x05;  // AA and RD set in the query
  dns[3] = 0x30;  // AD and CD
  Bytes answer;
  ASSERT_EQ(build(kStatusFail, query4(dns), {}, &answer), kStatusSuccess);
  EXPECT_EQ(answer[30], 0x81);
  EXPECT_EQ(answer[31], 0x35);
}

TEST(DnsAnswerBuild, RecordNamesDifferingInCaseAreWrittenInFull) {
  const Bytes query = query4(hexBytes(kQueryDnsA));
  Bytes answer;
  ASSERT_EQ(build(kStatusSuccess, query, {recordA("WWW.example.com", 5, {10, 1, 1, 1})}, &answer), kStatusSuccess);
  const Bytes tail = hexBytes("03575757 076578616d706c65 03636f6d 00 0001 0001 00000005 0004 0a010101");
  ASSERT_GE(answer.size(), tail.size());
  EXPECT_EQ(Bytes(answer.end() - static_cast<long>(tail.size()), answer.end()), tail);
  // A trailing dot names the same owner: the pointer is used.
  ASSERT_EQ(build(kStatusSuccess, query, {recordA("www.example.com.", 5, {10, 1, 1, 1})}, &answer), kStatusSuccess);
  EXPECT_EQ(answer[61], 0xc0);
  EXPECT_EQ(answer[62], 0x0c);
}

TEST(DnsAnswerBuild, FixedAnswerToAnAaaaQuestionIsAnARecord) {
  Bytes dns = hexBytes(kQueryDnsA);
  put16(dns, dns.size() - 4, 28);
  Parsed q(query4(dns));
  SilAddress fixed{};
  fixed.m_address.ipv4.addr_family = kSilFamilyIpv4;
  std::memcpy(fixed.m_address.ipv4.addr_b, kDnsFixedAnswerAddress, 4);
  uint32_t size = 0;
  ASSERT_EQ(dnsBuildLocalAnswer(q.info, fixed, &size, nullptr), kStatusMoreData);
  Bytes answer(size);
  ASSERT_EQ(dnsBuildLocalAnswer(q.info, fixed, &size, answer.data()), kStatusSuccess);
  const Bytes tail = hexBytes("001c 0001 c00c 0001 0001 0000000f 0004 cb007157");
  EXPECT_EQ(Bytes(answer.end() - static_cast<long>(tail.size()), answer.end()), tail);
}

TEST(DnsAnswerBuild, Ipv6AnswerIsByteExact) {
  Bytes dns = hexBytes(kQueryDnsA);
  put16(dns, dns.size() - 4, 28);
  Bytes answer;
  const DnsRecord aaaa("www.example.com", 28, 60,
                       hexBytes("20010db8000000000000000000000010"));
  ASSERT_EQ(build(kStatusSuccess, query6(dns), {aaaa}, &answer), kStatusSuccess);
  Bytes expected = hexBytes(
      "6000 0000 0045 1140 fd000000000000000000000000000001 fd000000000000000000000000000002"
      "0035 d431 0045 0000"
      "abcd 8180 0001 0001 0000 0000"
      "03777777 076578616d706c65 03636f6d 00 001c 0001"
      "c00c 001c 0001 0000003c 0010 20010db8000000000000000000000010");
  fill6(expected);
  EXPECT_EQ(answer, expected);
}

TEST(DnsAnswerBuild, MulticastDnsAnswersComeFromTheResponderAddress) {
  Bytes answer;
  ASSERT_EQ(build(kStatusSuccess, query4(hexBytes(kQueryDnsA), "e00000fb"), {recordA(kQuestionNameText, 1, {1, 1, 1, 1})},
                  &answer),
            kStatusSuccess);
  EXPECT_EQ(Bytes(answer.begin() + 12, answer.begin() + 20), hexBytes("a9fe0001 0a000002"));
  Bytes copy = answer;
  fill4(copy);
  EXPECT_EQ(copy, answer);  // checksums over the responder address
  ASSERT_EQ(build(kStatusSuccess, query6(hexBytes(kQueryDnsA), "ff0200000000000000000000000000fb"),
                  {recordA(kQuestionNameText, 1, {1, 1, 1, 1})}, &answer),
            kStatusSuccess);
  EXPECT_EQ(Bytes(answer.begin() + 8, answer.begin() + 24), hexBytes("fe800000000000000000000000000001"));
}

TEST(DnsAnswerBuild, Failures) {
  const Bytes query = query4(hexBytes(kQueryDnsA));
  Bytes answer;
  EXPECT_EQ(build(kStatusSuccess, query, {recordA(std::string(256, 'a'), 1, {1, 1, 1, 1})}, &answer), kStatusTooLong);
  // A query without a question.
  Bytes noQuestion = hexBytes("abcd 0100 0000 0000 0000 0000");
  EXPECT_EQ(build(kStatusSuccess, query4(noQuestion), {}, &answer), kStatusInvalidArg);
  // Not IP at all.
  Bytes payload = hexBytes(kQueryDnsA);
  PacketInfo bare;
  ASSERT_EQ(packetParse(bare, PacketBuffer{payload.data(), 0, static_cast<uint32_t>(payload.size())}, kIfTypeOther),
            kStatusSuccess);
  uint32_t size = 0;
  EXPECT_EQ(dnsBuildAnswerPacket(kStatusSuccess, bare, {}, &size, nullptr), kStatusInvalidArg);
}

TEST(PacketWriterTest, StatusIsStickyAndNothingIsWrittenPastCapacity) {
  PacketWriter w(5);
  w.appendU32(0x01020304);
  w.appendU16(0x0506);  // does not fit
  EXPECT_EQ(w.status(), kStatusNoMemory);
  w.appendU8(7);  // after a failure nothing more
  EXPECT_EQ(w.used(), 4u);
  EXPECT_FALSE(w.reserve(100));
  PacketWriter names(300);
  names.appendName(std::string(256, 'x').c_str());
  EXPECT_EQ(names.status(), kStatusTooLong);
  PacketWriter ok(32);
  ok.appendName("a.bc");
  EXPECT_EQ(Bytes(ok.data(), ok.data() + ok.used()), hexBytes("0161 026263 00"));
}

}  // namespace dns_answer_test
