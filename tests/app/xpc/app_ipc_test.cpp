// The typed IPC requests: the message of every builder, the reply rules of
// the requests that read their replies, answers on the main queue, and what
// a request that cannot be sent does.
#include "app/ipc/app_ipc.h"

#include <gtest/gtest.h>

#include "app/center/notification_center.h"
#include "tests/app/xpc/app_service_fixture.h"

namespace app_ipc_test {

using krv::app::KRVAppIpc;
using krv::app::KRVError;
using krv::app::NotificationCenter;
using namespace krv::app_service_fixture;

class AppIpcTest : public ::testing::Test {
 protected:
  AppIpcTest() {
    env_.presence->present = true;
    service_.script("SendIPC:withReply:", Value::array({Value::object()}));
  }
  std::vector<Value> sentMessages() {
    std::vector<Value> out;
    for (const auto& call : service_.callsOf("SendIPC:withReply:")) out.push_back(call.arguments[0]);
    return out;
  }
  // Runs the main queue until every reply sent so far has been handled: a
  // last request's reply comes after theirs.
  void settle() {
    auto done = std::make_shared<bool>(false);
    ASSERT_TRUE(krv::app::KRVIpcForwarder::sendMessage(Value{{"MessageType", 16}}, nullptr,
                                                        [done](const Value&) { *done = true; }));
    ASSERT_TRUE(env_.dispatch.pumpUntil([done] { return *done; }, 30000));
  }

