// A wrong password from the outside: the gateway refuses alice's stored
// password, and the session must end unconnected with the authentication
// failure's reason instead of trying again and again: 51 when the user
// cancels the credentials dialog, 146 when the profile allows no dialog.
// Both are hard reasons: no automatic reconnect, the session core leaves its
// ready state and the provider is told to stop.
//
// The first connection of a new device (the identifier exchange) is the one
// refused; its end ends the client's own connection too, which waits for the
// identifier. So the gateway refuses the password once and the application
// sees at most one dialog.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/tunnel_bed_e2e_fixture.h"

namespace auth_failure_e2e_test {

using krv::e2e::ChildProgram;
using krv::e2e::TunnelBedE2eTest;
using krv::platform::xpc::Value;

constexpr const char* kEventLogonRefused = "4027";
constexpr const char* kEventConnectionOpen = "10920";
constexpr const char* kEventConnectionEnded = "10406";
constexpr const char* kEventConnectionReleased = "22008";
constexpr const char* kEventStateChange = "10910";
constexpr const char* kEventSessionDropped = "10923";
constexpr const char* kEventAttributeParsed = "4003";
constexpr const char* kEventAttributeQueued = "4029";
constexpr const char* kEventBindingReleased = "4047";

// The number after `label` in an event line, or -1.
int numberAfter(const std::string& line, const std::string& label) {
  const size_t at = line.find(label);
  if (at == std::string::npos) return -1;
  return std::atoi(line.c_str() + at + label.size());
}

struct WrongPasswordCase {
  const char* name;
  const char* addOptions;  // more of the profile's options
  int dialogs;             // credentials dialogs the application sees
  int reason;              // the reason the session ends with
};
void PrintTo(const WrongPasswordCase& k, std::ostream* out) { *out << k.name; }

class AuthFailureE2eTest : public TunnelBedE2eTest, public ::testing::WithParamInterface<WrongPasswordCase> {};

TEST_P(AuthFailureE2eTest, AWrongPasswordEndsUnconnectedWithTheAuthenticationFailureReason) {
  const WrongPasswordCase& k = GetParam();
  std::unique_ptr<ChildProgram> gateway = startGateway();
  ASSERT_TRUE(gateway->running()) << gateway->errors();
  std::unique_ptr<ChildProgram> desktop = startDesktopUser();
  std::unique_ptr<ChildProgram> daemon = startDaemon();
  ASSERT_TRUE(daemon->waitForOutput("running")) << daemon->output() << daemon->errors();

  std::string text;
  ASSERT_EQ(vpnctl(std::string("add corp --server ") + krv::testing::kBedServiceAddress +
                       " --user alice --password-stdin" + k.addOptions,
                   &text, "Wrong-1"),
            0)
      << text;
  ASSERT_EQ(vpnctl("start corp", &text), 0) << text;
  ASSERT_TRUE(waitForProvider("Started State", &text)) << text;

  // Play the application: cancel each dialog until the provider stops.
  int dialogs = 0;
  bool stopped = false;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!stopped && std::chrono::steady_clock::now() < giveUp) {
    const Value prompt = ipc(Value{{"MessageType", 1}});
    if (prompt.size() > 1) {  // more than the message type
      ++dialogs;
      // A dialog after a refusal tells the user why.
      if (prompt.value("AuthPromptType", 0) == 12) {
        EXPECT_FALSE(prompt.value("AuthError", "").empty()) << prompt.dump();
      }
      ipc(Value{{"MessageType", 2}, {"AuthAction", "AuthActionCancel"}});
    }
    vpnctl("status", &text);
    stopped = text.find("provider Stopped State") != std::string::npos;
    if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(stopped) << "the session did not end; dialogs: " << dialogs << "\n" << text << "\n" << eventLogText();
  EXPECT_EQ(dialogs, k.dialogs);

  // Unconnected: the session core is no longer ready and the tunnel is down.
  const Value status = ipc(Value{{"MessageType", 9}});
  EXPECT_EQ(status.value("ConnectionState", -1), 0) << status.dump();
  EXPECT_FALSE(status.contains("TunnelIsStarted")) << status.dump();
  EXPECT_FALSE(credentialsDialogShown());

  // Every connection the session opened was released (the event log is
  // written behind the session, so wait for it to catch up).
  std::string events;
  const auto logGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    events = eventLogText();
    const size_t opened = eventLines(events, kEventConnectionOpen).size();
    if (opened > 0 && eventLines(events, kEventConnectionReleased).size() >= opened) break;
    ASSERT_LT(std::chrono::steady_clock::now(), logGiveUp) << "a connection was left open\n" << events;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  // One refusal, and the session ended by the failure's reason.
  const size_t refusals = eventLines(events, kEventLogonRefused).size();
  EXPECT_EQ(refusals, 1u) << events;
  const std::vector<std::string> ended = eventLines(events, kEventConnectionEnded);
  ASSERT_FALSE(ended.empty()) << events;
  for (const std::string& line : ended) EXPECT_EQ(numberAfter(line, "reason "), k.reason) << line;
  for (const std::string& line : eventLines(events, kEventConnectionReleased)) {
    EXPECT_EQ(numberAfter(line, "reason "), k.reason) << line;
  }

  // The events that name texts of the resources (connection states,
  // disconnect reasons, attribute types) were formatted, not refused.
  EXPECT_FALSE(eventLines(events, kEventStateChange).empty()) << events;
  for (const char* id : {kEventStateChange, kEventSessionDropped, kEventConnectionEnded, kEventAttributeQueued,
                         kEventAttributeParsed, kEventBindingReleased}) {
    for (const std::string& line : eventLines(events, id)) {
      EXPECT_EQ(line.find("\tEvent Log\t"), std::string::npos) << "not formatted: " << line;
    }
  }

  // The hard reason allows no reconnect: the gateway sees no new connection
  // (Sync) after the end, and the session stays down.
  const auto syncs = [&] {
    const Value stats = Value::parse(gatewayControl("stats"), nullptr, false);
    return stats.is_object() ? stats.value("syncs", -1) : -1;
  };
  const int syncsAtTheEnd = syncs();
  EXPECT_GE(syncsAtTheEnd, 1);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(syncs(), syncsAtTheEnd);
  EXPECT_EQ(ipcConnectionState(), 0);
  vpnctl("status", &text);
  EXPECT_NE(text.find("provider Stopped State"), std::string::npos) << text;

  stopAndCheckPrograms(*daemon, *gateway);
}

// Headless: a user is at the desktop but no application runs; the machine
// is driven by krv-vpnctl alone.
// The refused password holds the session at a credentials prompt, and the
// control socket says so: status names the refusal, its reason and the
// wait; a second start fails with the same words instead of sending the
// same password again. An application that comes later finds the prompt and
// its answer connects the session.
class HeadlessAuthFailureE2eTest : public TunnelBedE2eTest {};

TEST_F(HeadlessAuthFailureE2eTest, ARefusedPasswordIsToldByStatusAndAStartFails) {
  std::unique_ptr<ChildProgram> gateway = startGateway();
  ASSERT_TRUE(gateway->running()) << gateway->errors();
  std::unique_ptr<ChildProgram> desktop = startDesktopUser();
  std::unique_ptr<ChildProgram> daemon = startDaemon();
  ASSERT_TRUE(daemon->waitForOutput("running")) << daemon->output() << daemon->errors();

  std::string text;
  ASSERT_EQ(vpnctl(std::string("add corp --server ") + krv::testing::kBedServiceAddress + " --user alice --password-stdin",
                   &text, "Wrong-1"),
            0)
      << text;
  ASSERT_EQ(vpnctl("start corp", &text), 0) << text;

  // Only krv-vpnctl asks: status tells the refusal and the wait.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (text.find("note credentials refused") == std::string::npos && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    vpnctl("status", &text);
  }
  ASSERT_NE(text.find("note credentials refused ("), std::string::npos) << text << "\n" << eventLogText();
  EXPECT_NE(text.find("); waiting for credentials\n"), std::string::npos) << text;
  EXPECT_NE(text.find("connection state 2 "), std::string::npos) << text;
  EXPECT_NE(text.find("provider Started State"), std::string::npos) << text;

