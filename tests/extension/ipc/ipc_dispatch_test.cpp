#include "extension/ipc/ipc_dispatch.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "transport/engine/hvx_connection.h"
#include "platform/defaults/app_group.h"
#include "session/extension_state/vpn_extension_info.h"
#include "services/hvx/hvx_services.h"
#include "shared/shared_user_defaults.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_session_core.h"
#include "config/config_store.h"
#include "config/named_settings.h"
#include "config/numbered_settings.h"
#include "config/server_setting_table.h"

namespace krv {
namespace ipc_dispatch_test {

using nlohmann::json;

// Answers the global statistics query with fixed byte counts.
class StatisticsEngine final : public StoppedHvxServices {
 public:
  StatisticsEngine() { setHvxServices(this); }
  ~StatisticsEngine() override { setHvxServices(nullptr); }
  Status hvxPairPurge() override { return 0; }
  Status hvxQueryInformation(uint32_t infoClass, Status* statusOut, uint32_t, uint32_t*, const void*,
                             uint32_t capacity, uint32_t* outputLength, void* output) override {
    ++queries;
    if (infoClass != 1 || capacity < sizeof(hvx::HvxMib)) return makeStatus(0x80000000);
    hvx::HvxMib mib{};
    mib.ullBytesIn = 5000000000ull;
    mib.ullBytesOut = 1234;
    std::memcpy(output, &mib, sizeof(mib));
    *outputLength = sizeof(mib);
    *statusOut = 0;
    return 0;
  }
  std::atomic<int> queries{0};
};

struct Recorder {
  std::mutex mutex;
  std::vector<std::string> notifications;
  std::vector<json> replies;
  IpcReply reply() {
    return [this](const json& answer) {
      std::lock_guard lock(mutex);
      replies.push_back(answer);
    };
  }
};

class IpcDispatchTest : public ::testing::Test {
 protected:
  IpcDispatchTest()
      : services_([this](const char* name) { recorder_.notifications.emplace_back(name); }, "") {
    VpnExtensionInfo::resetForTesting();
    setExtensionServices(&services_);
    char pattern[] = "/tmp/krv-ipcgroups-XXXXXX";
    groups_ = ::mkdtemp(pattern);
    platform::setAppGroupRoot(groups_);
    env_.profile->set("Work");
    configSetCurrentSubkey("GWS vpn.example.org");
  }
  ~IpcDispatchTest() override {
    platform::setAppGroupRoot("");
    std::filesystem::remove_all(groups_);
    setExtensionServices(nullptr);
    ipcSetDispatchHooks({});
    VpnExtensionInfo::resetForTesting();
  }

  json dispatch(const json& request) {
    std::vector<json> answers;
    ipcDispatchMessage(request, [&](const json& answer) { answers.push_back(answer); });
    EXPECT_EQ(answers.size(), 1u) << request.dump();
    return answers.empty() ? json() : answers[0];
  }
  void setConnection(uint32_t state, uint32_t diagnostic = 0) {
    krv::testing::FakeSessionCore::Accessors accessors;
    accessors.connectionState = state;
    accessors.connectDiagnostic = diagnostic;
    session_.setAccessors(std::move(accessors));
  }

