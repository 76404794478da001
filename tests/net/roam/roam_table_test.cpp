#include "net/roam/roam_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "net/roam/roam_events.h"
#include "net/routes/adapter_table.h"
#include "platform/netif/interface_facts.h"
#include "services/hvx/hvx_services.h"
#include "tests/net/roam/roam_records.h"
#include "tests/net/roam/roam_table_fixture.h"
#include "tests/fixtures/event_capture.h"

namespace {

using krv::testing::CallbackProbe;
using krv::testing::FakeSessionCore;
using krv::testing::PolicyImageBuilder;
using krv::testing::ipv6Bytes;
using krv::testing::RoamTableTest;
using namespace krv::roam;

std::vector<uint32_t> ranksByIndex(const std::vector<RoamInterface>& records) {
  std::vector<uint32_t> out;
  for (const RoamInterface& r : records) out.push_back(r.rank);
  return out;
}

// --- life cycle and queries ------------------------------------------------------

TEST_F(RoamTableTest, QueriesFollowTheLifeCycle) {
  uint32_t needed = 99;
  EXPECT_EQ(roamQueryInterfaces(nullptr, 0, nullptr), kStatusInvalidArg);
  EXPECT_EQ(roamQueryInterfaces(nullptr, 0, &needed), kStatusNoMemory);  // not started
  EXPECT_EQ(needed, 0u);

  addWired("en0", 4, {192, 0, 2, 5}, 100'000'000);
  addWired("en1", 5, {198, 51, 100, 5});
  krv::testing::EventCapture events;
  EXPECT_EQ(roamStart(), kStatusSuccess);
  EXPECT_TRUE(events.reported(EV_ROAM_IFACE_TABLE_REFRESH_AND_SIGNAL_AND_UPDATE_VNIC, "rank change")) << events.dump();
  EXPECT_EQ(roamStart(), kStatusWrongState);

  EXPECT_EQ(roamQueryInterfaces(nullptr, 0, &needed), kStatusMoreData);
  EXPECT_EQ(needed, roamTableSize(2));
  std::vector<uint8_t> small(needed - 1, 0xAB);
  EXPECT_EQ(roamQueryInterfaces(small.data(), static_cast<uint32_t>(small.size()), &needed), kStatusMoreData);
  EXPECT_EQ(needed, roamTableSize(2));
  EXPECT_EQ(small[0], 0xAB);  // nothing copied
  EXPECT_EQ(roamQueryInterfaces(nullptr, 8, &needed), kStatusInvalidArg);

  const auto records = table();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(find(records, 5)->rank, 1u);  // the faster one
  EXPECT_EQ(find(records, 4)->rank, 2u);

  EXPECT_EQ(roamStop(), kStatusSuccess);
  EXPECT_EQ(roamQueryInterfaces(nullptr, 0, &needed), kStatusNoMemory);
  EXPECT_EQ(wifi_.stops.load(), 1);
  EXPECT_EQ(roamStop(), kStatusSuccess);
}

TEST_F(RoamTableTest, ARestartNeverAnswersFromTheOldView) {
  addWired("en0", 4, {192, 0, 2, 5});
  ASSERT_EQ(roamStart(), kStatusSuccess);
  ASSERT_EQ(table().size(), 1u);
  roamStop();
  // Nothing changed meanwhile: the restart still installs a table.
  ASSERT_EQ(roamStart(), kStatusSuccess);
  const auto records = table();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].rank, 1u);
}

TEST_F(RoamTableTest, ARefreshRunningAtTheStopLeavesNoTable) {
  addWired("en0", 4, {192, 0, 2, 5});
  CallbackProbe& probe = registerProbe();
  ASSERT_EQ(roamStart(), kStatusSuccess);
  facts_.addIpv4("en0", {192, 0, 2, 77}, 24);
  facts_.onList = [] { roamStop(); };  // the table stops while the refresh reads the interfaces
  roamRequestRefresh();
  facts_.onList = nullptr;
  uint32_t needed = 0;
  EXPECT_EQ(roamQueryInterfaces(nullptr, 0, &needed), kStatusNoMemory);
  EXPECT_EQ(probe.calls, 1);  // only the start's
  roamRequestRefresh();  // not started: no table either
  EXPECT_EQ(roamQueryInterfaces(nullptr, 0, &needed), kStatusNoMemory);
}

