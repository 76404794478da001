// The application flow model: flows by remote endpoint, their purge on the
// virtual clock, applications by identifier and version, process ids kept
// whole, and the process information with its version words.
#include <gtest/gtest.h>

#include <string>

#include "policy/apps/app_flows.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/packet_builder.h"

namespace app_flows_test {

using krv::policy::AppFlowModel;
using krv::policy::AppFlowRecord;

SilSockAddress endpoint(const char* ip, uint16_t port) {
  SilSockAddress a{};
  const SilAddress s = krv::testing::silV4(ip);
  std::memcpy(&a, &s, sizeof s);
  a.m_address.ipv4.port = htons(port);
  return a;
}

AppFlowRecord record(const char* ip, uint16_t port, uint32_t pid, const char* identifier = "com.example.app",
                     const char* version = "1.0") {
  AppFlowRecord r;
  r.identifier = identifier;
  r.version = version;
  r.url = "https://example.com/";
  r.timeText = "12:00:00";
  r.remote = endpoint(ip, port);
  r.protocol = 6;
  r.name = "Example";
  r.path = "/usr/bin/example";
  r.pid = pid;
  return r;
}

class AppFlowsTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    clock_ = &useVirtualClock();
    addService("app flows", [] { return AppFlowModel::start(); }, [] { AppFlowModel::stop(); });
  }
  AppFlowModel& model() { return *AppFlowModel::instance(); }
  uint64_t ownerOf(const char* ip, uint16_t port) {
    uint64_t a = 0, b = 0;
    EXPECT_EQ(model().findFlowProcess(endpoint(ip, port), 6, &a, &b), kStatusSuccess);
    EXPECT_EQ(a, b);
    return a;
  }
  krv::testing::VirtualClock* clock_ = nullptr;
};

TEST_F(AppFlowsTest, FlowRecordedTwiceIsOneFlowOwnedByItsProcess) {
  model().addOrUpdate(record("10.0.0.1", 443, 100));
  clock_->advanceMs(5000);
  model().addOrUpdate(record("10.0.0.1", 443, 100));
  EXPECT_EQ(model().flowCount(), 1u);
  EXPECT_EQ(model().appCount(), 1u);
  EXPECT_EQ(ownerOf("10.0.0.1", 443), 100u);
}

TEST_F(AppFlowsTest, UnknownFlowBelongsToTheUnknownOwner) { EXPECT_EQ(ownerOf("10.9.9.9", 80), 2u); }

TEST_F(AppFlowsTest, PurgeRemovesFlowsUnseenForTenSecondsAtMostEveryThirtySeconds) {
  model().addOrUpdate(record("10.0.0.1", 1, 100));  // last seen at 0 s
  clock_->advanceMs(29000);
  model().addOrUpdate(record("10.0.0.2", 2, 100));  // 29 s: no purge yet
  EXPECT_EQ(model().flowCount(), 2u);
  clock_->advanceMs(1000);
  model().addOrUpdate(record("10.0.0.3", 3, 100));  // 30 s: purge, only the first is idle for more than 10 s
  EXPECT_EQ(model().flowCount(), 2u);
  EXPECT_EQ(ownerOf("10.0.0.1", 1), 2u);
  EXPECT_EQ(ownerOf("10.0.0.2", 2), 100u);
  clock_->advanceMs(15000);
  model().addOrUpdate(record("10.0.0.2", 2, 100));  // 45 s: refreshed, but no purge within 30 s of the last
  clock_->advanceMs(15000);
  model().addOrUpdate(record("10.0.0.4", 4, 100));  // 60 s: the third (30 s idle) goes, the second (15 s) too
  EXPECT_EQ(model().flowCount(), 1u);
  EXPECT_EQ(ownerOf("10.0.0.4", 4), 100u);
}

TEST_F(AppFlowsTest, RemovedFlowIsForgotten) {
  model().addOrUpdate(record("10.0.0.1", 443, 100));
  model().remove(endpoint("10.0.0.1", 443), 6);
  EXPECT_EQ(model().flowCount(), 0u);
  EXPECT_EQ(ownerOf("10.0.0.1", 443), 2u);
  model().remove(endpoint("10.0.0.1", 443), 6);  // nothing left to remove
}

TEST_F(AppFlowsTest, NewIdentifierIsCreatedWithProcessZero) {
  EXPECT_EQ(model().processIdForIdentifier("com.new.app", "2.0"), 0u);
  EXPECT_EQ(model().appCount(), 1u);
  model().addOrUpdate(record("10.0.0.1", 443, 300, "com.known", "1"));
  EXPECT_EQ(model().processIdForIdentifier("com.known", "1"), 300u);
}