  std::string groups_;
  krv::testing::ConfigTestEnv env_;
  krv::testing::FakeSessionCore session_;
  Recorder recorder_;
  IpcExtensionServices services_;
};

// Clearing the event log also removes the diagnostic files of earlier saves.
TEST_F(IpcDispatchTest, ClearingTheEventLogRemovesTheDiagnosticFiles) {
  const std::optional<std::string> folder = getDiagnosticFilesDirectory();
  ASSERT_TRUE(folder);
  ASSERT_EQ(folder->rfind(groups_, 0), 0u);
  std::ofstream(*folder + "/zanStats.txt") << "old";
  EXPECT_EQ(dispatch(json{{"MessageType", 12}}), json::object());
  EXPECT_FALSE(std::filesystem::exists(*folder));
}

// Every type, answered with its exact dictionary, in one state each.
TEST_F(IpcDispatchTest, TableOfTypesAndTheirReplies) {
  setConnection(kClientStateIdle);
  struct Case {
    json request;
    json expected;
  } cases[] = {
      {json{{"MessageType", -1}}, json::object()},
      {json{{"MessageType", 3}}, json::object()},
      {json{{"MessageType", 5}}, json::object()},
      {json{{"MessageType", 6}}, json::object()},
      {json{{"MessageType", 7}}, json::object()},
      {json{{"MessageType", 9}}, json{{"ConnectionState", 0}}},
      {json{{"MessageType", 10}}, json{{"ConnectDiagnostic", 0}}},
      {json{{"MessageType", 11}}, json::object()},
      {json{{"MessageType", 12}}, json::object()},
      {json{{"MessageType", 13}, {"ReportingComment", "slow"}}, json{{"TestExecStatus", 6}}},
      {json{{"MessageType", 14}}, json{{"TestExecStatus", 6}}},
      {json{{"MessageType", 15}}, json{{"DiagsTestAvailable", "false"}, {"BandwidthTestAvailable", "false"}}},
      {json{{"MessageType", 16}}, json{{"Test Message Response", "Test Value"}}},
      {json{{"MessageType", 17}}, json::object()},
      {json{{"MessageType", 18}}, json::object()},
      {json{{"MessageType", "16"}}, json::object()},  // not a number: type 0 with no "AppPresent"
      {json{{"MessageType", 16.0}}, json{{"Test Message Response", "Test Value"}}},
      // Outside 32 bits: no type at all, never the low bits nor an undefined conversion.
      {json{{"MessageType", 4294967312ll}}, json::object()},  // 2^32 + 16
      {json{{"MessageType", 18446744073709551615ull}}, json::object()},
      {json{{"MessageType", 1e300}}, json::object()},
      {json{{"MessageType", -1e300}}, json::object()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dispatch(c.request), c.expected) << c.request.dump();
  }
}

TEST_F(IpcDispatchTest, AppPresenceAndTheStoredPrompt) {
  platform::PlistValue::Dictionary prompt{{"AuthPromptType", int64_t{12}}, {"AuthName", "alice"}};
  VpnExtensionInfo::setAuthPromptInfo(&prompt);
  EXPECT_EQ(dispatch(json{{"MessageType", 0}, {"AppPresent", "true"}}), json::object());
  EXPECT_TRUE(VpnExtensionInfo::isAppPresent());
  EXPECT_EQ(recorder_.notifications, std::vector<std::string>{kNotificationAuthRequest});
  // No "MessageType": type 0 without "AppPresent" marks the application absent.
  EXPECT_EQ(dispatch(json::object()), json::object());
  EXPECT_FALSE(VpnExtensionInfo::isAppPresent());
  EXPECT_EQ(dispatch(json{{"MessageType", 0}, {"AppPresent", "yes"}}), json::object());
  EXPECT_FALSE(VpnExtensionInfo::isAppPresent());

  // Type 1 hands the prompt out once.
  EXPECT_EQ(dispatch(json{{"MessageType", 1}}), (json{{"AuthPromptType", 12}, {"AuthName", "alice"}}));
  EXPECT_EQ(dispatch(json{{"MessageType", 1}}), json::object());
  EXPECT_FALSE(VpnExtensionInfo::hasAuthPromptInfo());
}

TEST_F(IpcDispatchTest, BalloonIsHandedOutOnce) {
  platform::PlistValue::Dictionary balloon{{"BalloonText", "Disconnected"}, {"BalloonDebug", int64_t{1}}};
  VpnExtensionInfo::setBalloonInfo(&balloon);
  EXPECT_EQ(dispatch(json{{"MessageType", 11}}), (json{{"BalloonText", "Disconnected"}, {"BalloonDebug", 1}}));
  EXPECT_EQ(dispatch(json{{"MessageType", 11}}), json::object());
}

TEST_F(IpcDispatchTest, ByteCountsAndStatusFollowTheConnectionState) {
  StatisticsEngine engine;
  std::atomic<bool> tunnelStarted{false};
  IpcDispatchHooks hooks;
  hooks.tunnelIsStarted = [&] { return tunnelStarted.load(); };
  ipcSetDispatchHooks(hooks);

  setConnection(kClientStateConnecting, 0x2A);
  EXPECT_EQ(dispatch(json{{"MessageType", 7}}), json::object());
  EXPECT_EQ(engine.queries.load(), 0);
  EXPECT_EQ(dispatch(json{{"MessageType", 9}}), (json{{"ConnectionState", 2}, {"ConnectDiagnostic", 0x2A}}));
  EXPECT_EQ(dispatch(json{{"MessageType", 10}}), (json{{"ConnectDiagnostic", 0x2A}}));

  setConnection(kClientStateConnected, 0x2A);
  tunnelStarted = true;
  EXPECT_EQ(dispatch(json{{"MessageType", 7}}), (json{{"BytesReceived", 5000000000ll}, {"BytesSent", 1234}}));
  EXPECT_EQ(dispatch(json{{"MessageType", 9}}), (json{{"ConnectionState", 3}, {"TunnelIsStarted", "true"}}));
  const json details = dispatch(json{{"MessageType", 10}});
  EXPECT_EQ(details.at("ConnectDiagnostic"), 0);
  EXPECT_TRUE(details.contains("SecurityClass"));
  EXPECT_FALSE(details.contains("VirtualAddressIPv6"));
  // Without an IPv6 address of the session the tunnel's interface carries
  // the stand-in address: the details name it (the status tab's Virtual IPv6).
  session_.needsSynthesizedIpv6 = true;
  EXPECT_EQ(dispatch(json{{"MessageType", 10}}).value("VirtualAddressIPv6", ""), "fd36:769a:6da1:3f9f:a79:7cc8::");
  session_.needsSynthesizedIpv6 = false;
}

TEST_F(IpcDispatchTest, DebugLogFollowsTheServersChoice) {
  krv::testing::EventCapture events;
  const auto debugOffEvents = [&] { return events.withId(10529).size(); };
  // No server setting: the client may choose.
  dispatch(json{{"MessageType", 4}, {"EnableDebugLog", "false"}});
  EXPECT_EQ(debugOffEvents(), 1u);
  // The server decides (0 or 1): the request changes nothing.
  for (const char16_t* value : {u"0", u"1"}) {
    ASSERT_EQ(configSetWideString(u"14.56", 5, "LastVersion", "Settings", ConfigScope::ProfileCurrentSubkey), 0);
    char name[9];
    settingValueName(kSettingFollowEventsDebugEvents, name, sizeof name);
    const std::u16string text(value);
    ASSERT_EQ(configSetWideString(text.data(), static_cast<uint32_t>(text.size()), name, "Settings",
                                  ConfigScope::ProfileCurrentSubkey),
              0);
    uint32_t read = 2;
    ASSERT_EQ(configGetDwordSetting(kSettingFollowEventsDebugEvents, &read), 0);
    ASSERT_NE(read, 2u);
    dispatch(json{{"MessageType", 4}, {"EnableDebugLog", "false"}});
    EXPECT_EQ(debugOffEvents(), 1u);
  }
  dispatch(json{{"MessageType", 4}, {"EnableConsoleLog", "true"}});
  EXPECT_EQ(events.withId(10555).size(), 1u);
}

TEST_F(IpcDispatchTest, AuthAnswerAndCancelReachThePromptBridge) {
  std::vector<std::string> seen;
  IpcDispatchHooks hooks;
  hooks.authPromptResponse = [&](void*, const json& answer) { seen.push_back("answer:" + answer.value("AuthName", "")); };
  hooks.authPromptCancel = [&](void*) { seen.push_back("cancel"); };
  ipcSetDispatchHooks(hooks);
  EXPECT_EQ(dispatch(json{{"MessageType", 2}, {"AuthAction", "AuthActionOK"}, {"AuthName", "bob"}}), json::object());
  EXPECT_EQ(dispatch(json{{"MessageType", 2}, {"AuthAction", "AuthActionCancel"}}), json::object());
  EXPECT_EQ(seen, (std::vector<std::string>{"answer:bob", "cancel"}));
}

TEST_F(IpcDispatchTest, TestRequestsAndPresenceReachReporting) {
  std::vector<std::string> seen;
  IpcDispatchHooks hooks;
  hooks.reportingAppPresent = [&](bool present) { seen.push_back(present ? "present" : "absent"); };
  hooks.reportingCancelManualTest = [&] { seen.push_back("cancel"); };
  hooks.reportingRunBandwidthTest = [&](const std::optional<std::string>& comment) -> uint64_t {
    seen.push_back("bandwidth " + comment.value_or("-"));
    return 3;
  };
  hooks.reportingRunDiagnosticTest = [&](const std::optional<std::string>& comment) -> uint64_t {
    seen.push_back("diagnostics " + comment.value_or("-"));
    return 0;
  };
  hooks.reportingCanStartManualDiagnosticTest = [] { return true; };
  hooks.reportingCanStartManualBandwidthTest = [] { return false; };
  ipcSetDispatchHooks(hooks);
  EXPECT_EQ(dispatch(json{{"MessageType", 3}}), json::object());
  EXPECT_EQ(dispatch(json{{"MessageType", 13}, {"ReportingComment", "slow"}}), (json{{"TestExecStatus", 3}}));
  EXPECT_EQ(dispatch(json{{"MessageType", 14}, {"ReportingComment", 5}}), (json{{"TestExecStatus", 0}}));
  EXPECT_EQ(dispatch(json{{"MessageType", 15}}),
            (json{{"DiagsTestAvailable", "true"}, {"BandwidthTestAvailable", "false"}}));
  dispatch(json{{"MessageType", 0}, {"AppPresent", "true"}});
  ipcReportAppPresence(false);  // the local service's connection ended
  EXPECT_EQ(seen, (std::vector<std::string>{"cancel", "bandwidth slow", "diagnostics -", "present", "absent"}));
}

}  // namespace ipc_dispatch_test
}  // namespace krv