TEST_F(RoamTableTest, NoAdaptersInstallNoTable) {
  krv::testing::EventCapture events;
  ASSERT_EQ(roamStart(), kStatusSuccess);
  uint32_t needed = 0;
  EXPECT_EQ(roamQueryInterfaces(nullptr, 0, &needed), kStatusNoMemory);
  EXPECT_EQ(events.count(EV_ROAM_IFACE_TABLE_REFRESH_NO_ACTION), 0u);
}

TEST_F(RoamTableTest, RecordsFromTheAdapters) {
  addWired("en0", 4, {192, 0, 2, 5}, 100'000'000);
  facts_.addLink("en1", 5, 0, 1500, 10'000'000);  // link down
  facts_.addIpv4("en1", {198, 51, 100, 5}, 24);
  facts_.addLink("utun3", 9, kUpRunning, 1400, 0);
  facts_.addIpv4("utun3", {100, 64, 0, 2}, 32);
  tunnelInterfaceIndex.store(9);
  ASSERT_EQ(roamStart(), kStatusSuccess);
  const auto records = table();
  ASSERT_EQ(records.size(), 3u);
  const RoamInterface* en0 = find(records, 4);
  EXPECT_EQ(en0->reportedRxSpeed, 100'000'000u);
  EXPECT_EQ(en0->adapter.linkSpeedRx, 100'000'000u);
  EXPECT_EQ(en0->linkState, kRoamLinkUp);
  EXPECT_EQ(en0->interfaceSelectionBias, kRoamDefaultBias);
  EXPECT_EQ(en0->isVnic, 0);
  EXPECT_EQ(en0->wifiAdapter, 0);
  EXPECT_EQ(en0->hvxState, 0u);
  const RoamInterface* en1 = find(records, 5);
  EXPECT_EQ(en1->linkState, kRoamLinkDown);
  EXPECT_EQ(en1->rank, 0u);
  const RoamInterface* vnic = find(records, 9);
  EXPECT_EQ(vnic->isVnic, 1);
  EXPECT_EQ(vnic->rank, 0u);  // tunnel-type interfaces are never ranked
}

TEST_F(RoamTableTest, OverridesApplyToCopiesOnly) {
  addWired("en0", 4, {192, 0, 2, 5});
  addWired("en1", 5, {198, 51, 100, 5});
  ASSERT_EQ(roamStart(), kStatusSuccess);
  std::vector<uint32_t> raw = {3, 4, kHvxStateLivePath, 5, kHvxStateNoLivePath, 4, kHvxStateNoLivePath};
  roamSetHvxStateOverrides(reinterpret_cast<const HvxStateOverrideList*>(raw.data()));
  raw[2] = 99;  // the table keeps its own copy
  auto records = table();
  EXPECT_EQ(find(records, 4)->hvxState, kHvxStateNoLivePath);  // the later pair wins
  EXPECT_EQ(find(records, 5)->hvxState, kHvxStateNoLivePath);

  // Applied to a block: the first record of each index only.
  krv::testing::RoamBlock block({krv::testing::roamRecord(4, u"a"), krv::testing::roamRecord(4, u"b")});
  roamApplyHvxStateOverrides(block.get());
  EXPECT_EQ(block[0].hvxState, kHvxStateNoLivePath);
  EXPECT_EQ(block[1].hvxState, 0u);

  roamSetHvxStateOverrides(nullptr);
  records = table();
  EXPECT_EQ(find(records, 4)->hvxState, 0u);  // the current table never changed
}

TEST_F(RoamTableTest, BestInterface) {
  RoamInterface best;
  std::memset(&best, 0x5A, sizeof best);
  EXPECT_EQ(roamGetBestInterface(&best), kStatusNoMemory);  // no table

  addWired("en0", 4, {192, 0, 2, 5}, 10'000'000);
  addWired("en1", 5, {198, 51, 100, 5});
  ASSERT_EQ(roamStart(), kStatusSuccess);
  krv::testing::EventCapture events;
  EXPECT_EQ(roamGetBestInterface(&best), kStatusSuccess);
  EXPECT_EQ(best.adapter.ifIndex, 5u);
  EXPECT_EQ(best.rank, 1u);
  EXPECT_TRUE(events.reported(EV_GET_POP_INFORMATION_FROM_QOR));
}

