#include "policy/store/connector_group_index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/devinfo/device_attributes.h"
#include "policy/store/policy_store.h"
#include "policy/store/policy_store_events.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_diags_notifications.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/policy_image_builder.h"

namespace {

using krv::testing::EventCapture;
using namespace krv::policy;

Guid guidOf(uint8_t first, uint8_t last = 0) {
  Guid g{};
  g.bytes[0] = first;
  g.bytes[15] = last;
  return g;
}

struct Record {
  uint16_t index;
  Guid id;
};

// An RPC message 90: header, then a TLV list with field 1 holding the records
// (`extra` bytes appended to the field), optionally behind another field.
std::vector<uint8_t> message90(const std::vector<Record>& records, int extra = 0, bool leadingField = false) {
  std::vector<uint8_t> value;
  for (const Record& r : records) {
    value.push_back(static_cast<uint8_t>(r.index));
    value.push_back(static_cast<uint8_t>(r.index >> 8));
    value.insert(value.end(), r.id.bytes, r.id.bytes + 16);
  }
  if (extra < 0) value.resize(value.size() + extra);
  value.insert(value.end(), extra > 0 ? extra : 0, 0xAB);
  std::vector<uint8_t> payload;
  if (leadingField) payload.insert(payload.end(), {7, 0, 2, 0, 0xEE, 0xEE});
  payload.insert(payload.end(), {1, 0, static_cast<uint8_t>(value.size()), static_cast<uint8_t>(value.size() >> 8)});
  payload.insert(payload.end(), value.begin(), value.end());
  std::vector<uint8_t> message = {
      90, 0, 0, 0, 1, 0, static_cast<uint8_t>(payload.size()), static_cast<uint8_t>(payload.size() >> 8)};
  message.insert(message.end(), payload.begin(), payload.end());
  return message;
}

class ConnectorGroupIndexTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_TRUE(connectorGroupIndexStart());
    ASSERT_TRUE(policyStoreStart());
    index_ = connectorGroupIndex();
  }
  void TearDown() override {
    session_.pump();
    connectorGroupIndexStop();
    policyStoreStop();
    devInfoListFree();
    EngineTest::TearDown();
  }
  uint16_t lookup(const Guid& id, Status expected = kStatusSuccess) {
    uint16_t index = 0xFFFF;
    EXPECT_EQ(index_->lookup(id, &index, false), expected);
    return index;
  }
  void update(const std::vector<uint8_t>& message) {
    EXPECT_EQ(index_->update(message.data(), static_cast<uint32_t>(message.size())), kStatusSuccess);
  }

  EventCapture events_;
  krv::testing::FakeSessionCore session_;
  krv::testing::FakeDiagsNotifications diags_;
  ConnectorGroupIndex* index_ = nullptr;
};

TEST_F(ConnectorGroupIndexTest, DefaultAndZeroGroupsAlwaysHaveIndexZero) {
  EXPECT_EQ(lookup(Guid{}), 0);
  EXPECT_EQ(lookup(kFirstHopConnectorGroupId), 0);
  update(message90({{9, kFirstHopConnectorGroupId}}));  // a stored entry is never consulted for it
  EXPECT_EQ(lookup(kFirstHopConnectorGroupId), 0);
  EXPECT_EQ(lookup(guidOf(0x42), kStatusNotFound), 0);
}

TEST_F(ConnectorGroupIndexTest, UpdatesReplaceTheContent) {
  update(message90({{3, guidOf(1)}, {4, guidOf(2)}}));  // field 1 of 36 bytes: two groups
  EXPECT_EQ(index_->entryCount(), 2u);
  EXPECT_EQ(lookup(guidOf(1)), 3);
  EXPECT_EQ(lookup(guidOf(2)), 4);
  char text[37];
  EXPECT_TRUE(events_.reported(EV_CLIENT_SET_GROUP_MAP_ENTRY, 3u, guidToString(guidOf(1), text, sizeof text)))
      << events_.dump();

  // 35 bytes, a malformed list, a missing or empty field, a payload longer
  // than the message: nothing changes.
  const std::vector<std::vector<uint8_t>> ignored = {
      message90({{7, guidOf(1)}, {8, guidOf(5)}}, -1),
      message90({{7, guidOf(1)}}, 1),
      message90({}),
      [] {
        std::vector<uint8_t> m = message90({{7, guidOf(1)}});
        m.resize(m.size() - 3);  // the header's length passes the end
        return m;
      }(),
      [] {
        std::vector<uint8_t> m = message90({{7, guidOf(1)}});
        m[8] = 2;  // no field 1
        return m;
      }(),
      [] {
        std::vector<uint8_t> m = message90({{7, guidOf(1)}});
        m.push_back(0x01);  // a cut field after it
        m[6] = static_cast<uint8_t>(m.size() - 8);
        return m;
      }(),
      std::vector<uint8_t>{90, 0, 0},
  };
  for (const auto& m : ignored) update(m);
  EXPECT_EQ(lookup(guidOf(1)), 3);
  EXPECT_EQ(lookup(guidOf(2)), 4);
  EXPECT_EQ(index_->entryCount(), 2u);
  EXPECT_EQ(index_->update(nullptr, 100), kStatusSuccess);

  // A group missing from the next message is gone; one present keeps its entry with the new index.
  update(message90({{6, guidOf(2)}, {0, guidOf(9)}}, 0, true));
  EXPECT_EQ(lookup(guidOf(1), kStatusNotFound), 0);
  EXPECT_EQ(lookup(guidOf(2)), 6);
  EXPECT_EQ(lookup(guidOf(9)), 0);
  EXPECT_EQ(events_.count(EV_CLIENT_SET_GROUP_MAP_ENTRY), 3u);  // not for index 0
  index_->clear();
  EXPECT_EQ(index_->entryCount(), 0u);
  EXPECT_EQ(lookup(guidOf(2), kStatusNotFound), 0);
}

