// Tunnel-protocol settings applied to a connection and to the defaults
// record, persisted to and loaded from the configuration store.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_engine.h"
#include "transport/engine/hvx_engine_events.h"
#include "transport/engine/hvx_reliability.h"
#include "transport/engine/hvx_settings.h"
#include "transport/frame/hvx_extensions.h"
#include "core/heap.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/event_capture.h"
#include "config/config_store.h"

namespace hvx_settings_test {

using namespace krv::hvx;

// A settings record as the server, the peer or the store hands it over.
class SettingsRecord {
 public:
  SettingsRecord& number(uint32_t id, uint32_t value) {
    const uint32_t be = htonl(value);
    return bytes(id, &be, 4);
  }
  SettingsRecord& text(uint32_t id, const std::string& s) { return bytes(id, s.data(), static_cast<uint32_t>(s.size())); }
  SettingsRecord& bytes(uint32_t id, const void* data, uint32_t length) {
    entries_.push_back({htonl(id), htonl(length)});
    values_.insert(values_.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
    return *this;
  }
  std::vector<uint8_t> build() const {
    std::vector<uint8_t> out(8 + entries_.size() * 8);
    const uint32_t head[2] = {static_cast<uint32_t>(values_.size()), static_cast<uint32_t>(entries_.size())};
    std::memcpy(out.data(), head, 8);
    std::memcpy(out.data() + 8, entries_.data(), entries_.size() * 8);
    out.insert(out.end(), values_.begin(), values_.end());
    return out;
  }

 private:
  struct Entry {
    uint32_t id, length;
  };
  std::vector<Entry> entries_;
  std::vector<uint8_t> values_;
};

class HvxSettingsTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    config_.profile->set("hvx-settings");
    newConnection();
  }
  void TearDown() override {
    freeConnection();
    EngineTest::TearDown();
  }
  void newConnection() {
    defaults_ = hvxInitialDefaults();
    c_ = static_cast<HvxConnection*>(heapAlloc(utilityHeap(), sizeof(HvxConnection), 0));
    als_ = static_cast<HvxAls*>(heapAlloc(utilityHeap(), sizeof(HvxAls), 0));
    als_->refCount = 1;
    c_->pLinkSelection = als_;
    hvxInitConnection(c_, 0x1234, nullptr, defaults_);
  }
  void freeConnection() {
    for (PacketQueue& q : c_->queues) pktQueueDeinit(&q);
    if (c_->pAddressList) heapFree(c_->pAddressList);
    heapFree(als_);
    heapFree(c_);
  }
  void apply(const SettingsRecord& r, bool persist = false, bool fromPeer = false) {
    const std::vector<uint8_t> bytes = r.build();
    const std::vector<uint8_t> before = bytes;
    EXPECT_EQ(hvxApplySettings(c_, &defaults_, bytes.data(), static_cast<uint32_t>(bytes.size()), persist, fromPeer,
                               false),
              kStatusSuccess);
    EXPECT_EQ(bytes, before) << "the caller's record is unchanged";
  }

  krv::testing::ConfigTestEnv config_;
  HvxDefaults defaults_{};
  HvxConnection* c_ = nullptr;
  HvxAls* als_ = nullptr;
};

TEST_F(HvxSettingsTest, TheTableHas74EntriesInIdOrder) {
  const HvxSettingsEntry* table = hvxSettingsTable();
  uint32_t clientAndProtocol = 0;
  for (uint32_t i = 0; i < kHvxSettingsTableSize; ++i) {
    if (i) {
      EXPECT_LT(table[i - 1].id, table[i].id);
    }
    if (table[i].categories & (kHvxSettingClientNumbers | kHvxSettingClientLists | kHvxSettingServerAddresses |
                               kHvxSettingProtocol)) {
      ++clientAndProtocol;
    }
  }
  EXPECT_EQ(clientAndProtocol, 50u) << "the query record that loading builds";
  EXPECT_STREQ(hvxFindSetting(0x1002)->name, "A_QOR_ZAN_Heartbeat_Timeout");
  EXPECT_EQ(hvxFindSetting(0x1006), nullptr);
}