TEST_F(AppFlowsTest, ProcessIdsAboveSixteenBitsStayWhole) {
  model().addOrUpdate(record("10.0.0.1", 443, 70000));
  EXPECT_EQ(ownerOf("10.0.0.1", 443), 70000u);
  EXPECT_EQ(model().processIdForIdentifier("com.example.app", "1.0"), 70000u);
  uint32_t sizes[4] = {256, 256, 256, 256};
  char16_t texts[4][256];
  uint32_t high = 0, low = 0;
  EXPECT_EQ(model().getProcessInfo(70000, texts[0], &sizes[0], texts[1], &sizes[1], texts[2], &sizes[2], texts[3],
                                   &sizes[3], &high, &low),
            kStatusSuccess);
  EXPECT_EQ(std::u16string(texts[0]), u"com.example.app");
  EXPECT_EQ(model().getProcessInfo(4464, texts[0], &sizes[0], texts[1], &sizes[1], texts[2], &sizes[2], texts[3],
                                   &sizes[3], &high, &low),
            kStatusInvalidArg);
}

TEST_F(AppFlowsTest, ShortBufferReportsTheFourSizesNeeded) {
  model().addOrUpdate(record("10.0.0.1", 443, 100));
  char16_t one[1];
  char16_t big[3][64];
  uint32_t sizes[4] = {1, 64, 64, 64};
  uint32_t high = 7, low = 7;
  EXPECT_EQ(model().getProcessInfo(100, one, &sizes[0], big[0], &sizes[1], big[1], &sizes[2], big[2], &sizes[3], &high,
                                   &low),
            kStatusMoreData);
  EXPECT_EQ(sizes[0], 16u);  // "com.example.app" and its terminator
  EXPECT_EQ(sizes[1], 8u);   // "Example"
  EXPECT_EQ(sizes[2], 17u);  // "/usr/bin/example"
  EXPECT_EQ(sizes[3], 4u);   // "1.0"
  EXPECT_EQ(high, 7u);
  EXPECT_EQ(model().getProcessInfo(100, one, nullptr, big[0], &sizes[1], big[1], &sizes[2], big[2], &sizes[3], &high,
                                   &low),
            kStatusInvalidArg);
  EXPECT_EQ(model().getProcessInfo(555, one, &sizes[0], big[0], &sizes[1], big[1], &sizes[2], big[2], &sizes[3],
                                   &high, &low),
            kStatusInvalidArg);
}

struct VersionCase {
  const char* text;
  uint32_t high;
  uint32_t low;
};

TEST(AppVersionWords, WordsGiveTheTwoVersionNumbers) {
  const VersionCase cases[] = {
      {"10 2 3 4", 0x000A0002, 0x00030004},
      {"1.2.3", 0x00010000, 0},
      {"5 6", 0x00050006, 0},
      {"5 6 7", 0x00050006, 0x00070000},
      {"  8\t9  ", 0x00080009, 0},
      {"x 2", 0x00000002, 0},
      {"1 2 3 4 5", 0xEEEE, 0xEEEE},  // other word counts leave both untouched
      {"", 0xEEEE, 0xEEEE},
  };
  for (const VersionCase& c : cases) {
    uint32_t high = 0xEEEE, low = 0xEEEE;
    krv::policy::appVersionWords(c.text, &high, &low);
    EXPECT_EQ(high, c.high) << c.text;
    EXPECT_EQ(low, c.low) << c.text;
  }
}

TEST_F(AppFlowsTest, FormatsNameTheFlowAndTheApplication) {
  krv::testing::EventCapture events;
  AppFlowRecord r = record("10.0.0.1", 443, 100);
  r.url.clear();
  model().addOrUpdate(r);
  const auto app = model().findOrCreate(r);
  ASSERT_TRUE(app);
  EXPECT_EQ(krv::policy::appFormat(*app), "com.example.app, Example, /usr/bin/example, 1.0 (100)");
  bool sawFlow = false;
  for (const auto& e : events.events()) {
    if (e.eventId == 19062) {
      EXPECT_NE(e.arguments[0].text().find(", ( protocol = 6), (No URL)"), std::string::npos) << e.arguments[0].text();
      sawFlow = true;
    }
  }
  EXPECT_TRUE(sawFlow);
}

}  // namespace app_flows_test