  // Starting it again does not send the refused password once more.
  const Value stats = Value::parse(gatewayControl("stats"), nullptr, false);
  const int syncs = stats.is_object() ? stats.value("syncs", -1) : -1;
  EXPECT_NE(vpnctl("start corp", &text), 0) << text;
  EXPECT_NE(text.find("credentials refused"), std::string::npos) << text;
  EXPECT_NE(text.find("waiting for credentials; the start changes nothing"), std::string::npos) << text;
  const Value after = Value::parse(gatewayControl("stats"), nullptr, false);
  EXPECT_EQ(after.is_object() ? after.value("syncs", -1) : -1, syncs);
  std::string events;
  EXPECT_TRUE(waitForEvents(kEventLogonRefused, 1, &events)) << events;
  EXPECT_EQ(eventLines(events, kEventLogonRefused).size(), 1u) << events;

  // An application that comes now answers the prompt that waited.
  ASSERT_TRUE(answerCredentialsDialog("alice", "Secret-42"));
  EXPECT_TRUE(waitUntil([&] { return controlConnectionState(&text) == 3; }, std::chrono::seconds(60)))
      << text << "\n" << eventLogText();
  vpnctl("status", &text);
  EXPECT_EQ(text.find("note "), std::string::npos) << text;

  stopAndCheckPrograms(*daemon, *gateway);
}

INSTANTIATE_TEST_SUITE_P(
    WrongPassword, AuthFailureE2eTest,
    ::testing::Values(
        // The user cancels every credentials dialog the session shows.
        WrongPasswordCase{"DialogCancelled", "", 1, 51},
        // The profile forbids dialogs: the session gives up at the refusal.
        WrongPasswordCase{"DialogsNotAllowed", " --config neverprompt=true", 0, 146}),
    [](const ::testing::TestParamInfo<WrongPasswordCase>& info) { return std::string(info.param.name); });

}  // namespace auth_failure_e2e_test
