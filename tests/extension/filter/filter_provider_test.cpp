// The filter data provider and the manager's settings: the vendor
// dictionary, the filter settings installed at start, the data callbacks,
// and the back-off of the connect notification.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extension/filter/content_filter_host.h"
#include "extension/filter/filter_data_provider.h"
#include "config/config_store.h"
#include "system_vpn/memory_filter_flow_source.h"
#include "tests/extension/filter/filter_test_support.h"

namespace filter_provider_test {

using namespace filtertest;
using krv::filter::FilterDataProvider;
using krv::filter::KRVContentFilterManager;
using krv::netext::MemoryFilterFlowSource;
using krv::netext::ProviderError;

struct VendorCase {
  const char* name;
  std::optional<PlistValue::Dictionary> vendor;
  bool block;
  std::optional<std::set<std::string>> whitelist;
};

TEST(VendorConfigurationTest, KeysInAnyCaseAndStringValuesOnly) {
  using D = PlistValue::Dictionary;
  const VendorCase cases[] = {
      {"none", std::nullopt, false, std::nullopt},
      {"empty", D{}, false, std::nullopt},
      {"mixed-case key and list", D{{"AppWhiteList", PlistValue(std::string(" Com.Example.One ,com.EXAMPLE.two\t"))}},
       false, std::set<std::string>{"com.example.one", "com.example.two"}},
      {"YES", D{{"BlockIfNotConnected", PlistValue(std::string("YES"))}}, true, std::nullopt},
      {"1", D{{"blockifnotconnected", PlistValue(std::string("1"))}}, true, std::nullopt},
      {"true", D{{"BLOCKIFNOTCONNECTED", PlistValue(std::string("True"))}}, true, std::nullopt},
      {"no", D{{"blockifnotconnected", PlistValue(std::string("no"))}}, false, std::nullopt},
      {"other text", D{{"blockifnotconnected", PlistValue(std::string("yes please"))}}, false, std::nullopt},
      {"boolean value ignored", D{{"blockifnotconnected", PlistValue(true)}}, false, std::nullopt},
      {"number list ignored", D{{"appwhitelist", PlistValue(int64_t{7})}}, false, std::nullopt},
      // The dictionary's order: "BlockIfNotConnected" sorts before the lowercase key.
      {"later key wins", D{{"BlockIfNotConnected", PlistValue(std::string("yes"))},
                           {"blockifnotconnected", PlistValue(std::string("no"))}},
       false, std::nullopt},
      {"empty entries", D{{"appwhitelist", PlistValue(std::string(" , a,,"))}}, false, std::set<std::string>{"a"}},
      {"other keys", D{{"server", PlistValue(std::string("vpn.example.com"))}}, false, std::nullopt},
  };
  for (const VendorCase& c : cases) {
    SCOPED_TRACE(c.name);
    FilterConfiguration configuration;
    configuration.vendorConfiguration = c.vendor;
    std::vector<std::string> logged;
    KRVContentFilterManager manager(configuration, [&](const std::string& m) { logged.push_back(m); });
    EXPECT_EQ(manager.blockIfNotConnected(), c.block);
    EXPECT_EQ(manager.whitelistedApps(), c.whitelist);
    EXPECT_EQ(manager.notifyBackoffMultiple(), 0u);
    EXPECT_EQ(logged.size(), c.vendor ? 1u : 0u);  // the dictionary's description
  }
}

TEST(VendorConfigurationTest, StartAndStopAreLogged) {
  std::vector<std::string> logged;
  KRVContentFilterManager manager(FilterConfiguration{}, [&](const std::string& m) { logged.push_back(m); });
  manager.start();
  manager.stop();
  EXPECT_EQ(logged, (std::vector<std::string>{"Starting content filter", "Stopping content filter"}));
}

class FilterProviderTest : public ContentFilterTest {
 protected:
  std::shared_ptr<FilterDataProvider> provider = std::make_shared<FilterDataProvider>(resolver);
  MemoryFilterFlowSource source{provider};
};

TEST_F(FilterProviderTest, StartInstallsTwoCatchAllRulesAndAllowsByDefault) {
  EXPECT_FALSE(source.start().has_value());
  ASSERT_TRUE(provider->contentFilterMgr());
  const auto settings = source.appliedSettings();
  ASSERT_TRUE(settings);
  ASSERT_EQ(settings->rules.size(), 2u);
  const char* hosts[] = {"0.0.0.0", "::"};
  for (size_t i = 0; i < 2; ++i) {
    const auto& rule = settings->rules[i];
    EXPECT_EQ(rule.action, krv::netext::FilterAction::FilterData);
    ASSERT_TRUE(rule.network.localNetwork);
    EXPECT_EQ(rule.network.localNetwork->hostname, hosts[i]);
    EXPECT_EQ(rule.network.localNetwork->port, 0);
    EXPECT_EQ(rule.network.localPrefix, 0u);
    EXPECT_FALSE(rule.network.remoteNetwork);
    EXPECT_EQ(rule.network.protocol, 0);
    EXPECT_EQ(rule.network.direction, FilterDirection::Any);
  }
  EXPECT_EQ(settings->defaultAction, krv::netext::FilterAction::Allow);
}

TEST_F(FilterProviderTest, ASettingsFailureReachesTheCompletionAndTheLog) {
  source.failSettingsWith(ProviderError{"FilterErrorDomain", 5, "permission denied"});
  const auto error = source.start();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 5);
  bool logged = false;
  for (const auto& e : events.withId(36535)) logged |= e.arguments.size() == 1 &&
                                                        e.arguments[0].text() ==
                                                            "Error starting content filter: permission denied";
  EXPECT_TRUE(logged) << events.dump();
}