TEST_F(HvxSettingsTest, OneRowPerActionKind) {
  krv::testing::EventCapture events;
  const uint32_t queueDepthBefore = c_->ulWindowSizeRx;
  apply(SettingsRecord()
            .number(0x1009, 77)            // ignored
            .number(0x603, 5)              // unknown (logged)
            .number(0x9999, 5)             // not in the table (logged)
            .number(0x1002, 20)            // field: heartbeat seconds
            .number(0x1023, 6)             // link layer: the zone
            .text(0x801, "<S ZN=1><IPL>192.0.2.4:5008;bogus;192.0.2.5</IPL></S>")  // server address list
            .text(0x1201, "<S><IPL>192.0.2.6</IPL></S>"));  // alternative servers: link selection's
  EXPECT_EQ(c_->ulWindowSizeRx, queueDepthBefore);
  EXPECT_EQ(events.count(EV_HVX_CONFIG_SETTING_UNKNOWN), 2u);
  EXPECT_TRUE(events.reported(EV_HVX_CONFIG_SETTING_UNKNOWN, uint32_t{0x603}));
  EXPECT_EQ(c_->ulHeartBeatTime, 20000u);
  EXPECT_EQ(c_->usPeerHeartBeatTime, 20);
  EXPECT_EQ(defaults_.HeartbeatTimeout, 20000u);
  EXPECT_EQ(defaults_.LBZone, 6u);
  ASSERT_NE(c_->pAddressList, nullptr);
  ASSERT_EQ(c_->pAddressList->count, 2u) << "the unreadable item is left out";
  EXPECT_EQ(ntohs(c_->pAddressList->entries[0].m_address.ipv4.port), 5008);
}

TEST_F(HvxSettingsTest, ValueRules) {
  struct Row {
    const char* what;
    uint32_t id;
    uint32_t value;
    std::function<void(const HvxConnection&, const HvxDefaults&)> check;
  };
  const Row rows[] = {
      {"MTU 256 is ignored", 0x1007, 256,
       [](const HvxConnection& c, const HvxDefaults& d) {
         EXPECT_EQ(c.usSettingMTU, 1472);
         EXPECT_EQ(d.MTU, 1472u);
       }},
      {"MTU 257 is taken", 0x1007, 257,
       [](const HvxConnection& c, const HvxDefaults& d) {
         EXPECT_EQ(c.usSettingMTU, 257);
         EXPECT_EQ(c.usPeerMTU, 257);
         EXPECT_EQ(c.usCurrentMTU, 257);
         EXPECT_EQ(d.MTU, 257u);
       }},
      {"echo expiry 100 becomes 250", 0x1020, 100,
       [](const HvxConnection& c, const HvxDefaults& d) {
         EXPECT_EQ(c.ulEchoExpiryTimeout, 250u);
         EXPECT_EQ(d.DefaultEchoExpiryTimeout, 250u);
       }},
      {"echo expiry 0 stays 0", 0x1020, 0,
       [](const HvxConnection& c, const HvxDefaults&) { EXPECT_EQ(c.ulEchoExpiryTimeout, 0u); }},
      {"receive window 12", 0x100a, 12, [](const HvxConnection& c, const HvxDefaults&) { EXPECT_EQ(c.ulAutoAck, 3u); }},
      {"receive window 100", 0x100a, 100,
       [](const HvxConnection& c, const HvxDefaults&) { EXPECT_EQ(c.ulAutoAck, 16u); }},
      {"receive window 8", 0x100a, 8, [](const HvxConnection& c, const HvxDefaults&) { EXPECT_EQ(c.ulAutoAck, 0u); }},
      {"minimum retransmission above the maximum", 0x100e, 20000,
       [](const HvxConnection& c, const HvxDefaults& d) {
         EXPECT_EQ(c.MinRetransmitTimeout, 16000u);
         EXPECT_EQ(d.RetransmitTimeMin, 16000u);
       }},
      {"retransmission total in minutes", 0x100f, 2,
       [](const HvxConnection& c, const HvxDefaults&) { EXPECT_EQ(c.ulMaxTotalRetxTimeout, 120000u); }},
      {"a zero delayed-ack time is ignored", 0x1000, 0,
       [](const HvxConnection& c, const HvxDefaults& d) {
         EXPECT_EQ(c.usNCDelayAckTime, 300);
         EXPECT_EQ(d.DelayAckTime, 300u);
       }},
  };
  for (const Row& row : rows) {
    freeConnection();
    newConnection();
    apply(SettingsRecord().number(row.id, row.value));
    SCOPED_TRACE(row.what);
    row.check(*c_, defaults_);
  }
}