TEST_F(RoamTableTest, NoRankedInterfaceLeavesTheRecordAlone) {
  facts_.addLink("en0", 4, 0, 1500, 0);  // down
  facts_.addIpv4("en0", {192, 0, 2, 5}, 24);
  krv::testing::EventCapture events;
  ASSERT_EQ(roamStart(), kStatusSuccess);
  EXPECT_TRUE(events.reported(EV_ROAM_IFACE_TABLE_REFRESH_AND_SIGNAL_AND_UPDATE_VNIC, "subnet / dns change"));
  RoamInterface best;
  std::memset(&best, 0x5A, sizeof best);
  EXPECT_EQ(roamGetBestInterface(&best), kStatusNotFound);
  EXPECT_EQ(best.adapter.ifIndex, 0x5A5A5A5Au);
}

// --- classification ------------------------------------------------------------------

TEST_F(RoamTableTest, WhatCountsAsAChange) {
  addWired("en0", 4, {192, 0, 2, 5});
  CallbackProbe& probe = registerProbe();
  ASSERT_EQ(roamStart(), kStatusSuccess);
  ASSERT_EQ(probe.calls, 1);
  EXPECT_EQ(hvx_.purges.load(), 1);
  EXPECT_EQ(policy_.evaluations(), (std::vector<std::pair<uint32_t, uint32_t>>{{8, 0}}));
  EXPECT_EQ(session_->notifyCodes(), (std::vector<std::pair<uint32_t, uint32_t>>{{7, 0}}));

  krv::testing::EventCapture events;
  struct Step {
    const char* what;
    void (*change)(krv::testing::FakeInterfaceFacts&);
    bool signalled;
  };
  const Step steps[] = {
      {"nothing", [](krv::testing::FakeInterfaceFacts&) {}, false},
      {"an IPv6 link-local address",
       [](krv::testing::FakeInterfaceFacts& f) { f.addIpv6("en0", ipv6Bytes("fe80::5"), 64); }, false},
      {"an IPv4 link-local address", [](krv::testing::FakeInterfaceFacts& f) { f.addIpv4("en0", {169, 254, 7, 7}, 16); },
       false},
      {"a DNS server", [](krv::testing::FakeInterfaceFacts& f) { f.dns[4] = {"192.0.2.53"}; }, true},
      {"a global address", [](krv::testing::FakeInterfaceFacts& f) { f.addIpv4("en0", {192, 0, 2, 77}, 24); }, true},
      {"a new interface that ranks nowhere",
       [](krv::testing::FakeInterfaceFacts& f) {
         f.addLink("en5", 9, 0, 1500, 0);
         f.addIpv4("en5", {203, 0, 113, 9}, 24);
       },
       false},
  };
  int calls = probe.calls;
  for (const Step& s : steps) {
    events.clear();
    s.change(facts_);
    roamRequestRefresh();
    if (s.signalled) ++calls;
    EXPECT_EQ(probe.calls, calls) << s.what;
    EXPECT_EQ(events.count(EV_ROAM_IFACE_TABLE_REFRESH_AND_SIGNAL_AND_UPDATE_VNIC), s.signalled ? 1u : 0u) << s.what;
    const bool refreshed = std::string(s.what) != "nothing";
    EXPECT_EQ(events.count(EV_ROAM_IFACE_TABLE_REFRESH_NO_ACTION), refreshed && !s.signalled ? 1u : 0u) << s.what;
  }
  EXPECT_EQ(hvx_.purges.load(), 3);
  EXPECT_EQ(table().size(), 2u);
}

