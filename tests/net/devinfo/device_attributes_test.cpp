#include "net/devinfo/device_attributes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "net/devinfo/devinfo_events.h"
#include "services/policy/policy_services.h"
#include "services/session/session_services.h"
#include "core/heap.h"
#include "tests/net/devinfo/devinfo_fixture.h"
#include "tests/fixtures/event_capture.h"

namespace {

using krv::testing::concat;
using krv::testing::DevInfoTest;
using krv::testing::FakeSessionCore;
using krv::testing::ids;
using krv::testing::record;
using krv::testing::records;
using krv::testing::utf16le;
using namespace krv::devinfo;
using Records = std::vector<std::pair<uint16_t, std::vector<uint8_t>>>;

std::vector<uint8_t> u32s(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> out;
  for (uint32_t v : values) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return out;
}

std::vector<uint16_t> listIds() {
  std::vector<uint16_t> out;
  for (const DevInfoAttribute* a = devInfoAttributeListHead(); a; a = a->next) out.push_back(a->id);
  return out;
}

// --- the report ------------------------------------------------------------------------

TEST_F(DevInfoTest, GoldenReportOfALaptop) {
  const uint8_t options[] = {1, 3, 6};
  ASSERT_EQ(krv::configSetBinary(options, sizeof options, "DhcpRequestOptions", nullptr,
                                 krv::ConfigScope::ProfileSettings),
            kStatusSuccess);
  // Nothing is reported before the first system record, though some attributes exist.
  EXPECT_EQ(devInfoBuildAttributes(nullptr, false, 0), 0u);
  EXPECT_EQ(listIds(), (std::vector<uint16_t>{11, 30, 7, 26}));
  inventory();

  const std::vector<uint8_t> digest = {  // 11: identifier digest
      0x0b, 0x00, 0x10, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
      0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
  const std::vector<uint8_t> host = {  // 30: "laptop" and its terminator, padded
      0x1e, 0x00, 0x10, 0x00, 'l', 0, 'a', 0, 'p', 0, 't', 0, 'o', 0, 'p', 0, 0, 0, 0, 0};
  const std::vector<uint8_t> version = {  // 7: product version 14, 56, 22794
      0x07, 0x00, 0x0c, 0x00, 0x0e, 0x00, 0x00, 0x00, 0x38, 0x00, 0x00, 0x00, 0x0a, 0x59, 0x00, 0x00};
  const std::vector<uint8_t> one = {0x1a, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00};  // 26
  const std::vector<uint8_t> system = {  // 1: platform 259, OS 14.5.1, ARM64, 0
      0x01, 0x00, 0x18, 0x00, 0x03, 0x01, 0x00, 0x00, 0x0e, 0x00, 0x00, 0x00, 0x05, 0x00,
      0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  const std::vector<uint8_t> description = record(5, utf16le("Mac14,2 running macOS 14.5.1 on Apple M2"));
  const std::vector<uint8_t> powerPresent = {0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};  // 3
  const std::vector<uint8_t> power = {  // 4: on battery, no flags, 80 %, 5400 s, unknown
      0x04, 0x00, 0x14, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x50, 0x00, 0x00, 0x00, 0x18, 0x15, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff};
  const std::vector<uint8_t> computer = record(6, utf16le("LAPTOP-01"));
  const std::vector<uint8_t> dhcp = {0x08, 0x00, 0x04, 0x00, 0x01, 0x03, 0x06, 0x00};  // 8, padded
  EXPECT_EQ(description.size(), 4u + 84);
  EXPECT_EQ(build(false), concat({digest, host, version, one, system, description, powerPresent, power, computer, dhcp}));

  // Nothing changed: a changed-only report is empty.
  EXPECT_EQ(devInfoBuildAttributes(nullptr, true, 0), 0u);
  // Without verbose reporting the identifier digest stays out.
  session_.verboseDevcapReporting = false;
  EXPECT_EQ(build(false), concat({host, version, one, system, description, powerPresent, power, computer, dhcp}));
}

TEST_F(DevInfoTest, ChangedOnlyReportsAndStamps) {
  inventory();
  build(false);
  EXPECT_EQ(devInfoLatestChangeTick(), 0u);  // everything sent
  advanceMs(100);
  devInfoSetAttribute(kDevInfoLinkSpeed, u32s({1000}).data(), 4, devInfoCurrentTick());
  const uint32_t stamp = devInfoLatestChangeTick();
  EXPECT_NE(stamp, 0u);

  // A size query and a buffer that is too small clear no stamp.
  const uint32_t needed = devInfoBuildAttributes(nullptr, true, 0);
  EXPECT_EQ(needed, 8u);
  std::vector<uint8_t> small(4, 0xEE);
  EXPECT_EQ(devInfoBuildAttributes(small.data(), true, 4), 8u);
  EXPECT_EQ(small, std::vector<uint8_t>(4, 0));  // zeroed, nothing fit
  EXPECT_EQ(devInfoLatestChangeTick(), stamp);
  EXPECT_EQ(build(true), record(kDevInfoLinkSpeed, u32s({1000})));
  EXPECT_EQ(devInfoBuildAttributes(nullptr, true, 0), 0u);

  // A changed host name is reported again; an unchanged one is not.
  system_.info->host = "desk.corp.example";
  EXPECT_EQ(build(true), record(kDevInfoHostName, utf16le("desk")));
  EXPECT_EQ(build(true), std::vector<uint8_t>{});
}

TEST_F(DevInfoTest, NothingBeforeTheDigestAndTheSystemRecord) {
  session_.setDeviceIdDigest(std::nullopt);  // identifier not loaded
  inventory();
  EXPECT_EQ(devInfoBuildAttributes(nullptr, false, 0), 0u);
  EXPECT_EQ(devInfoFindAttribute(kDevInfoDeviceIdDigest), nullptr);
  // A placeholder identifier: an empty digest attribute, read once.
  session_.setDeviceIdDigest(std::vector<uint8_t>{});
  EXPECT_NE(devInfoBuildAttributes(nullptr, false, 0), 0u);
  ASSERT_NE(devInfoFindAttribute(kDevInfoDeviceIdDigest), nullptr);
  EXPECT_EQ(devInfoFindAttribute(kDevInfoDeviceIdDigest)->length, 0);
  session_.setDeviceIdDigest(digest());
  build(false);
  EXPECT_EQ(devInfoFindAttribute(kDevInfoDeviceIdDigest)->length, 0);  // not asked again

  // Failed sources: no host name and no computer name leave the old values;
  // DHCP options read as empty.
  system_.info->host.reset();
  system_.info->computer.reset();
  build(false);
  EXPECT_NE(devInfoFindAttribute(kDevInfoHostName), nullptr);
  EXPECT_NE(devInfoFindAttribute(kDevInfoComputerName), nullptr);
  EXPECT_EQ(devInfoFindAttribute(kDevInfoDhcpRequestOptions)->length, 0);
}

// --- the list ---------------------------------------------------------------------------

TEST_F(DevInfoTest, ChangeDetectionComparesPaddedValues) {
  const char abc[] = "abc";
  EXPECT_TRUE(devInfoSetAttribute(40, abc, 3, 5));
  EXPECT_FALSE(devInfoSetAttribute(40, abc, 3, 9));  // same bytes
  EXPECT_EQ(devInfoFindAttribute(40)->changeTick, 5u);
  EXPECT_FALSE(devInfoSetAttribute(40, abc, 4, 9));  // "abc\0": only the padding differs
  const char abcd[] = "abcd";
  EXPECT_TRUE(devInfoSetAttribute(40, abcd, 4, 9));
  EXPECT_EQ(devInfoFindAttribute(40)->changeTick, 9u);
  EXPECT_TRUE(devInfoSetAttribute(40, abc, 3, 9));  // "abcd" then "abc": the stored 'd' is no padding
  const char longer[8] = {'a', 'b', 'c', 'd', 0, 0, 0, 0};
  EXPECT_TRUE(devInfoSetAttribute(40, longer, 5, 10));  // another padded length
  EXPECT_EQ(devInfoFindAttribute(40)->length, 8);

  // A change moves the attribute to the tail; each id occurs once.
  EXPECT_TRUE(devInfoSetAttribute(41, nullptr, 0, 11));
  EXPECT_TRUE(devInfoSetAttribute(40, abc, 3, 12));
  EXPECT_EQ(listIds(), (std::vector<uint16_t>{41, 40}));
  devInfoAppendAttribute(41, abc, 3, 13);  // a second node of an id...
  EXPECT_TRUE(devInfoSetAttribute(41, abcd, 4, 14));  // ...is replaced with the first
  EXPECT_EQ(listIds(), (std::vector<uint16_t>{40, 41}));
  EXPECT_FALSE(devInfoSetAttribute(42, nullptr, 5, 1));   // no data
  EXPECT_FALSE(devInfoSetAttribute(42, abc, 0xFFFD, 1));  // too long for a record
  EXPECT_EQ(devInfoFindAttribute(42), nullptr);

  const std::vector<uint8_t> wire = record(40, {'a', 'b', 'c'});
  EXPECT_FALSE(devInfoSetFromTlv(wire.data(), 20));
  EXPECT_TRUE(devInfoSetFromTlv(record(40, {'x'}).data(), 20));
  EXPECT_EQ(devInfoLatestChangeTick(), 20u);
  devInfoRemoveAttribute(40);
  EXPECT_EQ(listIds(), (std::vector<uint16_t>{41}));
}

TEST_F(DevInfoTest, SerializeAllAdvancesEvenWhereNothingFits) {
  devInfoSetAttribute(1, u32s({1, 2}).data(), 8, 1);
  devInfoSetAttribute(2, "x", 1, 1);
  uint32_t offset = 0;
  devInfoSerializeAll(nullptr, 0, offset);
  EXPECT_EQ(offset, 20u);
  std::vector<uint8_t> buffer(13, 0xEE);
  offset = 2;
  devInfoSerializeAll(buffer.data(), 13, offset);  // nothing fits from 2 on
  EXPECT_EQ(offset, 22u);
  EXPECT_EQ(buffer, std::vector<uint8_t>(13, 0xEE));
  offset = 0;
  std::vector<uint8_t> full(20);
  devInfoSerializeAll(full.data(), 20, offset);
  EXPECT_EQ(full, concat({record(1, u32s({1, 2})), record(2, {'x'})}));
  EXPECT_EQ(devInfoLatestChangeTick(), 1u);  // serialising clears nothing
}

TEST_F(DevInfoTest, PostingFromAnotherThreadOrDirectly) {
  // No engine thread registered: set at once, report scheduled.
  EXPECT_TRUE(devInfoPostAttribute(50, "ab", 2));
  EXPECT_FALSE(devInfoPostAttribute(50, "ab", 2));
  EXPECT_EQ(session_.reportsScheduled.load(), 2);
  EXPECT_TRUE(devInfoSetStringAttribute(51, u"ab"));
  EXPECT_EQ(devInfoFindAttribute(51)->length, 8);  // 6 bytes with the terminator, padded
  EXPECT_TRUE(devInfoSetStringAttribute(52, u""));
  EXPECT_EQ(devInfoFindAttribute(52)->length, 4);
  EXPECT_TRUE(devInfoSetStringAttribute(53, nullptr));
  EXPECT_EQ(devInfoFindAttribute(53)->length, 0);

  // A registered engine thread that refuses: false, nothing set, nothing kept.
  FakeSessionCore refusing(FakeSessionCore::Rpc::Refuse);
  refusing.setRegistered(true);
  EXPECT_FALSE(devInfoPostAttribute(54, "ab", 2));
  EXPECT_EQ(devInfoFindAttribute(54), nullptr);
  EXPECT_EQ(refusing.refused.load(), 1);
}

TEST_F(DevInfoTest, PostingThroughTheEngineThreadRunsTheRequestThere) {
  FakeSessionCore inline_(FakeSessionCore::Rpc::Inline);
  inline_.setRegistered(true);
  EXPECT_TRUE(devInfoPostAttribute(60, "abcdef", 6));
  EXPECT_EQ(inline_.ran.load(), 1);
  EXPECT_EQ(inline_.reportsScheduled.load(), 1);
  EXPECT_FALSE(devInfoPostAttribute(60, "abcdef", 6));
  EXPECT_EQ(devInfoFindAttribute(60)->length, 8);
}

// --- record writers -------------------------------------------------------------------------

TEST(DevInfoWritersTest, WriteWhereTheyFitAndAlwaysAdvance) {
  std::vector<uint8_t> buffer(64, 0xEE);
  uint32_t offset = 0;
  EXPECT_EQ(tlvWriteEmpty(buffer.data(), 64, offset, 13), kStatusSuccess);
  EXPECT_EQ(tlvWriteU32(buffer.data(), 64, offset, 0x8001, 0x01020304), kStatusSuccess);
  EXPECT_EQ(tlvWriteWideString(buffer.data(), 64, offset, 9, u"hi"), kStatusSuccess);
  EXPECT_EQ(tlvWriteWideString(buffer.data(), 64, offset, 9, u""), kStatusSuccess);
  EXPECT_EQ(tlvWriteBytes(buffer.data(), 64, offset, 10, "\x01\x02\x03\x04\x05", 5), kStatusSuccess);
  EXPECT_EQ(offset, 4u + 8 + 12 + 8 + 12);
  const std::vector<uint8_t> expected = concat({record(13, {}), record(0x8001, {4, 3, 2, 1}), record(9, utf16le("hi")),
                                                record(9, {0, 0}), record(10, {1, 2, 3, 4, 5})});
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + offset), expected);
  EXPECT_EQ(buffer[offset], 0xEE);

  // Not fitting: nothing written, the offset still moves.
  uint32_t at = 60;
  EXPECT_EQ(tlvWriteU32(buffer.data(), 64, at, 1, 7), kStatusMoreData);
  EXPECT_EQ(at, 68u);
  EXPECT_EQ(buffer[60], 0xEE);
  at = 70;  // already past the end
  EXPECT_EQ(tlvWriteEmpty(buffer.data(), 64, at, 1), kStatusMoreData);
  EXPECT_EQ(at, 74u);
  at = 0;
  EXPECT_EQ(tlvWriteWideString(nullptr, 0, at, 1, u"ab"), kStatusMoreData);
  EXPECT_EQ(at, 12u);
}

// --- inventory ---------------------------------------------------------------------------

TEST_F(DevInfoTest, InventoryRequestsAndTheirSequence) {
  krv::testing::EventCapture events;
  policy_.setFileNames({u"Mail"});
  policy_.updateState = kPolicyUpdateApplied;
  inventory();
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(ids(records(sent[0].data(), sent[0].size())),
            (std::vector<uint16_t>{0x8001, 12, 13, 256, 2049, 512, 513, 25}));
  EXPECT_EQ(records(sent[0].data(), sent[0].size())[0].second, u32s({1}));
  std::vector<uint8_t> mail = utf16le("Mail");
  mail.resize(12);
  EXPECT_EQ(records(sent[0].data(), sent[0].size())[6].second, mail);
  EXPECT_TRUE(events.reported(EV_ZAN_DC_POLL_DEVCAPS, 0u, 1u));
  EXPECT_TRUE(events.reported(EV_ZAN_POLL_DEVCAPS, 1u));
  EXPECT_TRUE(events.reported(EV_ZAN_POLL_DEVCAPS_COMPLETE, 1u));
  EXPECT_EQ(events.count(EV_ZAN_SET_NAC_LEVEL), 2u);  // class 256, then the applied sequence
  EXPECT_EQ(devInfoState().policyAppliedInventorySequence, 1u);
  const auto evaluations = policy_.evaluations();
  EXPECT_NE(std::count(evaluations.begin(), evaluations.end(), std::make_pair(0x400u, 0u)), 0);

  // Later requests have no class 12; the applied sequence stays the first.
  session_.nacVerbosePolling = false;
  inventory();
  sent = requests();
  EXPECT_EQ(ids(records(sent[1].data(), sent[1].size())), (std::vector<uint16_t>{0x8001, 13, 512, 513}));
  EXPECT_EQ(devInfoState().policyAppliedInventorySequence, 1u);

  // Triggers of the policy engine bring the optional classes back; so does
  // DoWMI with verbose polling, but not DoWMI alone.
  ASSERT_EQ(krv::configSetDword(0, "DoWMI", nullptr, krv::ConfigScope::ProfileSettings), kStatusSuccess);
  policy_.registeredTriggers = 0x10 | 0x80 | 0x1000;
  inventory();
  sent = requests();
  EXPECT_EQ(ids(records(sent[2].data(), sent[2].size())), (std::vector<uint16_t>{0x8001, 13, 256, 2049, 512, 513, 25}));
  policy_.registeredTriggers = 0;
  session_.nacVerbosePolling = true;
  inventory();
  sent = requests();
  EXPECT_EQ(ids(records(sent[3].data(), sent[3].size())), (std::vector<uint16_t>{0x8001, 13, 256, 512, 513, 25}));

  // A newer inventory than the one asked for was sent: nothing.
  EXPECT_EQ(devInfoState().inventorySequence, 5u);
  devInfoSendInventory(4);
  EXPECT_EQ(requests().size(), 4u);
  devInfoSendInventory(5);
  EXPECT_EQ(requests().size(), 5u);
}

TEST_F(DevInfoTest, SequenceWrapsToOne) {
  devInfoState().inventorySequence = 0xFFFFFFFF;
  inventory();
  EXPECT_EQ(devInfoState().inventorySequence, 1u);
  devInfoState().inventorySequence = 0;
  inventory();
  EXPECT_EQ(devInfoState().inventorySequence, 1u);
  const auto sent = requests();
  EXPECT_EQ(records(sent[0].data(), sent[0].size())[0].second, u32s({0xFFFFFFFF}));
  EXPECT_EQ(records(sent[1].data(), sent[1].size())[0].second, u32s({0}));
}

TEST_F(DevInfoTest, LargeRequestsGrowTheirBlock) {
  std::vector<std::u16string> names;
  for (int i = 0; i < 100; ++i) {
    names.push_back(u"Application number " + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)));
  }
  policy_.setFileNames(names);
  inventory();
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_GT(sent[0].size(), 1000u);
  const auto list = records(sent[0].data(), sent[0].size());
  EXPECT_EQ(list.size(), 7u + 100);
  EXPECT_EQ(list.back().first, 25);
}

