// Analytics samples through the real tunnel: krv-testgw pushes the reporting
// server (https in corp), its certificate pin, the token and a one-minute
// interval, then (over its control socket, while the session is up) the
// address; the daemon starts reporting, and its first sample reaches
// nginx-light in corp with its baseline, gzipped, with the Basic PID:token
// credentials (nginx checks them; its echo module keeps each body as a
// file). The sample's file is then deleted and the reporting status reads
// "Active". A wrong pin keeps the samples, the right one drains them, oldest
// first. A log archive posted by the extension's log upload dispatcher (run
// in this test process in dev, its connections made through the daemon's
// utun0 by a provider double, as the HTTP client's end-to-end case does)
// reaches the same server byte-exact. The CA and the server's certificate
// are made for the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "session/extension_state/vpn_extension_info.h"
#include "reporting/logs/upload/extension_logs_dispatcher.h"
#include "tests/e2e/gzip_body.h"
#include "tests/e2e/reports_server.h"
#include "testing/gateway/gateway_identifier.h"
#include "tests/e2e/tunnel_bed_e2e_fixture.h"
#include "tests/e2e/utun_provider.h"
#include "tests/fixtures/http_task_fixture.h"
#include "tests/fixtures/reporting_settings_env.h"
#include "tests/fixtures/manual_dispatch.h"

namespace krv::e2e {
namespace reporting_upload_e2e {

constexpr const char* kToken = "tok-e2e";
// The reporting pipeline's records: a new upload session made, an upload
// that failed.
constexpr const char* kEventNewUploadSession = "38171";
constexpr const char* kEventUploadFailed = "38158";
// A sample completed ("Sample N complete: ...").
constexpr const char* kEventSampleComplete = "38147";
// What krv-testgw offers as the device's persistent identifier (stored as
// UTF-16 text by the session core).
const std::string kGatewayPid(krv::testgw::kGatewayDefaultIdentifier);
// The PID the log upload of this test process presents.
constexpr const char* kLogsPid = "PID-logs";

// The string value of the first key of the daemon's settings file that ends
// with `suffix`.
std::optional<std::string> daemonStoredText(const std::string& file, const std::string& suffix) {
  const std::string bytes = readWholeFile(file);
  if (bytes.size() < 12 || bytes.compare(0, 4, "KRVD") != 0) return std::nullopt;
  const auto u32 = [&bytes](size_t at) {
    uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(k)]);
    return v;
  };
  const uint32_t count = u32(8);
  size_t at = 12;
  for (uint32_t i = 0; i < count && at + 5 <= bytes.size(); ++i) {
    const char type = bytes[at];
    const uint32_t keyLength = u32(at + 1);
    if (at + 5 + keyLength + 4 > bytes.size()) return std::nullopt;
    const std::string key = bytes.substr(at + 5, keyLength);
    const uint32_t valueLength = u32(at + 5 + keyLength);
    const size_t value = at + 9 + keyLength;
    if (value + valueLength > bytes.size()) return std::nullopt;
    if (type == 2 && key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return bytes.substr(value, valueLength);
    }
    at = value + valueLength;
  }
  return std::nullopt;
}