TEST_F(FilterProviderTest, EachStartMakesANewChainFromTheCurrentConfiguration) {
  FilterConfiguration blocking;
  blocking.vendorConfiguration = PlistValue::Dictionary{{"blockifnotconnected", PlistValue(std::string("yes"))}};
  source.setConfiguration(blocking);
  ASSERT_FALSE(source.start());
  const auto first = provider->contentFilterMgr();
  EXPECT_TRUE(first->blockIfNotConnected());
  EXPECT_TRUE(source.stop());
  EXPECT_EQ(provider->contentFilterMgr(), first);  // stop keeps the chain
  source.setConfiguration(FilterConfiguration{});
  ASSERT_FALSE(source.start());
  EXPECT_NE(provider->contentFilterMgr(), first);
  EXPECT_FALSE(provider->contentFilterMgr()->blockIfNotConnected());
}

TEST_F(FilterProviderTest, DataIsAllowedWhateverTheFlowsVerdict) {
  VpnExtensionInfo::setProfilePresent(true);
  FilterConfiguration blocking;
  blocking.vendorConfiguration = PlistValue::Dictionary{{"blockifnotconnected", PlistValue(std::string("yes"))}};
  source.setConfiguration(blocking);
  ASSERT_FALSE(source.start());
  const FilterFlow flow = flowOf("10.8.0.2", 40000, "192.0.2.10", 443);
  EXPECT_TRUE(source.offer(flow).drop);
  EXPECT_TRUE(source.offerData(flow, {1, 2, 3}));
  FilterFlow inbound = flowOf("10.8.0.2", 22, "192.0.2.10", 51000);
  inbound.direction = FilterDirection::Inbound;
  EXPECT_TRUE(source.offerData(inbound, {}));
}

TEST_F(FilterProviderTest, ReportedFlowsAreClosedThroughTheProvider) {
  ownerIs("com.example.app");
  VpnExtensionInfo::setConnected(true);
  policy.setFlowVerdict(krv::testing::FakePolicyEngine::verdictOf(3));
  ASSERT_FALSE(source.start());
  const FilterFlow flow = flowOf("10.8.0.2", 40000, "192.0.2.10", 443);
  EXPECT_TRUE(source.offer(flow).shouldReport);
  EXPECT_EQ(source.reportedFlows(), 1u);
  EXPECT_EQ(appFlows(), 1u);
  EXPECT_TRUE(source.close(flow.id));
  EXPECT_EQ(appFlows(), 0u);
  EXPECT_FALSE(source.close(flow.id));
}

TEST_F(FilterProviderTest, ANewFlowBeforeAnyStartIsAllowed) {
  EXPECT_EQ(source.offer(flowOf("10.8.0.2", 40000, "192.0.2.10", 443)), krv::netext::FilterNewFlowVerdict{});
}