TEST_F(HvxSettingsTest, APeerAtVersion25GetsWindowMultiplierOne) {
  c_->ulPeerBinaryHvxVersion = 0x20005;
  apply(SettingsRecord().number(0x102d, 4).number(0x1011, 32));
  EXPECT_EQ(c_->usWindowMultiplier, 1);
  EXPECT_EQ(c_->ulMaxScalableWindowTx, 32u);
  c_->ulPeerBinaryHvxVersion = 0x20006;
  apply(SettingsRecord().number(0x102d, 4));
  EXPECT_EQ(c_->usWindowMultiplier, 4);
  EXPECT_EQ(c_->ulMaxScalableWindowTx, 128u);
  EXPECT_EQ(hvxQueue(c_, kHvxFOUQ)->limit, 257u);
}

// A pushed window or multiplier is taken only as far as the 16-bit window
// fields and a scaled window of 2^30 go (the scaled receive window bounds
// the frames held out of order); the defaults record keeps the bound too.
// The settings request of each mask, compact or not: the byte counts as
// worked out from the slot counts (small 45 or 1, + 24; large 3 + 2), the
// slots in the table's order, and what loading answers in them.
TEST_F(HvxSettingsTest, SettingsRequestsHaveTheLayoutOfTheirMask) {
  struct Row {
    uint32_t mask;
    bool compact;
    uint32_t dataLength;  // allowance + 65,544
    uint32_t slots;
    uint32_t valueSpace;  // allowance + 65,536 - slots x slot size
  };
  const Row rows[] = {
      {11, true, 45 * 12 + 5 * 72 + 65544, 50, 45 * 12 + 5 * 72 + 65536 - 50 * 8},
      {11, false, 45 * 16 + 5 * 76 + 65544, 50, 45 * 16 + 5 * 76 + 65536 - 50 * 12},
      {15, true, 69 * 12 + 5 * 72 + 65544, 74, 69 * 12 + 5 * 72 + 65536 - 74 * 8},
      {15, false, 69 * 16 + 5 * 76 + 65544, 74, 69 * 16 + 5 * 76 + 65536 - 74 * 12},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("mask " + std::to_string(row.mask) + (row.compact ? " compact" : " full"));
    HvxSettingsRequest* r = hvxBuildSettingsRequest(row.mask, row.compact, 0x77);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->handle, 0x77u);
    EXPECT_EQ(r->head.completionContext, r) << "its own context";
    ASSERT_EQ(r->head.length, row.dataLength);
    uint32_t words[2];
    std::memcpy(words, r->head.data, 8);
    EXPECT_EQ(words[0], row.valueSpace);
    EXPECT_EQ(words[1], row.slots);
    const uint32_t slotSize = row.compact ? 8 : 12;
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < words[1]; ++i) {
      const uint8_t* slot = r->head.data + 8 + i * slotSize;
      ids.push_back(uint32_t{slot[0]} << 24 | uint32_t{slot[1]} << 16 | uint32_t{slot[2]} << 8 | slot[3]);
      const uint8_t* length = slot + slotSize - 4;
      EXPECT_EQ(length[0] | length[1] | length[2] | length[3], 0) << "no value yet";
      const HvxSettingsEntry* entry = hvxFindSetting(ids.back());
      ASSERT_NE(entry, nullptr);
      EXPECT_TRUE(entry->categories & (row.mask | 0x30)) << std::hex << ids.back();
      if (!row.compact) {
        EXPECT_EQ(slot[7], entry->categories);
      }
    }
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << "the table's order";
    EXPECT_EQ(ids.back(), 0x1400u) << "the protocol entry is always asked for";
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 0x600u), row.mask & 4 ? 1 : 0) << "server numbers with bit 4";
    heapFree(r);
  }
  // Loading answers in the slots and applies what the store holds.
  const uint8_t twenty[4] = {0, 0, 0, 20};
  ASSERT_EQ(hvxStoreSetting(nullptr, 0x1002, twenty, 4), kStatusSuccess);
  for (const bool compact : {true, false}) {
    SCOPED_TRACE(compact ? "compact" : "full");
    defaults_.HeartbeatTimeout = 0;
    HvxSettingsRequest* r = hvxBuildSettingsRequest(11, compact, 0);
    ASSERT_NE(r, nullptr);
    r->defaults = &defaults_;
    heapAddRef(r);  // kept past its completion to be read
    EXPECT_EQ(hvxLoadSettings(r, nullptr), kStatusSuccess);
    EXPECT_EQ(defaults_.HeartbeatTimeout, 20000u);
    uint32_t found = 0;
    std::memcpy(&found, r->head.data, 4);
    EXPECT_EQ(found, 4u) << "the bytes of values found";
    heapFree(r);
  }
}