TEST_F(DevInfoTest, CollectionAnswersEachClass) {
  struct Case {
    const char* what;
    std::vector<uint8_t> request;
    std::vector<uint16_t> answer;
  };
  const std::vector<uint8_t> sequence = record(0x8001, u32s({9}));
  const Case cases[] = {
      {"system classes", concat({record(1, {}), record(22, {})}), {1, 5, 1, 5}},
      {"power classes", concat({record(13, {}), record(4, {})}), {3, 4, 3, 4}},
      {"sequence copied, other classes ignored", concat({sequence, record(7, {1, 2}), record(256, {})}), {0x8001}},
      {"a short request", {1, 0, 0}, {}},
      {"a record running past the end stops the walk", concat({record(12, {}), {0x01, 0x80, 0x08, 0x00, 9}}), {1, 5}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(devInfoCollectInventory(c.request.data(), static_cast<uint32_t>(c.request.size())), kStatusSuccess);
    const auto queued = session_.queuedData();
    ASSERT_EQ(queued.size(), 1u) << c.what;
    EXPECT_EQ(ids(records(queued[0].data(), queued[0].size())), c.answer) << c.what;
    session_.pump();
  }
  EXPECT_EQ(session_.queuedData().size(), 0u);

  // More than the response can hold: it ends with the last pair that fit.
  std::vector<uint8_t> many;
  for (int i = 0; i < 2000; ++i) many.insert(many.end(), {12, 0, 0, 0});
  ASSERT_EQ(devInfoCollectInventory(many.data(), static_cast<uint32_t>(many.size())), kStatusSuccess);
  const auto full = session_.queuedData();
  ASSERT_EQ(full.size(), 1u);
  EXPECT_LE(full[0].size(), 32000u);
  EXPECT_GT(full[0].size(), 32000u - 120);
  size_t total = 0;
  for (const auto& r : records(full[0].data(), full[0].size())) total += 4 + r.second.size();
  EXPECT_EQ(total, full[0].size());  // whole records only
  session_.pump();

  // What the response carries, applied on the engine thread.
  const std::vector<uint8_t> request = concat({sequence, record(12, {}), record(13, {})});
  system_.info->power.reset();  // no battery
  devInfoReset();
  ASSERT_EQ(devInfoCollectInventory(request.data(), static_cast<uint32_t>(request.size())), kStatusSuccess);
  ASSERT_EQ(session_.queued(), 1u);
  const auto queued = session_.queuedData();
  EXPECT_EQ(ids(records(queued[0].data(), queued[0].size())), (std::vector<uint16_t>{0x8001, 1, 5}));
  session_.pump();
  EXPECT_EQ(listIds(), (std::vector<uint16_t>{1, 5}));
  EXPECT_TRUE(devInfoState().systemInfoReceived);
  EXPECT_EQ(devInfoFindAttribute(0x8001), nullptr);  // never stored
}

TEST_F(DevInfoTest, FailedSystemQueriesWriteNothing) {
  uint8_t buffer[600];
  uint32_t offset = 0;
  EXPECT_EQ(devInfoWriteSystemRecord(buffer, sizeof buffer, offset), kStatusSuccess);
  EXPECT_EQ(offset, 28u + 4 + 84);
  system_.info->cpu.reset();
  offset = 0;
  EXPECT_EQ(devInfoWriteSystemRecord(buffer, sizeof buffer, offset), kStatusFail);
  EXPECT_EQ(offset, 0u);
  system_.info->cpu = krv::platform::kCpuTypeX86_64;
  system_.info->productId = std::string(60, 'M');
  system_.info->sysctl["machdep.cpu.brand_string"] = std::string(200, 'C');  // more than 255 ASCII bytes
  EXPECT_EQ(devInfoWriteSystemRecord(buffer, sizeof buffer, offset), kStatusFail);
  EXPECT_EQ(offset, 0u);
  system_.info->sysctl["machdep.cpu.brand_string"] = "Intel";
  offset = 0;
  EXPECT_EQ(devInfoWriteSystemRecord(buffer, 20, offset), kStatusMoreData);  // attribute 1 does not fit
  EXPECT_GT(offset, 20u);

  offset = 0;
  EXPECT_EQ(devInfoWritePowerRecords(buffer, sizeof buffer, offset), kStatusSuccess);
  EXPECT_EQ(offset, 8u + 24);
  offset = 0;
  EXPECT_EQ(devInfoWritePowerRecords(buffer, 20, offset), kStatusMoreData);
  system_.info->power.reset();
  offset = 0;
  EXPECT_EQ(devInfoWritePowerRecords(buffer, sizeof buffer, offset), kStatusFail);
  EXPECT_EQ(offset, 0u);
}

TEST_F(DevInfoTest, PowerRecordValues) {
  using D = krv::platform::PlistValue::Dictionary;
  struct Case {
    const char* what;
    D description;
    std::vector<uint8_t> power;
  };
  const Case cases[] = {
      {"charging on AC, full",
       D{{krv::platform::kPowerSourceCurrentCapacity, 95}, {krv::platform::kPowerSourceMaxCapacity, 100},
         {krv::platform::kPowerSourceIsCharging, true}, {krv::platform::kPowerSourceState, "AC Power"}},
       u32s({2, 8 | 1, 95, 0xFFFFFFFF, 0xFFFFFFFF})},
      {"critical on battery",
       D{{krv::platform::kPowerSourceCurrentCapacity, 5}, {krv::platform::kPowerSourceMaxCapacity, 100},
         {krv::platform::kPowerSourceIsCharging, false}, {krv::platform::kPowerSourceTimeToEmpty, 7},
         {krv::platform::kPowerSourceState, "Battery Power"}},
       u32s({1, 2 | 4, 5, 420, 0xFFFFFFFF})},
      {"unknown state",
       D{{krv::platform::kPowerSourceCurrentCapacity, 50}, {krv::platform::kPowerSourceMaxCapacity, 100},
         {krv::platform::kPowerSourceIsCharging, true}, {krv::platform::kPowerSourceState, "UPS"}},
       u32s({0, 8, 50, 0xFFFFFFFF, 0xFFFFFFFF})},
  };
  for (const Case& c : cases) {
    system_.info->power = c.description;
    uint8_t buffer[64];
    uint32_t offset = 0;
    ASSERT_EQ(devInfoWritePowerRecords(buffer, sizeof buffer, offset), kStatusSuccess) << c.what;
    const auto list = records(buffer, offset);
    ASSERT_EQ(ids(list), (std::vector<uint16_t>{3, 4})) << c.what;
    EXPECT_EQ(list[1].second, c.power) << c.what;
  }
}

TEST_F(DevInfoTest, AppliedResponses) {
  krv::testing::EventCapture events;
  auto post = [&](const std::vector<uint8_t>& response) {
    devInfoPostInventoryResponse(response.data(), static_cast<uint32_t>(response.size()));
    session_.pump();
  };
  const std::vector<uint8_t> power = record(4, u32s({1, 0, 80, 5400, 0xFFFFFFFF}));
  // No system record yet: stored, but no completion.
  post(concat({record(0x8001, u32s({3})), power, record(0x300, {1, 2, 3, 4})}));
  EXPECT_EQ(listIds(), (std::vector<uint16_t>{4}));  // other groups skipped
  EXPECT_FALSE(devInfoState().systemInfoReceived);
  EXPECT_EQ(session_.registrationResumes.load(), 0);
  EXPECT_EQ(session_.reportsScheduled.load(), 1);
  EXPECT_TRUE(events.reported(EV_ZAN_POLL_DEVCAPS_COMPLETE, 3u));
  auto evaluations = policy_.evaluations();
  EXPECT_NE(std::count(evaluations.begin(), evaluations.end(), std::make_pair(0x4000u, 0u)), 0);

  // The same power again does not schedule; a record that does not fit ends the walk.
  const size_t scheduled = evaluations.size();
  std::vector<uint8_t> cut = concat({record(1, u32s({259, 14, 5, 1, 12, 0})), power, record(9, {1, 2, 3, 4})});
  cut.resize(cut.size() - 1);
  post(cut);
  EXPECT_EQ(policy_.evaluations().size(), scheduled);
  EXPECT_EQ(listIds(), (std::vector<uint16_t>{4, 1}));
  EXPECT_TRUE(devInfoState().systemInfoReceived);
  EXPECT_EQ(session_.registrationResumes.load(), 1);
  EXPECT_EQ(policy_.triggerUpdates.load(), 1);  // completion with sequence 0
  post({});
  EXPECT_EQ(session_.reportsScheduled.load(), 3);
}

TEST_F(DevInfoTest, InventoryCompletion) {
  struct Case {
    const char* what;
    uint32_t awaited;
    uint32_t applied;
    bool latch;
    uint32_t sequence;
    bool connectionState;
    bool evaluated;
  };
  const Case cases[] = {
      {"awaited reached, applied reached", 5, 4, true, 5, true, true},
      {"awaited reached, applied not", 5, 6, true, 5, false, true},
      {"awaited not reached, latch set", 7, 4, true, 5, false, false},
      {"awaited not reached, latch clear", 7, 4, false, 5, false, true},
      {"not waiting, applied reached, latch set", 0, 4, true, 5, true, false},
      {"not waiting, nothing applied", 0, 0, false, 5, false, true},
  };
  for (const Case& c : cases) {
    FakeSessionCore session(FakeSessionCore::Rpc::Queue);
    krv::testing::FakePolicyEngine policy;
    session.awaitedInventory = c.awaited;
    devInfoState().policyAppliedInventorySequence = c.applied;
    devInfoState().inventoryEvaluatedLatch = c.latch;
    krv::testing::EventCapture events;
    devInfoInventoryComplete(c.sequence);
    EXPECT_TRUE(events.reported(EV_ZAN_DEVCAPS_VALID, c.sequence, 0u, c.applied, c.applied != 0 && c.sequence >= c.applied))
        << c.what;
    const bool reachedAwaited = c.awaited != 0 && c.sequence >= c.awaited;
    EXPECT_EQ(events.count(EV_ZAN_DEVCAPS_REFRESH), reachedAwaited ? 1u : 0u) << c.what;
    EXPECT_EQ(session.awaitedCleared.load(), reachedAwaited ? 1 : 0) << c.what;
    EXPECT_EQ(policy.connectionStates(), c.connectionState ? std::vector<uint32_t>{1} : std::vector<uint32_t>{})
        << c.what;
    EXPECT_EQ(policy.triggerUpdates.load(), c.evaluated ? 1 : 0) << c.what;
    EXPECT_EQ(session.sessionsExamined.load(), c.evaluated ? 1 : 0) << c.what;
    EXPECT_EQ(devInfoState().inventoryEvaluatedLatch, c.evaluated || c.latch) << c.what;
  }

  // A change found by either question lets the session core recompute its state.
  for (int which = 0; which < 3; ++which) {
    FakeSessionCore session(FakeSessionCore::Rpc::Queue);
    krv::testing::FakePolicyEngine policy;
    devInfoState().inventoryEvaluatedLatch = false;
    policy.triggersChange = which == 1;
    session.sessionsChanged = which == 2;
    devInfoInventoryComplete(1);
    EXPECT_EQ(session.stateRecomputes.load(), which == 0 ? 0 : 1) << which;
  }
}

TEST_F(DevInfoTest, WithoutASessionCoreOrPolicyEngine) {
  setSessionCoreServices(nullptr);
  setPolicyEngineServices(nullptr);
  // No engine thread: attributes are set at once.
  EXPECT_TRUE(devInfoPostAttribute(70, "x", 1));
  EXPECT_NE(devInfoFindAttribute(70), nullptr);
  // No identifier loaded: nothing is ever reported.
  EXPECT_EQ(devInfoBuildAttributes(nullptr, false, 0), 0u);
  EXPECT_EQ(devInfoFindAttribute(kDevInfoDeviceIdDigest), nullptr);
  // The inventory request reaches nobody; a response that cannot be queued is freed.
  devInfoSendInventory(0);
  EXPECT_TRUE(devInfoState().systemInfoRequested);
  EXPECT_FALSE(devInfoState().systemInfoReceived);
  const std::vector<uint8_t> request = record(12, {});
  EXPECT_EQ(devInfoCollectInventory(request.data(), static_cast<uint32_t>(request.size())), kStatusSuccess);
  EXPECT_FALSE(devInfoState().systemInfoReceived);
}

// --- odds and ends -----------------------------------------------------------------------

TEST_F(DevInfoTest, OsVersionRecordIsCached) {
  DevInfoOsVersion v;
  ASSERT_TRUE(devInfoGetOsVersion(&v));
  EXPECT_EQ(v.kind, 1u);
  EXPECT_EQ(v.platform, 259u);
  EXPECT_EQ(v.major, 14u);
  EXPECT_EQ(v.minor, 5u);
  EXPECT_EQ(v.build, 0x23F79u);
  EXPECT_EQ(v.zero, 0u);
  system_.info->version = krv::platform::OsVersion{15, 0, 0};
  ASSERT_TRUE(devInfoGetOsVersion(&v));
  EXPECT_EQ(v.major, 14u);  // asked once

  osVersionCacheReset();
  system_.info->build.reset();
  std::memset(&v, 0xFF, sizeof v);
  EXPECT_FALSE(devInfoGetOsVersion(&v));
  EXPECT_EQ(v.kind, 1u);
  EXPECT_EQ(v.platform, 0u);
  EXPECT_EQ(v.major, 0u);
  system_.info->build = "24A335";
  ASSERT_TRUE(devInfoGetOsVersion(&v));  // a failure is asked again
  EXPECT_EQ(v.major, 15u);
}

TEST(DevInfoNamesTest, PlatformsAndMediaTypes) {
  const std::pair<uint32_t, const char*> platforms[] = {
      {0, "Unknown"}, {2, "Windows"},   {3, "Windows Mobile"}, {256, "Android"}, {257, "Universal"},
      {258, "iOS"},   {259, "macOS"},   {260, "Linux"},        {1, "Undefined"}, {261, "Undefined"}};
  for (const auto& [code, name] : platforms) EXPECT_STREQ(devInfoPlatformName(code), name) << code;
  EXPECT_EQ(interfaceMediaType(0), kMediaTypeWired);
  EXPECT_EQ(interfaceMediaType(0x20), kMediaTypeWifi);
  EXPECT_EQ(interfaceMediaType(0x10), kMediaTypeCellular);
  EXPECT_EQ(interfaceMediaType(0x30), kMediaTypeCellular);
}

TEST(DevInfoEventsTest, TableIsWellFormedAndInTheCatalogue) {
  EXPECT_TRUE(krv::testing::eventTableWellFormed(kDevInfoEvents));
  EXPECT_TRUE(krv::testing::eventTableInCatalogue(kDevInfoEvents));
}

}  // namespace
