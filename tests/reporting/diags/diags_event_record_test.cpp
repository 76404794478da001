// The diagnostic event record: the builder's lengths and bytes, and the
// string reader over short and lying string areas.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "reporting/diags/diags_event_record.h"
#include "core/heap.h"
#include "tests/fixtures/engine_test.h"

namespace diags {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes eventOf(const DiagsEventRecord* record) {
  const uint8_t* e = diagsEventBytes(record);
  return Bytes(e, e + diagsEventHeader(record)->totalLength);
}

void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

class DiagsEventRecordTest : public krv::testing::EngineTest {};

TEST_F(DiagsEventRecordTest, BuilderLengths) {
  struct Case {
    const char* name;
    uint32_t fixed;
    std::vector<const char*> texts;
    uint32_t total;
  };
  const char ten[] = "123456789";  // 10 with the NUL
  const std::vector<Case> cases = {
      {"no strings", 12, {}, 12},
      {"five strings 6, 0, 2, 10, 0", 40, {"abcde", nullptr, "x", ten, ""}, 78},
      {"a sixth is ignored", 40, {"abcde", nullptr, "x", ten, "", "sixth"}, 78},
  };
  for (const Case& c : cases) {
    DiagsEventBuilder builder(DiagsEventType::Code10, c.fixed);
    for (const char* t : c.texts) builder.addText(t);
    DiagsEventRecord* record = builder.build();
    ASSERT_NE(record, nullptr) << c.name;
    EXPECT_EQ(diagsEventHeader(record)->totalLength, c.total) << c.name;
    EXPECT_EQ(diagsEventHeader(record)->fixedLength, c.fixed) << c.name;
    EXPECT_EQ(record->self, record) << c.name;
    EXPECT_EQ(record->next, record) << c.name;
    if (c.texts.size() >= 5) {
      DiagsStringReader r(diagsEventBytes(record));
      EXPECT_EQ(r.next(), "abcde");
      EXPECT_EQ(r.next(), "");
      EXPECT_EQ(r.next(), "x");
      EXPECT_EQ(r.next(), "123456789");
      EXPECT_EQ(r.next(), "");
      EXPECT_EQ(r.next(), "");  // no sixth field
    }
    diagsFreeRecord(record);
  }
}

TEST_F(DiagsEventRecordTest, BlockSizes) {
  const uint32_t before = heapBytesInUse(utilityHeap());
  DiagsEventBuilder empty(DiagsEventType::UserCleared, 12);
  DiagsEventRecord* record = empty.build();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(heapBytesInUse(utilityHeap()) - before, 36u);  // 24 link bytes and 12 event bytes
  diagsFreeRecord(record);
  DiagsEventBuilder withText(DiagsEventType::PolicyRuleset, 12);
  withText.addText("abc");
  record = withText.build();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(heapBytesInUse(utilityHeap()) - before, 44u);  // and the length word with "abc\0"
  diagsFreeRecord(record);
}

TEST_F(DiagsEventRecordTest, FlowRecordWithEmptyTexts) {
  DiagsEventBuilder builder(DiagsEventType::Flow, kDiagsFlowEventFixedLength);
  builder.addText(static_cast<const char*>(nullptr));
  builder.addText(u"");
  builder.addText(static_cast<const char16_t*>(nullptr));
  DiagsEventRecord* record = builder.build();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(diagsEventHeader(record)->totalLength, 252u);
  EXPECT_TRUE(diagsEventValid(diagsEventBytes(record), 252));
  diagsFreeRecord(record);

  DiagsEventBuilder named(DiagsEventType::Flow, kDiagsFlowEventFixedLength);
  named.addText("host");
  named.addText(u"r\u00e9gle");  // UTF-8: 6 bytes and the NUL
  DiagsEventRecord* withNames = named.build();
  ASSERT_NE(withNames, nullptr);
  DiagsStringReader r(diagsEventBytes(withNames));
  EXPECT_EQ(r.next(), "host");
  EXPECT_EQ(r.next(), "r\xc3\xa9gle");
  EXPECT_EQ(diagsEventHeader(withNames)->totalLength, 240u + 4 + 5 + 4 + 7);
  diagsFreeRecord(withNames);
}

TEST_F(DiagsEventRecordTest, GoldenBytesOfAConnectionStateRecord) {
  DiagsEventBuilder builder(DiagsEventType::ConnectionStateChange, sizeof(DiagsConnectionStateEvent));
  DiagsEventRecord* record = builder.build();
  ASSERT_NE(record, nullptr);
  auto* p = diagsPayload<DiagsConnectionStateEvent>(record);
  p->state = 3;
  const uint16_t version[6] = {0, 2, 10, 5, 6, 1234};
  std::memcpy(p->serverVersion, version, sizeof version);
  p->disconnectReason = 0x11;
  p->virtualAddress = SilAddress{};
  p->virtualAddress.m_address.head.addr_family = kSilFamilyIpv4;
  const uint8_t a[4] = {10, 1, 2, 3};
  std::memcpy(p->virtualAddress.m_address.ipv4.addr_b, a, 4);
  const Bytes expected = {
      0x01, 0, 0, 0, 0x38, 0, 0, 0, 0x38, 0, 0, 0,              // type 1, total 56, fixed 56
      0x03, 0, 0, 0,                                          // state 3
      0, 0, 2, 0, 10, 0, 5, 0, 6, 0, 0xd2, 0x04,              // server version
      0x11, 0, 0, 0,                                          // disconnect reason
      0x02, 0, 0, 0, 10, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0,     // 10.1.2.3
      0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(eventOf(record), expected);
  diagsFreeRecord(record);
}

TEST_F(DiagsEventRecordTest, GoldenBytesOfAConnectorGroupRecord) {
  DiagsEventBuilder builder(DiagsEventType::ConnectorGroup, sizeof(DiagsConnectorGroupEvent));
  builder.addText("grp");
  DiagsEventRecord* record = builder.build();
  ASSERT_NE(record, nullptr);
  auto* p = diagsPayload<DiagsConnectorGroupEvent>(record);
  p->index = 5;
  for (uint8_t i = 0; i < 16; ++i) p->groupId[i] = i;
  Bytes expected = {0x10, 0, 0, 0, 0x28, 0, 0, 0, 0x20, 0, 0, 0, 5, 0, 0, 0};
  for (uint8_t i = 0; i < 16; ++i) expected.push_back(i);
  put32(expected, 4);
  for (char c : std::string("grp")) expected.push_back(static_cast<uint8_t>(c));
  expected.push_back(0);
  EXPECT_EQ(eventOf(record), expected);
  diagsFreeRecord(record);
}

// Hand-made events: a header, `fixed - 12` zero payload bytes, then `tail`.
Bytes handMade(uint32_t type, uint32_t fixed, const Bytes& tail, uint32_t total = 0) {
  Bytes e;
  put32(e, type);
  put32(e, total ? total : fixed + static_cast<uint32_t>(tail.size()));
  put32(e, fixed);
  e.resize(fixed, 0);
  e.insert(e.end(), tail.begin(), tail.end());
  return e;
}

TEST(DiagsStringReaderTest, ShortAndLyingStringAreas) {
  // Fewer than 4 bytes after the fixed part: every field is empty.
  Bytes shortArea = handMade(15, 12, {3, 0, 0});
  ASSERT_TRUE(diagsEventValid(shortArea.data(), shortArea.size()));
  DiagsStringReader s(shortArea.data());
  EXPECT_EQ(s.next(), "");
  EXPECT_EQ(s.next(), "");

  // A length word beyond the rest reads as empty, and the next field follows
  // right after that word.
  Bytes lying;
  put32(lying, 100);
  put32(lying, 3);
  lying.insert(lying.end(), {'a', 'b', 0});
  Bytes event = handMade(6, 40, lying);
  DiagsStringReader l(event.data());
  EXPECT_EQ(l.next(), "");
  EXPECT_EQ(l.next(), "ab");
  EXPECT_EQ(l.next(), "");

  // A text without its NUL is taken whole; an inner NUL stays inside.
  Bytes raw;
  put32(raw, 4);
  raw.insert(raw.end(), {'a', 0, 'b', 'c'});
  Bytes rawEvent = handMade(15, 12, raw);
  EXPECT_EQ(DiagsStringReader(rawEvent.data()).next(), std::string("a\0bc", 4));
}

TEST(DiagsEventValidTest, LengthsThatContradict) {
  struct Case {
    const char* name;
    Bytes event;
    size_t available;
    bool valid;
  };
  Bytes ok = handMade(1, 56, {});
  const std::vector<Case> cases = {
      {"a good record", ok, ok.size(), true},
      {"total beyond what is there", handMade(1, 56, {}, 60), 56, false},
      {"total below fixed", handMade(1, 56, {}, 40), 56, false},
      {"fixed length of another type", handMade(1, 16, {}), 16, false},
      {"type 14", handMade(14, 12, {}), 12, false},
      {"type 17", handMade(17, 12, {}), 12, false},
      {"under a header", Bytes{1, 0, 0}, 3, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(diagsEventValid(c.event.data(), c.available), c.valid) << c.name;
  }
}

}  // namespace
}  // namespace diags