TEST_F(HvxSettingsTest, WindowsStopAtTheWindowFieldAndTheScaledBound) {
  c_->ulPeerBinaryHvxVersion = 0x20006;
  apply(SettingsRecord().number(0x100a, 0x7fffffff).number(0x1011, 0x7fffffff));
  EXPECT_EQ(c_->ulWindowSizeRx, 65535u);
  EXPECT_EQ(c_->ulWindowSizeTx, 65535u);
  EXPECT_EQ(c_->ulMaxScalableWindowRx, 65535u);
  EXPECT_EQ(defaults_.ReceiveWindow, 65535u);
  EXPECT_EQ(defaults_.TransmitWindow, 65535u);
  apply(SettingsRecord().number(0x102d, 0xFFFF));
  EXPECT_EQ(c_->ulMaxScalableWindowRx, 1u << 30);
  EXPECT_EQ(c_->ulMaxScalableWindowTx, 1u << 30);
  EXPECT_EQ(hvxQueue(c_, kHvxSECR)->limit, 2u << 30);
  // A connection made from such defaults starts within the bounds as well.
  defaults_.ReceiveWindow = 0x7fffffff;
  defaults_.WindowMultiplier = 0xFFFF;
  freeConnection();
  c_ = static_cast<HvxConnection*>(heapAlloc(utilityHeap(), sizeof(HvxConnection), 0));
  als_ = static_cast<HvxAls*>(heapAlloc(utilityHeap(), sizeof(HvxAls), 0));
  als_->refCount = 1;
  c_->pLinkSelection = als_;
  hvxInitConnection(c_, 0x1234, nullptr, defaults_);
  EXPECT_EQ(c_->ulWindowSizeRx, 65535u);
  EXPECT_EQ(c_->ulMaxScalableWindowRx, 1u << 30);
}

// The largest multiplier the setting takes (0xFFFF) over the base window of
// 64 frames both ways: the scalable windows, the queues that hold frames
// out of order and unacknowledged, and the congestion window (the send
// room) grow with it; the selective-acknowledgement bitmap keeps the base
// window's size, as the frame's format fixes it.
TEST_F(HvxSettingsTest, TheLargestMultiplierScalesTheWindowsQueuesAndSendRoomFromTheBaseWindow) {
  c_->ulPeerBinaryHvxVersion = 0x30002;
  ASSERT_EQ(c_->ulWindowSizeTx, 64u);
  ASSERT_EQ(c_->ulWindowSizeRx, 64u);
  apply(SettingsRecord().number(0x102d, 0xFFFF));
  constexpr uint32_t kScaled = 64u * 0xFFFF;
  EXPECT_EQ(c_->usWindowMultiplier, 0xFFFF);
  EXPECT_EQ(c_->ulMaxScalableWindowTx, kScaled);
  EXPECT_EQ(c_->ulMaxScalableWindowRx, kScaled);
  EXPECT_EQ(c_->ulCurrentWindowTx, 64u) << "the congestion window starts at the base";
  for (const HvxQueueIndex q : {kHvxFRCQ, kHvxOUTQ, kHvxFRGQ, kHvxSECR}) EXPECT_EQ(hvxQueue(c_, q)->limit, 2 * kScaled) << q;
  for (const HvxQueueIndex q : {kHvxFOUQ, kHvxSECT}) EXPECT_EQ(hvxQueue(c_, q)->limit, 2 * kScaled + 1) << q;
  EXPECT_EQ(hvxSackBitmapBytes(c_->ulWindowSizeRx), 8u);

  // Slow start from the base: one frame of room per frame released, past
  // 64 and up to the scaled window, never beyond it.
  c_->ulWindowAtLastLoss = kScaled;
  uint32_t sequence = 1000;
  hvxGrowWindow(c_, sequence += 1000, 1000, 100);
  EXPECT_EQ(c_->ulCurrentWindowTx, 1064u);
  hvxGrowWindow(c_, sequence += 0x7FFFFFF, 0x7FFFFFF, 200);
  EXPECT_EQ(c_->ulCurrentWindowTx, kScaled);
  hvxGrowWindow(c_, sequence += 1000, 1000, 300);
  EXPECT_EQ(c_->ulCurrentWindowTx, kScaled);
}