// The back-off of the connect notification: the first shows at once, then
// each waits one minute longer than the last, up to an hour.
TEST_F(ContentFilterTest, ConnectNotificationBacksOffOnTheMonotonicClock) {
  krv::testing::VirtualClock& clock = useVirtualClock();
  auto manager = chain();
  manager->notifyUserWithMessage("connect");
  EXPECT_EQ(takeBalloon(), "connect");
  EXPECT_EQ(manager->notifyBackoffMultiple(), 1u);
  // A second block within the minute shows nothing.
  clock.advanceMs(59'999);
  manager->notifyUserWithMessage("connect");
  EXPECT_FALSE(takeBalloon());
  // A wall-clock step changes nothing.
  clock.stepWallNs(10ll * 3600 * 1'000'000'000ll);
  manager->notifyUserWithMessage("connect");
  EXPECT_FALSE(takeBalloon());
  clock.advanceMs(1);
  for (uint32_t shown = 2; shown <= 63; ++shown) {
    SCOPED_TRACE(shown);
    manager->notifyUserWithMessage("connect");
    ASSERT_EQ(takeBalloon(), "connect");
    const uint32_t minutes = std::min<uint32_t>(shown, 60);
    ASSERT_EQ(manager->notifyBackoffMultiple(), minutes);
    clock.advanceMs(minutes * 60'000ull - 1);
    manager->notifyUserWithMessage("connect");
    ASSERT_FALSE(takeBalloon());
    clock.advanceMs(1);
  }
}

TEST_F(ContentFilterTest, TwoBlockedFlowsWithinAMinuteGiveOneBalloon) {
  krv::testing::VirtualClock& clock = useVirtualClock();
  VpnExtensionInfo::setProfilePresent(true);
  auto manager = chain(PlistValue::Dictionary{{"blockifnotconnected", PlistValue(std::string("yes"))}});
  EXPECT_TRUE(manager->handleNewFlow(flowOf("10.8.0.2", 40000, "192.0.2.10", 443)).drop);
  EXPECT_TRUE(takeBalloon());
  clock.advanceMs(30'000);
  EXPECT_TRUE(manager->handleNewFlow(flowOf("10.8.0.2", 40001, "192.0.2.10", 443)).drop);
  EXPECT_FALSE(takeBalloon());
  // The next notification date is the process's: a new chain waits too.
  auto next = chain(PlistValue::Dictionary{{"blockifnotconnected", PlistValue(std::string("yes"))}});
  EXPECT_TRUE(next->handleNewFlow(flowOf("10.8.0.2", 40002, "192.0.2.10", 443)).drop);
  EXPECT_FALSE(takeBalloon());
}

}  // namespace filter_provider_test

namespace content_filter_host_test {

using namespace filtertest;
using krv::netext::ControlCommand;
using krv::netext::ProviderControlRequest;

TEST_F(ContentFilterTest, TheHostStartsAndStopsTheFilterWithTheRecordsConfiguration) {
  krv::filter::ContentFilterHost host("/nonexistent");
  ProviderControlRequest start;
  start.command = ControlCommand::kFilterStart;
  start.profile = "Work";
  krv::netext::VpnConfiguration record;
  record.name = "Work";
  record.filterVendorConfiguration =
      PlistValue::Dictionary{{"blockifnotconnected", PlistValue(std::string("yes"))},
                             {"appwhitelist", PlistValue(std::string("com.example.a"))}};
  record.filterIdentityReference = std::vector<uint8_t>{7, 7};

  EXPECT_EQ(host.handle(start, nullptr).status, kStatusInvalidArg);
  EXPECT_EQ(host.handle(start, &record).status, kStatusSuccess);
  EXPECT_TRUE(host.running());
  const auto chain = host.provider()->contentFilterMgr();
  ASSERT_TRUE(chain);
  EXPECT_TRUE(chain->blockIfNotConnected());
  EXPECT_EQ(chain->whitelistedApps(), (std::set<std::string>{"com.example.a"}));
  EXPECT_EQ(krv::configCopyBinary("ContentFilterProfileCertificateRef", nullptr, krv::ConfigScope::Global),
            (std::vector<uint8_t>{7, 7}));

  ProviderControlRequest stop;
  stop.command = ControlCommand::kFilterStop;
  EXPECT_EQ(host.handle(stop, nullptr).status, kStatusSuccess);
  EXPECT_FALSE(host.running());
  EXPECT_EQ(host.handle(stop, nullptr).status, kStatusNotActive);
  EXPECT_EQ(host.handle(ProviderControlRequest{}, nullptr).status, kStatusInvalidArg);
}

}  // namespace content_filter_host_test