TEST_F(RoamTableTest, ForceFlagRollsTheVirtualAdapterOnce) {
  addWired("en0", 4, {192, 0, 2, 5});
  CallbackProbe& probe = registerProbe();
  ASSERT_EQ(roamStart(), kStatusSuccess);
  krv::testing::EventCapture events;

  roamForceChange();
  roamRequestRefresh();  // no difference against the snapshot: the flag waits
  EXPECT_TRUE(session_->routeUpdates().empty());
  facts_.addIpv6("en0", ipv6Bytes("fe80::5"), 64);
  roamRequestRefresh();
  EXPECT_TRUE(events.reported(EV_ROAM_IFACE_TABLE_REFRESH_ROLL_VNIC, "force flag")) << events.dump();
  EXPECT_EQ(session_->routeUpdates(), (std::vector<std::string>{"force flag"}));
  EXPECT_EQ(probe.calls, 1);  // listeners are not called
  facts_.addIpv6("en0", ipv6Bytes("fe80::6"), 64);
  roamRequestRefresh();
  EXPECT_EQ(events.count(EV_ROAM_IFACE_TABLE_REFRESH_NO_ACTION), 1u);  // consumed

  // A refresh that signals leaves the flag for the next one.
  roamForceChange();
  facts_.dns[4] = {"192.0.2.53"};
  roamRequestRefresh();
  EXPECT_EQ(probe.calls, 2);
  facts_.addIpv6("en0", ipv6Bytes("fe80::7"), 64);
  roamRequestRefresh();
  EXPECT_EQ(session_->routeUpdates().size(), 2u);
}

// --- callbacks ---------------------------------------------------------------------------

TEST_F(RoamTableTest, ACallbackThatEndsItsRegistrationDuringDelivery) {
  std::vector<std::string> order;
  CallbackProbe& a = registerProbe(&order, "a");
  CallbackProbe& b = registerProbe(&order, "b", true);
  registerProbe(&order, "c");
  RoamChangeCallback* none = reinterpret_cast<RoamChangeCallback*>(1);
  EXPECT_EQ(roamRegisterChangeCallback(CallbackProbe::callback, &a, nullptr), kStatusInvalidArg);
  EXPECT_EQ(roamRegisterChangeCallback(nullptr, &a, &none), kStatusInvalidArg);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(roamUnregisterChangeCallback(nullptr), kStatusSuccess);

  addWired("en0", 4, {192, 0, 2, 5});
  ASSERT_EQ(roamStart(), kStatusSuccess);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a"}));
  order.clear();
  facts_.dns[4] = {"192.0.2.53"};
  roamRequestRefresh();
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(b.calls, 1);

  roamUnregisterChangeCallback(a.handle);
  a.handle = nullptr;
  order.clear();
  facts_.dns[4] = {"192.0.2.54"};
  roamRequestRefresh();
  EXPECT_EQ(order, (std::vector<std::string>{"c"}));
}

// --- policy ----------------------------------------------------------------------------------

TEST_F(RoamTableTest, PolicySetsBiasAndLocalNetworking) {
  addWired("en0", 4, {192, 0, 2, 5}, 10'000'000);
  addWired("en1", 5, {198, 51, 100, 5});
  facts_.addLink("utun3", 9, kUpRunning, 1400, 0);
  facts_.addIpv4("utun3", {100, 64, 0, 2}, 32);
  tunnelInterfaceIndex.store(9);
  policy_.addImage(PolicyImageBuilder()
                       .rule(0)
                       .action(kPolicyActionInterfaceBias, kPolicyParamEnum, 30)
                       .rule(5)  // en1 only
                       .action(kPolicyActionInterfaceBias, kPolicyParamEnum, 70)
                       .rule(3)
                       .action(kPolicyActionLocalPrint, kPolicyParamBoolean, 1)
                       .rule(1)  // en1 only
                       .action(kPolicyActionLocalPrint, kPolicyParamBoolean, 0)
                       .action(kPolicyActionLocalPrint, kPolicyParamBoolean, 1)
                       .rule(2)  // a bias action of another kind: no bias
                       .action(kPolicyActionInterfaceBias, kPolicyParamNumber, 5)
                       .build());
  std::vector<uint32_t> contextsSeen;
  policy_.matcher = [&](const PolicyBlob*, const PolicyRule* rule, const TriggerContext* context) {
    EXPECT_EQ(context->secondsInState, 0xC7u);
    const RoamInterface& r = context->interfaces->records[context->currentInterface];
    contextsSeen.push_back(r.adapter.ifIndex);
    if (rule->priority == 5 || rule->priority == 1) return r.adapter.ifIndex == 5;
    return true;
  };
  ASSERT_EQ(roamStart(), kStatusSuccess);
  const auto records = table();
  const RoamInterface* en0 = find(records, 4);
  const RoamInterface* en1 = find(records, 5);
  const RoamInterface* vnic = find(records, 9);
  EXPECT_EQ(en0->interfaceSelectionBias, 30u);
  EXPECT_EQ(en0->localNetworking, 1);
  EXPECT_EQ(en1->interfaceSelectionBias, 70u);  // the higher level overrides
  EXPECT_EQ(en1->localNetworking, 0);           // the first level that decides
  EXPECT_EQ(vnic->localNetworking, 0);          // never for the VNIC
  EXPECT_EQ(vnic->interfaceSelectionBias, 30u);
  EXPECT_EQ(en0->rank, 1u);  // the lower bias beats the faster link
  EXPECT_EQ(en1->rank, 2u);
  EXPECT_EQ(policy_.referencesHeld(), 0);
  EXPECT_NE(std::count(contextsSeen.begin(), contextsSeen.end(), 9u), 0);
}