TEST_F(ConnectorGroupIndexTest, OneBucketKeepsItsEntriesInDescendingOrder) {
  // Ids of one bucket, inserted in mixed order.
  std::vector<Guid> same;
  const uint32_t bucket = ConnectorGroupIndex::bucketOf(guidOf(1));
  for (int first = 0; same.size() < 5 && first < 256; ++first) {
    for (int last = 0; same.size() < 5 && last < 256; ++last) {
      const Guid g = guidOf(static_cast<uint8_t>(first), static_cast<uint8_t>(last));
      if (!g.isNull() && ConnectorGroupIndex::bucketOf(g) == bucket) same.push_back(g);
    }
  }
  ASSERT_EQ(same.size(), 5u);
  update(message90({{1, same[2]}, {2, same[0]}, {3, same[3]}, {4, same[1]}}));
  EXPECT_EQ(lookup(same[0]), 2);
  EXPECT_EQ(lookup(same[1]), 4);
  EXPECT_EQ(lookup(same[2]), 1);
  EXPECT_EQ(lookup(same[3]), 3);
  EXPECT_EQ(lookup(same[4], kStatusNotFound), 0);  // the walk stops at a smaller id
}

TEST_F(ConnectorGroupIndexTest, BucketHash) {
  // h = 37; h = ((h ^ byte) * 0x100000001b3) mod 256 for each byte; bucket = h mod 128.
  const auto reference = [](const Guid& g) {
    unsigned h = 37;
    for (uint8_t b : g.bytes) h = ((h ^ b) * 0xb3u) & 0xFF;  // only the low byte of the prime matters mod 256
    return h % 128;
  };
  for (int i = 0; i < 256; ++i) {
    const Guid g = guidOf(static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i));
    EXPECT_EQ(ConnectorGroupIndex::bucketOf(g), reference(g));
  }
}

TEST_F(ConnectorGroupIndexTest, TheMissEventNeedsTheLogFlagAndARunningSession) {
  uint16_t index = 7;
  EXPECT_EQ(index_->lookup(guidOf(5), &index, true), kStatusNotFound);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(events_.count(EV_GEN_THREE), 0u);  // the session core has not started
  session_.initialised = true;
  index_->lookup(guidOf(5), &index, false);
  EXPECT_EQ(events_.count(EV_GEN_THREE), 0u);
  index_->lookup(guidOf(5), &index, true);
  const Guid g = guidOf(5);
  EXPECT_TRUE(events_.reported(EV_GEN_THREE, "getConnectorGroupIndex not found for group",
                               std::vector<uint8_t>(g.bytes, g.bytes + 16)))
      << events_.dump();
}

TEST_F(ConnectorGroupIndexTest, UpdatesReportThePushedPoliciesAgain) {
  const std::vector<uint8_t> pushed = krv::testing::PolicyImageBuilder(u"pushed").build();
  const std::vector<uint8_t> nac = krv::testing::PolicyImageBuilder(u"nac").classFlag(1).build();
  const std::vector<uint8_t> builtin = krv::testing::PolicyImageBuilder(u"b", kPolicyTypeBuiltin).build();
  PolicyBlob* image = policyStore()->load(pushed.data(), pushed.size(), 0);
  policyStore()->load(nac.data(), nac.size(), 0);
  policyStore()->load(builtin.data(), builtin.size(), kPolicyLoadNoEvaluation);
  const size_t before = diags_.connectorGroupReports().size();
  update(message90({{3, guidOf(1)}}));
  const auto reports = diags_.connectorGroupReports();
  ASSERT_EQ(reports.size(), before + 1);
  EXPECT_EQ(reports.back(), image);
  update(message90({}, 1));  // also after a message that changes nothing
  EXPECT_EQ(diags_.connectorGroupReports().size(), before + 2);
}

}  // namespace

namespace {

TEST(PolicyStoreEventsTest, EventTable) {
  EXPECT_TRUE(krv::testing::eventTableWellFormed(krv::policy::kPolicyStoreEvents));
  EXPECT_TRUE(krv::testing::eventTableInCatalogue(krv::policy::kPolicyStoreEvents));
}

}  // namespace