TEST_F(HvxSettingsTest, WindowsArriveTooLateOncePastState3) {
  c_->usNCState = kHvxStateEstablished;
  apply(SettingsRecord().number(0x1011, 32).number(0x100a, 32));
  EXPECT_EQ(c_->ulWindowSizeTx, 64u);
  EXPECT_EQ(c_->ulWindowSizeRx, 64u);
  EXPECT_EQ(defaults_.TransmitWindow, 32u) << "the defaults still take them";
}

TEST_F(HvxSettingsTest, ARecordCutMidEntryKeepsTheEarlierEntries) {
  std::vector<uint8_t> bytes = SettingsRecord().number(0x1003, 7).number(0x1004, 9).number(0x1002, 20).build();
  const uint32_t cut = static_cast<uint32_t>(bytes.size()) - 2;  // the last value is cut
  EXPECT_EQ(hvxApplySettings(c_, &defaults_, bytes.data(), cut, false, true, false), kStatusSuccess);
  EXPECT_EQ(c_->usNCInactivityTimeoutMinutes, 7);
  EXPECT_EQ(c_->usNCLifeTimeoutMinutes, 9);
  EXPECT_EQ(c_->ulHeartBeatTime, 30000u) << "the cut entry is not applied";
  // A count larger than the entries present, and a data length past the end.
  uint32_t lying[2] = {0xFFFFFFFF, 0x10000000};
  std::memcpy(bytes.data(), lying, 8);
  EXPECT_EQ(hvxApplySettings(c_, &defaults_, bytes.data(), static_cast<uint32_t>(bytes.size()), false, true, false),
            kStatusSuccess);
}

TEST_F(HvxSettingsTest, PersistedNamesAndValuesReadBack) {
  apply(SettingsRecord().number(0x1002, 20).number(0x1005, 3).number(0x1023, 4).text(0x1201, "<S>"), true);
  uint8_t value[16] = {};
  uint32_t size = sizeof value;
  ASSERT_EQ(krv::configGetBinary(value, &size, "00001002", kHvxSettingsStoreKey, krv::ConfigScope::ProfileSettings),
            kStatusSuccess);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(value[3], 20);
  EXPECT_EQ(krv::configGetBinary(value, &size, "00001201", kHvxSettingsStoreKey, krv::ConfigScope::ProfileSettings),
            kStatusSuccess);
  size = sizeof value;
  EXPECT_NE(krv::configGetBinary(value, &size, "00001005", kHvxSettingsStoreKey, krv::ConfigScope::ProfileSettings),
            kStatusSuccess)
      << "never persisted";
  size = sizeof value;
  EXPECT_NE(krv::configGetBinary(value, &size, "00001023", kHvxSettingsStoreKey, krv::ConfigScope::ProfileSettings),
            kStatusSuccess)
      << "never persisted";

  // Loading reads them back into a defaults record.
  HvxDefaults loaded = hvxInitialDefaults();
  HvxSettingsRequest* request = hvxBuildSettingsRequest(kHvxSettingsMaskClient, true, 0);
  ASSERT_NE(request, nullptr);
  request->defaults = &loaded;
  EXPECT_EQ(hvxLoadSettings(request, nullptr), kStatusSuccess);  // completes (frees) the request
  EXPECT_EQ(loaded.HeartbeatTimeout, 20000u);
}

TEST_F(HvxSettingsTest, PortSettings) {
  const auto store = [](const char* name, uint32_t v) {
    krv::configSetDword(v, name, kHvxSettingsStoreKey, krv::ConfigScope::ProfileSettings);
  };
  EXPECT_EQ(hvxReadPortSettings(), 0);
  EXPECT_EQ(hvxMinLocalPort(), 1040u);
  EXPECT_EQ(hvxMaxPortOpenRetries(), 20u);
  store("ClientLocalPort", 70000);
  EXPECT_EQ(hvxReadPortSettings(), 0) << "above 65535 counts as none";
  store("ClientLocalPort", 4500);
  store("MinLocalPort", 2000);
  EXPECT_EQ(hvxReadPortSettings(), 4500);
  EXPECT_EQ(hvxMinLocalPort(), 4500u);
  EXPECT_EQ(hvxMaxPortOpenRetries(), 0u);
}

}  // namespace hvx_settings_test