// --- adapter changes ---------------------------------------------------------------------

TEST_F(RoamTableTest, InterfaceChangesRefreshOnTheEngineThread) {
  addWired("en0", 4, {192, 0, 2, 5});
  ASSERT_EQ(roamStart(), kStatusSuccess);
  krv::testing::EventCapture events;
  adapterTableNotifyChange(kAdapterChangeRoutes);
  EXPECT_EQ(session_->queued(), 0u);
  EXPECT_EQ(events.count(EV_ROAM_INTERFACE_CHANGE), 0u);

  facts_.addIpv4("en0", {192, 0, 2, 77}, 24);
  adapterTableNotifyChange(kAdapterChangeInterfaces);
  EXPECT_TRUE(events.reported(EV_ROAM_INTERFACE_CHANGE));
  EXPECT_EQ(session_->queued(), 1u);
  EXPECT_EQ(table()[0].adapter.addressCount, 1u);  // not yet
  EXPECT_EQ(session_->pump(), 1u);
  EXPECT_EQ(table()[0].adapter.addressCount, 2u);

  // A refresh still queued when the table stops is dropped.
  facts_.addIpv4("en0", {192, 0, 2, 78}, 24);
  adapterTableNotifyChange(kAdapterChangeInterfaces);
  roamStop();
  EXPECT_EQ(session_->pump(), 1u);
  uint32_t needed = 0;
  EXPECT_EQ(roamQueryInterfaces(nullptr, 0, &needed), kStatusNoMemory);
  adapterTableNotifyChange(kAdapterChangeInterfaces);  // no listener any more
  EXPECT_EQ(session_->queued(), 0u);
}

TEST_F(RoamTableTest, AStoppingEngineThreadRefusesTheRefresh) {
  session_.reset();
  session_ = std::make_unique<FakeSessionCore>(FakeSessionCore::Rpc::Refuse);
  addWired("en0", 4, {192, 0, 2, 5});
  ASSERT_EQ(roamStart(), kStatusSuccess);
  facts_.addIpv4("en0", {192, 0, 2, 77}, 24);
  adapterTableNotifyChange(kAdapterChangeInterfaces);
  EXPECT_EQ(session_->refused.load(), 1);
  EXPECT_EQ(table()[0].adapter.addressCount, 1u);  // the block was freed, nothing ran
}

// --- Wi-Fi -------------------------------------------------------------------------------------

