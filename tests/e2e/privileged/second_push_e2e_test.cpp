// A later settings push reaches the tunnel interface again: after the
// gateway changes the DNS server it pushes and the session reconnects, the
// daemon applies the new configuration (the interface record carries the
// DNS servers, so the change is named "vnicConfig") and dev's resolv.conf
// names the new server; a push that changes nothing applies nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/e2e/tunnel_bed_e2e_fixture.h"

namespace krv::e2e {
namespace {

constexpr const char* kEventVnicSkipped = "11041";
constexpr const char* kEventVnicChanged = "11042";
constexpr const char* kSecondDnsServer = "10.201.3.53";

class SecondPushE2eTest : public TunnelBedE2eTest {
 protected:
  int gatewaySyncs() {
    const nlohmann::json stats = nlohmann::json::parse(gatewayControl("stats"), nullptr, false);
    if (!stats.is_object() || !stats.contains("syncs")) return -1;
    return stats["syncs"].get<int>();
  }
  // A soft abort (68) and the session back in state 3 on a new connection.
  bool reconnect(std::string* trace) {
    const int syncsBefore = gatewaySyncs();
    if (gatewayControl("abort 68") != "ok") return false;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < giveUp) {
      if (gatewaySyncs() > syncsBefore && ipcConnectionState() == 3) return waitForTunnelSettings(trace);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    *trace = "syncs " + std::to_string(gatewaySyncs()) + " state " + std::to_string(ipcConnectionState()) + "\n" +
             eventLogText();
    return false;
  }
  // Whether an event `id` past the first `after` of them holds `text`,
  // waiting for the log to show it (it is written in batches).
  bool waitForEventWith(const char* id, size_t after, const std::string& text, std::string* events) {
    const auto giveUp = std::chrono::steady_clock::now() + testing::kTestWaitBound;
    while (std::chrono::steady_clock::now() < giveUp) {
      *events = eventLogText();
      const std::vector<std::string> lines = eventLines(*events, id);
      for (size_t i = after; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
  bool waitForResolvConfLine(const std::string& line) {
    const auto giveUp = std::chrono::steady_clock::now() + testing::kTestWaitBound;
    while (std::chrono::steady_clock::now() < giveUp) {
      if (readWholeFile(resolvConf()).find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
};

TEST_F(SecondPushE2eTest, AChangedDnsServerAppliesAgainAndAnUnchangedPushIsSkipped) {
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(startConnected(&programs));
  const std::string firstLine = std::string("nameserver ") + testing::kBedCorpAddress + "\n";
  ASSERT_TRUE(waitForResolvConfLine(firstLine)) << readWholeFile(resolvConf());

  // The first connection's apply is in the log before anything is counted.
  std::string events;
  ASSERT_TRUE(waitForEvents(kEventVnicChanged, 1, &events)) << events;
  const size_t changesBefore = eventLines(events, kEventVnicChanged).size();
  ASSERT_EQ(gatewayControl(std::string("push-dns ") + kSecondDnsServer), "ok");
  std::string trace;
  ASSERT_TRUE(reconnect(&trace)) << trace;
  const std::string secondLine = std::string("nameserver ") + kSecondDnsServer + "\n";
  ASSERT_TRUE(waitForResolvConfLine(secondLine)) << readWholeFile(resolvConf()) << eventLogText();
  EXPECT_EQ(readWholeFile(resolvConf()).find(firstLine), std::string::npos) << readWholeFile(resolvConf());
  EXPECT_TRUE(waitForEventWith(kEventVnicChanged, changesBefore, "vnicConfig", &events)) << events;

  // The same push once more: nothing to apply.
  const size_t skipsBefore = eventLines(events, kEventVnicSkipped).size();
  ASSERT_TRUE(reconnect(&trace)) << trace;
  std::string after;
  ASSERT_TRUE(waitForEvents(kEventVnicSkipped, skipsBefore + 1, &after)) << after;
  EXPECT_NE(readWholeFile(resolvConf()).find(secondLine), std::string::npos) << readWholeFile(resolvConf());

  stopAndCheckPrograms(*programs.daemon, *programs.gateway);
}

TEST_F(SecondPushE2eTest, TheControlCommandRefusesWhatIsNotAnAddressList) {
  std::unique_ptr<ChildProgram> gateway = startGateway({});
  ASSERT_TRUE(gateway->running()) << gateway->errors();
  for (const char* bad : {"push-dns", "push-dns corp", "push-dns 10.0.0.1,", "push-dns ::1"}) {
    EXPECT_EQ(gatewayControl(bad).rfind("error: ", 0), 0u) << bad;
  }
  EXPECT_EQ(gatewayControl("push-dns 10.0.0.1,10.0.0.2"), "ok");
}

}  // namespace
}  // namespace krv::e2e