  AppClientEnv env_;
  ScriptedExtensionService service_{env_.socketPath()};
};

TEST_F(AppIpcTest, EveryBuilderSendsItsMessage) {
  ASSERT_TRUE(service_.listening());
  KRVError error;
  const auto ignore = [](const Value&) {};
  struct Case {
    std::function<void()> send;
    Value expected;
  } cases[] = {
      {[&] { KRVAppIpc::setAppPresent(true, &error); }, {{"MessageType", 0}, {"AppPresent", "true"}}},
      {[&] { KRVAppIpc::setAppPresent(false, &error); }, {{"MessageType", 0}, {"AppPresent", "false"}}},
      {[&] { KRVAppIpc::requestAuthDialog(&error, ignore); }, {{"MessageType", 1}}},
      {[&] { KRVAppIpc::sendAuthResponseWithData(Value{{"AuthName", "alice"}, {"MessageType", 9}}, &error); },
       {{"MessageType", 2}, {"AuthName", "alice"}}},
      {[&] { KRVAppIpc::sendAuthResponseWithData(nullptr, &error); }, {{"MessageType", 2}}},
      {[] { KRVAppIpc::cancelNetworkTest(); }, {{"MessageType", 3}}},
      {[] { KRVAppIpc::setDebugLogEnabled(true); }, {{"MessageType", 4}, {"EnableDebugLog", "true"}}},
      {[] { KRVAppIpc::setConsoleLogEnabled(false); }, {{"MessageType", 4}, {"EnableConsoleLog", "false"}}},
      {[] { KRVAppIpc::setPacketCaptureEnabled(true); }, {{"MessageType", 4}, {"EnablePacketCapture", "true"}}},
      {[] { KRVAppIpc::setEventCategoryEnabled(false, 222); },
       {{"MessageType", 4}, {"EnableEventCategoryId", 222}, {"EnableEventCategoryValue", "false"}}},
      {[] { KRVAppIpc::updateDeviceName(); }, {{"MessageType", 5}}},
      {[&] { KRVAppIpc::resumeLogging(&error, ignore); }, {{"MessageType", 6}}},
      {[&] { KRVAppIpc::requestByteCounts(&error, ignore); }, {{"MessageType", 7}}},
      {[] { KRVAppIpc::requestByteCountsAndNotify(); }, {{"MessageType", 7}}},
      {[&] { KRVAppIpc::requestEventLogSize(&error, ignore); }, {{"MessageType", 8}}},
      {[&] { KRVAppIpc::requestStatus(&error, ignore); }, {{"MessageType", 9}}},
      {[&] { KRVAppIpc::requestSessionDetails(&error, ignore); }, {{"MessageType", 10}}},
      {[] { KRVAppIpc::requestSessionDetailsAndNotify(); }, {{"MessageType", 10}}},
      {[&] { KRVAppIpc::requestBalloon(&error, ignore); }, {{"MessageType", 11}}},
      {[&] { KRVAppIpc::clearEventLog(&error, ignore); }, {{"MessageType", 12}}},
      {[] { KRVAppIpc::startBandwidthTestWithComment("slow at noon", nullptr); },
       {{"MessageType", 13}, {"ReportingComment", "slow at noon"}}},
      {[] { KRVAppIpc::startDiagnosticTestWithComment(std::nullopt, nullptr); }, {{"MessageType", 14}}},
      {[] { KRVAppIpc::canStartNetworkTests(nullptr); }, {{"MessageType", 15}}},
      {[&] { KRVAppIpc::sendTestMessage(&error, ignore); }, {{"MessageType", 16}}},
      {[&] { KRVAppIpc::preDisconnect(&error, ignore); }, {{"MessageType", 17}}},
  };
  std::vector<Value> expected;
  for (const Case& c : cases) {
    c.send();
    expected.push_back(c.expected);
  }
  ASSERT_TRUE(waitUntil([&] { return sentMessages().size() >= expected.size(); }));
  EXPECT_EQ(sentMessages(), expected);
  EXPECT_TRUE(KRVAppIpc::isIpcEnabled());
}

TEST_F(AppIpcTest, RepliesBecomeNotificationsAndValues) {
  ASSERT_TRUE(service_.listening());
  std::vector<std::pair<std::string, Value>> posted;
  auto& center = NotificationCenter::defaultCenter();
  const auto observe = [&posted](const std::string& name, const Value& info) { posted.emplace_back(name, info); };
  const auto byteCounts = center.addObserver(krv::app::KRVVPNNotificationByteCounts, observe);
  const auto details = center.addObserver(krv::app::KRVVPNNotificationSessionDetails, observe);

  // An empty byte count posts nothing; an empty session detail posts.
  EXPECT_TRUE(KRVAppIpc::requestByteCountsAndNotify());
  EXPECT_TRUE(KRVAppIpc::requestSessionDetailsAndNotify());
  settle();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], std::make_pair(std::string(krv::app::KRVVPNNotificationSessionDetails), Value::object()));

  service_.script("SendIPC:withReply:", Value::array({Value{{"BytesReceived", 10}, {"BytesSent", 20}}}));
  EXPECT_TRUE(KRVAppIpc::requestByteCountsAndNotify());
  settle();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[1].second, (Value{{"BytesReceived", 10}, {"BytesSent", 20}}));
  center.removeObserver(byteCounts);
  center.removeObserver(details);

  struct StatusCase {
    Value reply;
    uint32_t status;
  } statusCases[] = {{Value::object(), 1}, {Value{{"TestExecStatus", 4}}, 4}, {Value{{"TestExecStatus", 0}}, 0}};
  for (const auto& c : statusCases) {
    service_.script("SendIPC:withReply:", Value::array({c.reply}));
    std::optional<uint32_t> got;
    KRVAppIpc::startDiagnosticTestWithComment(std::nullopt, [&got](uint32_t s) { got = s; });
    ASSERT_TRUE(env_.dispatch.pumpUntil([&] { return got.has_value(); }, 30000)) << c.reply.dump();
    EXPECT_EQ(*got, c.status) << c.reply.dump();
  }

  struct AvailabilityCase {
    Value reply;
    bool diagnostics, bandwidth;
  } availability[] = {
      {Value{{"DiagsTestAvailable", "true"}, {"BandwidthTestAvailable", "true"}}, true, true},
      {Value{{"DiagsTestAvailable", "True"}, {"BandwidthTestAvailable", "TRUE"}}, false, false},
      {Value{{"BandwidthTestAvailable", "true"}}, false, true},
      {Value{{"DiagsTestAvailable", 1}}, false, false},
  };
  for (const auto& c : availability) {
    service_.script("SendIPC:withReply:", Value::array({c.reply}));
    std::optional<std::pair<bool, bool>> got;
    KRVAppIpc::canStartNetworkTests([&got](bool d, bool b) { got = std::make_pair(d, b); });
    ASSERT_TRUE(env_.dispatch.pumpUntil([&] { return got.has_value(); }, 30000)) << c.reply.dump();
    EXPECT_EQ(*got, std::make_pair(c.diagnostics, c.bandwidth)) << c.reply.dump();
  }
}