TEST_F(RoamTableTest, WifiDetailsOfAWifiAdapter) {
  facts_.addLink("wlan0", 3, kUpRunning, 1500, 54'000'000);
  facts_.functionalType["wlan0"] = krv::platform::kFunctionalTypeWifi;
  facts_.addIpv4("wlan0", {10, 1, 1, 5}, 24);
  facts_.addLink("wlan1", 6, kUpRunning, 1500, 54'000'000);  // Wi-Fi without details
  facts_.functionalType["wlan1"] = krv::platform::kFunctionalTypeWifi;
  addWired("en0", 4, {192, 0, 2, 5}, 100'000'000);
  wifi_.set("wlan0", "Corp", "0a:0b:0c:0d:0e:0f", 300, true);
  wifi_.set("en0", "NotAsked", "01", 1);
  ASSERT_EQ(roamStart(), kStatusSuccess);
  const auto records = table();
  const RoamInterface* w = find(records, 3);
  EXPECT_EQ(w->wifiAdapter, 1);
  EXPECT_EQ(std::u16string(w->ssid, w->ssidLength), u"Corp");
  EXPECT_EQ(w->ssid[4], 0);
  EXPECT_EQ(w->bssidLength, 6u);
  EXPECT_EQ(std::vector<uint8_t>(w->bssid, w->bssid + 6), (std::vector<uint8_t>{10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(w->securityEnabled, 1);
  EXPECT_EQ(w->adapter.linkSpeedTx, 300ull << 20);
  EXPECT_EQ(w->adapter.linkSpeedRx, 300ull << 20);
  EXPECT_EQ(w->reportedRxSpeed, 54'000'000u);
  const RoamInterface* bare = find(records, 6);
  EXPECT_EQ(bare->wifiAdapter, 0);
  EXPECT_EQ(bare->adapter.linkSpeedRx, 54'000'000u);
  const RoamInterface* wired = find(records, 4);
  EXPECT_EQ(wired->adapter.linkSpeedRx, 100'000'000u);
  EXPECT_EQ(wired->ssidLength, 0u);
}

TEST_F(RoamTableTest, WifiDetailsEdgeCases) {
  RoamInterface base = krv::testing::roamRecord(3, u"wlan0", ADAPTER_FLAG_WIFI, 54'000'000);
  base.ssidLength = 2;
  base.ssid[0] = u'o';
  base.ssid[1] = u'k';
  struct Case {
    const char* what;
    std::optional<std::string> ssid;
    std::optional<std::string> bssid;
    std::u16string ssidExpected;
    std::vector<uint8_t> bssidExpected;
  };
  const Case cases[] = {
      {"long SSID cut to 32 units", std::string(40, 'n'), "00:11:22:33:44:55", std::u16string(32, u'n'),
       {0, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"long BSSID keeps the first 6 bytes", "Corp", "00:11:22:33:44:55:66:77", u"Corp",
       {0, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"BSSID that does not decode", "Corp", "zz", u"Corp", {}},
      {"no SSID: the old one stays", std::nullopt, "0a0b", u"ok", {10, 11}},
  };
  for (const Case& c : cases) {
    wifi_.set("wlan0", c.ssid, c.bssid, 11);
    RoamInterface r = base;
    ASSERT_EQ(roamUpdateWifiDetails(&r), kStatusSuccess) << c.what;
    EXPECT_EQ(std::u16string(r.ssid, r.ssidLength), c.ssidExpected) << c.what;
    EXPECT_EQ(std::vector<uint8_t>(r.bssid, r.bssid + r.bssidLength), c.bssidExpected) << c.what;
    EXPECT_EQ(r.adapter.linkSpeedRx, 11ull << 20) << c.what;
  }
  // Not handled: another kind of adapter, no name, no details.
  RoamInterface wired = krv::testing::roamRecord(4, u"en0");
  EXPECT_EQ(roamUpdateWifiDetails(&wired), kStatusFail);
  RoamInterface unnamed = krv::testing::roamRecord(3, u"", ADAPTER_FLAG_WIFI);
  EXPECT_EQ(roamUpdateWifiDetails(&unnamed), kStatusFail);
  wifi_.remove("wlan0");
  RoamInterface r = base;
  EXPECT_EQ(roamUpdateWifiDetails(&r), kStatusFail);
  EXPECT_EQ(r.wifiAdapter, 0);
  EXPECT_EQ(r.adapter.linkSpeedRx, 54'000'000u);
}

TEST_F(RoamTableTest, WifiPollFindsANewAccessPointEveryMinute) {
  facts_.addLink("wlan0", 3, kUpRunning, 1500, 54'000'000);
  facts_.functionalType["wlan0"] = krv::platform::kFunctionalTypeWifi;
  facts_.addIpv4("wlan0", {10, 1, 1, 5}, 24);
  wifi_.set("wlan0", "Corp", "0a:0b:0c:0d:0e:0f", 300);
  ASSERT_EQ(roamStart(), kStatusSuccess);
  EXPECT_EQ(roamStart(), kStatusWrongState);  // re-arms, does not add a second poll
  const int asked = wifi_.asked.load();

  jumpMs(kRoamWifiPollMs - 100);
  EXPECT_EQ(wifi_.asked.load(), asked);
  jumpMs(100);
  EXPECT_EQ(wifi_.asked.load(), asked + 1);
  EXPECT_EQ(session_->queued(), 0u);  // same access point

  wifi_.set("wlan0", "Corp", "0a:0b:0c:0d:0e:10", 300);
  jumpMs(kRoamWifiPollMs);
  EXPECT_EQ(wifi_.asked.load(), asked + 2);
  EXPECT_EQ(diags_.networkChanges.load(), 1);
  EXPECT_EQ(session_->queued(), 1u);  // the adapter change reached the table's listener
  EXPECT_EQ(policy_.evaluations().back(), (std::pair<uint32_t, uint32_t>{8, 0}));
  session_->pump();
  EXPECT_EQ(table()[0].bssid[5], 0x10);

  jumpMs(kRoamWifiPollMs);
  EXPECT_EQ(diags_.networkChanges.load(), 1);  // the snapshot has it now

  roamStop();
  const int stopped = wifi_.asked.load();
  jumpMs(3 * kRoamWifiPollMs);
  EXPECT_EQ(wifi_.asked.load(), stopped);
  EXPECT_EQ(tmrPendingCount(), 0u);
}

TEST_F(RoamTableTest, NoWifiAtAllStillRanks) {
  wifi_.remove("wlan0");
  facts_.addLink("wlan0", 3, kUpRunning, 1500, 54'000'000);
  facts_.functionalType["wlan0"] = krv::platform::kFunctionalTypeWifi;
  facts_.addIpv4("wlan0", {10, 1, 1, 5}, 24);
  addWired("en0", 4, {192, 0, 2, 5}, 10'000'000);
  krv::setWifiInfoSource(nullptr);  // a machine without Wi-Fi facts
  ASSERT_EQ(roamStart(), kStatusSuccess);
  const auto records = table();
  EXPECT_EQ(ranksByIndex(records), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(find(records, 3)->wifiAdapter, 0);
  jumpMs(kRoamWifiPollMs);
  EXPECT_EQ(session_->queued(), 0u);
}

// --- options -------------------------------------------------------------------------------------

TEST_F(RoamTableTest, RankingOptionsFromTheSessionCore) {
  addWired("en0", 4, {192, 0, 2, 5}, 10'000'000);
  addWired("en1", 5, {198, 51, 100, 5});
  facts_.addIpv6("en1", ipv6Bytes("2001:db8::5"), 64);
  OsRoute route{};
  route.destination = silNetIpv4Prefix(0, 0);
  route.gateway = silNetIpv4Prefix(htonl(0xC0000201), 32);
  route.flags = kOsRouteFlagGateway;
  route.ifIndex = 4;
  routes_.table = {route};
  RoamOptions options;
  roamInitOptions(&options);
  EXPECT_EQ(options.values[0], 0xFFFFFFFFu);
  EXPECT_EQ(options.values[6], 0xFFFFFFFFu);

  // Not pushed (all ones): default gateways first.
  ASSERT_EQ(roamStart(), kStatusSuccess);
  EXPECT_EQ(find(table(), 4)->rank, 1u);
  roamStop();
  routeTableRelease();

  options.values[5] = 0;                // do not prioritise default gateways
  options.values[6] = kRoamPreferIpv6;  // IPv6 addresses first
  roamSetRankingOptions(&options);
  ASSERT_EQ(roamStart(), kStatusSuccess);
  const auto records = table();
  EXPECT_EQ(find(records, 5)->rank, 1u);
  const RoamInterface* en1 = find(records, 5);
  EXPECT_EQ(silFamily(en1->adapter.addresses[0].address), kSilFamilyIpv6);
}

}  // namespace