class ReportingUploadE2eTest : public TunnelBedE2eTest {
 protected:
  std::string group() const { return root() + "/Q8RT2ZK5MV.group.com.korvalis.Tessaru"; }
  std::string samplesFolder() const { return group() + "/Container/Samples"; }
  std::string settingsFile() const { return group() + "/Preferences/Q8RT2ZK5MV.group.com.korvalis.Tessaru.defaults"; }
  std::vector<std::string> sampleFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(samplesFolder(), ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find('_') != std::string::npos) out.push_back(name);
    }
    return out;
  }

  // nginx in corp, letting in the gateway's PID and this process's.
  void startReportsServer() { reports_.start(bed_, files_, {kGatewayPid, kLogsPid}, kToken, "ingest|logs"); }
  // The session with the pin, the token and a one-minute interval pushed,
  // then the address while the session is up: reporting starts when its
  // settings become configured.
  void startReporting(ConnectedPrograms* programs) {
    ASSERT_NO_FATAL_FAILURE(startConnected(
        programs, {"--push-setting", "24877=" + pin(), "--push-setting", std::string("24875=") + kToken,
                   "--push-setting", "24832=1"}));
    ASSERT_EQ(gatewayControl("push-setting 24876=" + address()), "ok");
  }
  std::string pin() const { return reports_.pin(); }
  static std::string address(const std::string& path = "/ingest") { return ReportsServer::address(path); }
  std::vector<std::string> bodies() const { return reports_.bodies(); }
  // The start times of the samples nginx received, in arrival order.
  std::vector<std::string> receivedStarts() {
    std::vector<std::string> out;
    for (const std::string& body : bodies()) {
      const std::optional<std::string> json = gunzip(body);
      const nlohmann::json sample = json ? nlohmann::json::parse(*json, nullptr, false) : nlohmann::json();
      out.push_back(sample.is_object() ? sample.value("startTime", "?") : "?");
    }
    return out;
  }
  std::string reportingStatus() {
    return daemonStoredText(settingsFile(), "\\ReportingStatus").value_or("(none)");
  }
  // One event of the client (a new user group), then, its second closed, a
  // changed interval, which completes the sample at once. *completed: the
  // sequence number of the sample the change completed (read from the
  // event log, once it is there).
  void completeASampleWithAnEvent(int round, std::optional<uint64_t>* completed = nullptr) {
    const std::string group = "group-" + std::to_string(round);
    ASSERT_EQ(gatewayControl("push-setting 8194=" + group), "ok");
    // Applied (the session core logs it), and its second over.
    ASSERT_TRUE(waitUntil([&] { return eventLogText().find("= " + group) != std::string::npos; },
                          std::chrono::seconds(30)))
        << eventLogText();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const size_t before = eventLines(eventLogText(), kEventSampleComplete).size();
    ASSERT_EQ(gatewayControl(std::string("push-setting 24832=") + (round % 2 ? "2" : "1")), "ok");
    if (!completed) return;
    std::vector<std::string> lines;
    ASSERT_TRUE(waitUntil(
        [&] {
          lines = eventLines(eventLogText(), kEventSampleComplete);
          return lines.size() > before;
        },
        testing::kTestWaitBound))
        << "no sample completed by the changed interval\n" << eventLogText();
    const size_t at = lines.back().find("Sample ");
    ASSERT_NE(at, std::string::npos) << lines.back();
    *completed = std::strtoull(lines.back().c_str() + at + 7, nullptr, 10);
  }
  // Whether the server received the sample with this sequence number.
  bool receivedSample(uint64_t sequence) {
    for (const std::string& body : bodies()) {
      const std::optional<std::string> json = gunzip(body);
      const nlohmann::json sample = json ? nlohmann::json::parse(*json, nullptr, false) : nlohmann::json();
      if (sample.is_object() && sample.value("sequence", uint64_t{0}) == sequence) return true;
    }
    return false;
  }

  // Polls until done() holds; each change of progress() starts the suite's
  // wait bound again, so a run of steps has the bound for each step.
  static bool waitWhileProgressing(const std::function<size_t()>& progress, const std::function<bool()>& done) {
    size_t seen = progress();
    auto giveUp = std::chrono::steady_clock::now() + testing::kTestWaitBound;
    while (!done()) {
      const size_t now = progress();
      if (now != seen) {
        seen = now;
        giveUp = std::chrono::steady_clock::now() + testing::kTestWaitBound;
      } else if (std::chrono::steady_clock::now() > giveUp) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  ReportsServer reports_;
};

TEST_F(ReportingUploadE2eTest, TheFirstSampleReachesTheServerThroughTheTunnelWithItsBaseline) {
  ASSERT_NO_FATAL_FAILURE(startReportsServer());
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(startReporting(&programs));
  // The sample the start opened closes on demand rather than in a minute.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_NO_FATAL_FAILURE(completeASampleWithAnEvent(1));

  const bool arrived = waitUntil([&] { return !bodies().empty(); }, std::chrono::seconds(120));
  ASSERT_TRUE(arrived) << "no sample reached the server\n"
                       << reports_.logs() << eventLogText();
  const std::optional<std::string> json = gunzip(bodies().front());
  ASSERT_TRUE(json) << "the first body is not gzip";
  const nlohmann::json sample = nlohmann::json::parse(*json, nullptr, false);
  ASSERT_TRUE(sample.is_object()) << *json;
  EXPECT_TRUE(sample.contains("baseline")) << *json;
  EXPECT_TRUE(sample.contains("startTime"));
  EXPECT_TRUE(reports_.waitForAccessLine("\"POST /ingest HTTP/1.1\" 200")) << reports_.accessLog();

  // The server took it: the sample's file goes and the status reads Active.
  EXPECT_TRUE(waitUntil([&] { return sampleFiles().empty(); }, std::chrono::seconds(60)))
      << "left: " << sampleFiles().size();
  EXPECT_TRUE(waitUntil([&] { return reportingStatus() == "Active"; }, std::chrono::seconds(30))) << reportingStatus();

  stopAndCheckPrograms(*programs.daemon, *programs.gateway);
}

// Another certificate's pin makes the uploads fail and keeps the samples; the
// right pin drains the backlog, oldest first. Samples are completed on
// demand: each new user group is an event, and each changed interval
// completes the sample at once.
TEST_F(ReportingUploadE2eTest, AWrongPinKeepsTheSamplesAndTheRightOneDrainsThemOldestFirst) {
  ASSERT_NO_FATAL_FAILURE(startReportsServer());
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(startReporting(&programs));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // The sample the changed interval completes, and every one before it, go
  // under the right pin. (The start's first tick completes one too when
  // the sample it finds opened in an earlier second, as on a slow machine;
  // samples go oldest first.)
  std::optional<uint64_t> first;
  ASSERT_NO_FATAL_FAILURE(completeASampleWithAnEvent(1, &first));
  ASSERT_TRUE(waitUntil([&] { return receivedSample(*first) && sampleFiles().empty(); }, std::chrono::seconds(60)))
      << "sample " << *first << " not received\n" << reports_.accessLog() << eventLogText();
  const size_t delivered = bodies().size();

  ASSERT_EQ(gatewayControl("push-setting 24877=" + std::string(64, 'a')), "ok");
  ASSERT_NO_FATAL_FAILURE(completeASampleWithAnEvent(2));
  ASSERT_TRUE(waitUntil([&] { return sampleFiles().size() == 1; }, std::chrono::seconds(60)));
  ASSERT_NO_FATAL_FAILURE(completeASampleWithAnEvent(3));
  ASSERT_TRUE(waitUntil([&] { return sampleFiles().size() == 2; }, std::chrono::seconds(60)));
  // Every attempt under the wrong pin has had its answer: each made a new
  // session (the first for the changed pin, the rest after an error) and
  // each failed. An attempt still under way when the right pin comes would
  // hold back the next sample's delivery until the one after.
  std::string events;
  ASSERT_TRUE(waitUntil(
      [&] {
        events = eventLogText();
        const size_t failed = eventLines(events, kEventUploadFailed).size();
        return failed > 0 && eventLines(events, kEventNewUploadSession).size() == failed + 1;
      },
      testing::kTestWaitBound))
      << events;
  EXPECT_EQ(bodies().size(), delivered) << reports_.accessLog() << ::testing::PrintToString(receivedStarts()) << "\n"
                                       << events;
  EXPECT_NE(reportingStatus(), "Active");

  ASSERT_EQ(gatewayControl("push-setting 24877=" + pin()), "ok");
  ASSERT_NO_FATAL_FAILURE(completeASampleWithAnEvent(4));
  // The three samples go one after another, each over a new TLS connection
  // through the tunnel (half a minute each on a busy machine): the wait
  // allows the suite's bound for each of them, not for all three.
  ASSERT_TRUE(waitWhileProgressing([&] { return bodies().size(); }, [&] { return bodies().size() == delivered + 3; }))
      << reports_.accessLog() << eventLogText();
  const std::vector<std::string> starts = receivedStarts();
  EXPECT_TRUE(std::is_sorted(starts.begin(), starts.end())) << ::testing::PrintToString(starts);
  EXPECT_TRUE(waitWhileProgressing([&] { return sampleFiles().size(); }, [&] { return sampleFiles().empty(); }))
      << "left: " << ::testing::PrintToString(sampleFiles()) << "\n" << reports_.logs() << eventLogText();
  EXPECT_TRUE(waitUntil([&] { return reportingStatus() == "Active"; }, std::chrono::seconds(30))) << reportingStatus();

  stopAndCheckPrograms(*programs.daemon, *programs.gateway);
}

// The extension's log upload through the tunnel: forced through it by 28678,
// the archive is posted over the daemon's utun0 with the Basic credentials
// nginx checks, and arrives as it was written.
TEST_F(ReportingUploadE2eTest, ALogArchiveArrivesByteExactThroughTheTunnel) {
  ASSERT_NO_FATAL_FAILURE(startReportsServer());
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(startConnected(&programs));

  std::string archive(300000, '\0');
  std::mt19937 random(78);
  for (char& c : archive) c = static_cast<char>(random());
  const std::string archivePath = files_.file("logs-copy.zip");
  testing::writeTextFile(archivePath, archive);

  int64_t result = 0;
  std::atomic<int> tunnelConnections{0};
  bed_.runInDev([&] {
    reporting::testing_support::ReportingSettingsEnv settings;
    settings.configure(address("/logs"), pin(), kToken, kLogsPid);
    settings.set(28678, "1");
    testing::ThreadedDispatch dispatch;
    const auto provider = utunProvider({}, &tunnelConnections);  // the extension holds it weakly
    VpnExtensionInfo::setProvider(provider);
    auto done = std::make_shared<std::promise<int64_t>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    reporting::ExtensionLogsDispatcher::init()->uploadLogFile(
        address("/logs"), "/app/logs.zip", archivePath, archive.size(),
        [done, calls](int64_t code, const std::string&, const std::string&, const std::string&) {
          if (calls->fetch_add(1) == 0) done->set_value(code);
        });
    std::future<int64_t> answer = done->get_future();
    if (answer.wait_for(std::chrono::seconds(120)) == std::future_status::ready) result = answer.get();
    VpnExtensionInfo::resetForTesting();
  });
  EXPECT_EQ(result, 200) << reports_.logs();
  EXPECT_EQ(tunnelConnections.load(), 1);
  const std::vector<std::string> received = bodies();
  ASSERT_EQ(received.size(), 1u) << reports_.accessLog();
  EXPECT_TRUE(received.front() == archive) << received.front().size() << " bytes arrived";
  EXPECT_NE(reports_.accessLog().find("\"POST /logs HTTP/1.1\" 200"), std::string::npos)
      << reports_.accessLog();

  stopAndCheckPrograms(*programs.daemon, *programs.gateway);
}

}  // namespace reporting_upload_e2e
}  // namespace krv::e2e