TEST_F(AppIpcTest, RepliesRunOnTheMainQueueInArrivalOrder) {
  ASSERT_TRUE(service_.listening());
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) KRVAppIpc::sendTestMessage(nullptr, [&order, i](const Value&) { order.push_back(i); });
  ASSERT_TRUE(waitUntil([&] { return sentMessages().size() == 5; }));
  // Nothing runs until the main queue does.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(order.empty());
  ASSERT_TRUE(env_.dispatch.pumpUntil([&] { return order.size() == 5; }, 30000));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(AppIpcTest, AReplyOutsideTheSchemaIsATransportFailure) {
  ASSERT_TRUE(service_.listening());
  service_.script("SendIPC:withReply:", Value::array({Value::array({1, 2})}));
  bool answered = false;
  EXPECT_TRUE(KRVAppIpc::requestStatus(nullptr, [&answered](const Value&) { answered = true; }));
  ASSERT_TRUE(waitUntil([&] { return env_.log.count("Error sending VPN IPC") == 1; }));
  env_.dispatch.pump();
  EXPECT_FALSE(answered);
  EXPECT_EQ(env_.log.count("Error with asynchronous XPC Client"), 1u);
}

TEST_F(AppIpcTest, WithoutTheExtensionRequestsFailAndTheTestsAnswerAtOnce) {
  env_.presence->present = false;
  KRVError error;
  EXPECT_FALSE(KRVAppIpc::setAppPresent(true, &error));
  EXPECT_EQ(error.domain, "com.korvalis.Tessaru.ErrorDomain");
  EXPECT_EQ(error.code, 0);
  bool replied = false;
  EXPECT_FALSE(KRVAppIpc::requestStatus(nullptr, [&replied](const Value&) { replied = true; }));
  std::optional<uint32_t> status;
  KRVAppIpc::startBandwidthTestWithComment("x", [&status](uint32_t s) { status = s; });
  std::optional<std::pair<bool, bool>> tests;
  KRVAppIpc::canStartNetworkTests([&tests](bool d, bool b) { tests = std::make_pair(d, b); });
  KRVAppIpc::cancelNetworkTest();
  EXPECT_FALSE(status.has_value()) << "answered on the main queue, not inline";
  env_.dispatch.pump();
  EXPECT_FALSE(replied);
  EXPECT_EQ(status, 1u);
  EXPECT_EQ(tests, std::make_pair(false, false));
  EXPECT_EQ(env_.log.count("Error canceling network test: "), 1u);
  EXPECT_TRUE(service_.calls().empty());
}

class AppIpcRealServiceTest : public ::testing::Test {
 protected:
  AppClientEnv env_;
  RealExtensionService service_{env_.dir.path()};
};

TEST_F(AppIpcRealServiceTest, TheDispatcherAnswersStatusAndTestMessage) {
  ASSERT_TRUE(service_.start());
  env_.presence->present = true;
  std::optional<Value> status, test;
  EXPECT_TRUE(KRVAppIpc::requestStatus(nullptr, [&status](const Value& r) { status = r; }));
  EXPECT_TRUE(KRVAppIpc::sendTestMessage(nullptr, [&test](const Value& r) { test = r; }));
  ASSERT_TRUE(env_.dispatch.pumpUntil([&] { return status && test; }, 30000));
  EXPECT_TRUE(status->contains("ConnectionState")) << status->dump();
  EXPECT_EQ(*test, (Value{{"Test Message Response", "Test Value"}}));
  EXPECT_TRUE(KRVAppIpc::setAppPresent(true, nullptr));
  ASSERT_TRUE(waitUntil([] { return ::VpnExtensionInfo::isAppPresent(); }));
}

}  // namespace app_ipc_test
