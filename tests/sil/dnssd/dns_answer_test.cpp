#include "sil/dnssd/dns_answer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using krv::platform::dnsAnswerReplies;
using krv::platform::DnsRecordReply;
using Bytes = std::vector<uint8_t>;

// Header of a response with one question for "a.test" (offset 12) and `answers` answers.
Bytes response(uint8_t answers) {
  return {0, 1, 0x81, 0x80, 0, 1, 0, answers, 0, 0, 0, 0, 1, 'a', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
}

void record(Bytes& m, const Bytes& owner, uint16_t type, uint32_t ttl, const Bytes& data) {
  m.insert(m.end(), owner.begin(), owner.end());
  const Bytes fixed = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1,
                       static_cast<uint8_t>(ttl >> 24), static_cast<uint8_t>(ttl >> 16), static_cast<uint8_t>(ttl >> 8),
                       static_cast<uint8_t>(ttl), static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
  m.insert(m.end(), fixed.begin(), fixed.end());
  m.insert(m.end(), data.begin(), data.end());
}

const Bytes kPointerToQuestion = {0xC0, 0x0C};
const Bytes kATestWire = {1, 'a', 4, 't', 'e', 's', 't', 0};

TEST(DnsAnswerTest, RecordsWithNamesWrittenOutInFull) {
  Bytes m = response(6);
  record(m, kPointerToQuestion, 5, 30, {1, 'b', 0xC0, 0x0E});                   // CNAME b.test (pointer to "test")
  record(m, {1, 'b', 0xC0, 0x0E}, 1, 5, {192, 0, 2, 7});                        // A
  record(m, kPointerToQuestion, 15, 60, {0, 10, 2, 'm', 'x', 0xC0, 0x0C});      // MX 10 mx.a.test
  record(m, kPointerToQuestion, 33, 60, {0, 1, 0, 2, 0x01, 0xBB, 0xC0, 0x0C});  // SRV 1 2 443 a.test
  record(m, kPointerToQuestion, 6, 60,
         {0xC0, 0x0C, 0xC0, 0x0E, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5});  // SOA
  record(m, kPointerToQuestion, 16, 60, {3, 'a', 'b', 'c'});                                   // TXT as it is

  std::vector<DnsRecordReply> replies;
  ASSERT_EQ(dnsAnswerReplies(m, replies), kStatusSuccess);
  ASSERT_EQ(replies.size(), 6u);
  EXPECT_EQ(replies[0].fullName, "a.test.");
  EXPECT_EQ(replies[0].rrtype, 5);
  EXPECT_EQ(replies[0].rrclass, 1);
  EXPECT_EQ(replies[0].ttl, 30u);
  EXPECT_EQ(replies[0].rdata, (Bytes{1, 'b', 4, 't', 'e', 's', 't', 0}));
  EXPECT_EQ(replies[1].fullName, "b.test.");
  EXPECT_EQ(replies[1].rdata, (Bytes{192, 0, 2, 7}));
  EXPECT_EQ(replies[2].rdata, (Bytes{0, 10, 2, 'm', 'x', 1, 'a', 4, 't', 'e', 's', 't', 0}));
  EXPECT_EQ(replies[3].rdata, (Bytes{0, 1, 0, 2, 0x01, 0xBB, 1, 'a', 4, 't', 'e', 's', 't', 0}));
  Bytes soa = kATestWire;
  soa.insert(soa.end(), {4, 't', 'e', 's', 't', 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5});
  EXPECT_EQ(replies[4].rdata, soa);
  EXPECT_EQ(replies[5].rdata, (Bytes{3, 'a', 'b', 'c'}));
}

TEST(DnsAnswerTest, MalformedAnswersAppendNothing) {
  Bytes pointerLoop = response(1);
  record(pointerLoop, kPointerToQuestion, 5, 30, {0xC0, 0x24});  // CNAME pointing at itself
  Bytes cut = response(1);
  record(cut, kPointerToQuestion, 1, 30, {192, 0, 2});  // A of three bytes
  Bytes missing = response(2);
  record(missing, kPointerToQuestion, 1, 30, {192, 0, 2, 1});  // the second answer is absent
  Bytes soaShort = response(1);
  record(soaShort, kPointerToQuestion, 6, 60, {0xC0, 0x0C, 0xC0, 0x0C, 0, 0, 0, 1});
  for (const Bytes* b : {&pointerLoop, &cut, &missing, &soaShort}) {
    std::vector<DnsRecordReply> replies(1);
    EXPECT_EQ(dnsAnswerReplies(*b, replies), kStatusCheckFailed);
    EXPECT_EQ(replies.size(), 1u);
  }
  std::vector<DnsRecordReply> none;
  EXPECT_EQ(dnsAnswerReplies(response(0), none), kStatusSuccess);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(dnsAnswerReplies({}, none), kStatusCheckFailed);
}

}  // namespace
