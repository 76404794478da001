// krv-testapp: the application's side of the local service for tests, the
// demo and by hand. It answers the extension's credentials dialogs with the
// given user and the password read from a file (or cancels them), and
// prints what it sees, one line each:
//   dialog <type> answered | dialog <type> cancelled
//   state <ConnectionState of IPC 9>
//   details <IPC 10 reply as JSON>         (each time the state becomes 3)
//   balloon <the balloon's message>        (each balloon the extension posts)
//   logs sent <path>                       (with --app-log-archive: the archive handed over)
//   delete <path>                          (the extension asked for an archive's deletion)
//   retry sent <path>                      (with --answer-upload-retry: the archive offered again)
// With --answer-upload-retry the extension's periodic ask for failed uploads
// is answered with the --app-log-archive file while it exists
// (retryFailedUpload:filePath:); without it the ask is ignored.
// With --location LAT,LON,ACC it plays the application's location source:
// authorized (status 3) on the extension's first request, as the desktop's
// source is, and while the extension wants updates it reports
// that fix (degrees, metres of accuracy) stamped with the current time every
// 2 seconds; the extension's requests for the status and the last fix are
// answered from it.
// With --run-test diagnostics|bandwidth it asks for one run of the tests
// (IPC 14 or 13, with --comment as its comment), once the state is
// --until-state N when that is given, and once the extension offers that
// test (IPC 15) or --wait seconds have passed, whichever comes first; it
// prints the extension's answer, and when the run was admitted (0) waits
// until the test is offered again (the run ended, within --run-bound
// seconds, default 300) and prints what the store then holds for it
// ("DiagsCurTestResults" or "BandwidthTestResults", through the extension's
// configuration service), and exits 0:
//   test status <TestExecStatus>
//   results <the stored JSON>              (or "results none")
// Exit 3 when an admitted run did not end within its bound.
// It runs until SIGINT or SIGTERM, then tells the extension it leaves and
// exits 0; with --until-state N it exits 0 once the state is N. Exit 1 when
// the service was never reached within --wait seconds (default 30), 2 for a
// usage error.
//
// Usage: krv-testapp [--service-root DIR] [--user NAME] [--domain NAME]
//                    [--password-file PATH] [--cancel] [--until-state N]
//                    [--wait SECONDS] [--extension-uid UID] [--app-log-archive FILE]
//                    [--answer-upload-retry] [--location LAT,LON,ACC] [--run-test diagnostics|bandwidth]
//                    [--comment TEXT] [--run-bound SECONDS]
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "app/config/xpc_config_backend.h"
#include "app/location/location_provider.h"
#include "app/services/client_protocol_impl.h"
#include "extension/xpc/interface/xpc_values.h"
#include "shared/settings/network_test_settings.h"
#include "support/text/date.h"
#include "testing/app_client/app_client.h"

namespace {

std::atomic<bool> g_stop{false};
void onStopSignal(int) { g_stop = true; }

int usage() {
  std::fprintf(stderr,
               "usage: krv-testapp [--service-root DIR] [--user NAME] [--domain NAME] [--password-file PATH]\n"
               "                   [--cancel] [--until-state N] [--wait SECONDS] [--extension-uid UID]\n"
               "                   [--app-log-archive FILE] [--answer-upload-retry] [--location LAT,LON,ACC]\n"
               "                   [--run-test diagnostics|bandwidth] [--comment TEXT] [--run-bound SECONDS]\n");
  return 2;
}

bool readPassword(const std::string& path, std::string* out) {
  std::ifstream file(path);
  return file && std::getline(file, *out);
}

// The location source of --location: one fixed place, authorized as the
// desktop's own source is: not determined until the first request, which
// authorizes it and tells the delegate (the extension learns it from that
// report also when it asked for the status before the application's main
// queue had made the source).
class FixedLocationSource final : public krv::app::LocationSource {
 public:
  FixedLocationSource(double latitude, double longitude, double accuracy)
      : latitude_(latitude), longitude_(longitude), accuracy_(accuracy) {}
  void setDelegate(krv::app::LocationSourceDelegate* delegate) override { delegate_ = delegate; }
  void setDistanceFilter(double) override {}
  int32_t authorizationStatus() override { return status_; }
  void requestAlwaysAuthorization() override {
    if (status_ != krv::app::kLocationNotDetermined) return;
    status_ = krv::app::kLocationAuthorizedAlways;
    if (delegate_) delegate_->didChangeAuthorization();
  }
  void startUpdatingLocation() override {
    updating_ = true;
    nextReport_ = std::chrono::steady_clock::now();
  }
  void stopUpdatingLocation() override { updating_ = false; }
  std::optional<krv::XpcLocation> location() override { return fixNow(); }
  // Main thread: reports the fix while updates are wanted.
  void tick() {
    if (!updating_ || !delegate_ || std::chrono::steady_clock::now() < nextReport_) return;
    nextReport_ = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    delegate_->didUpdateLocations({fixNow()});
  }

 private:
  krv::XpcLocation fixNow() const {
    return krv::XpcLocation{latitude_, longitude_, 0, accuracy_, 10, krv::support::Date::now().timeIntervalSinceReferenceDate};
  }
  const double latitude_, longitude_, accuracy_;
  krv::app::LocationSourceDelegate* delegate_ = nullptr;
  int32_t status_ = krv::app::kLocationNotDetermined;
  bool updating_ = false;
  std::chrono::steady_clock::time_point nextReport_;
};

// "LAT,LON,ACC" as three numbers.
bool parseLocation(const std::string& text, double out[3]) {
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t comma = text.find(',', at);
    if ((i < 2) != (comma != std::string::npos)) return false;
    const std::string part = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    char* end = nullptr;
    out[i] = std::strtod(part.c_str(), &end);
    if (part.empty() || end != part.c_str() + part.size()) return false;
    at = comma + 1;
  }
  return true;
}

void printLine(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// One run of the network tests the application asks for (--run-test).
struct TestRun {
  bool bandwidth = false;
  std::optional<std::string> comment;
  std::chrono::seconds bound{300};

  // Whether the extension offers this test now (IPC 15).
  bool offered(krv::testing::AppClient& client) const {
    const krv::platform::xpc::Value reply = client.ipc({{"MessageType", 15}});
    const char* key = bandwidth ? "BandwidthTestAvailable" : "DiagsTestAvailable";
    return reply.contains(key) && reply[key] == "true";
  }
  // Asks for the run, prints the answer and, once an admitted run ended,
  // the stored results. The exit status of the program.
  int run(krv::testing::AppClient& client) const {
    krv::platform::xpc::Value message{{"MessageType", bandwidth ? 13 : 14}};
    if (comment) message["ReportingComment"] = *comment;
    const krv::platform::xpc::Value reply = client.ipc(message);
    const auto status = reply.find("TestExecStatus");
    const bool known = status != reply.end() && status->is_number_integer();
    printLine("test status " + (known ? std::to_string(status->get<int64_t>()) : std::string("none")));
    if (known && status->get<int64_t>() == 0) {
      // The test is not offered while the run is in progress.
      const auto giveUp = std::chrono::steady_clock::now() + bound;
      while (!offered(client)) {
        if (g_stop || std::chrono::steady_clock::now() > giveUp) {
          std::fprintf(stderr, "krv-testapp: the run did not end in time\n");
          return 3;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
    const std::optional<std::string> results = bandwidth ? krv::KRVNetworkTestSettings::bandwidthTestResultsJson()
                                                         : krv::KRVNetworkTestSettings::diagnosticTestResultsJson();
    printLine("results " + results.value_or("none"));
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  krv::testing::AppClientOptions options;
  const char* root = std::getenv("KRV_SERVICE_ROOT");
  options.serviceRoot = root && root[0] == '/' ? root : "/run/krv";
  int untilState = -1;
  int waitSeconds = 30;
  std::shared_ptr<FixedLocationSource> location;
  std::optional<TestRun> testRun;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--cancel") {
      options.cancelDialogs = true;
    } else if (a == "--answer-upload-retry") {
      options.answerUploadRetry = true;
    } else if (!hasValue) {
      return usage();
    } else if (a == "--service-root") {
      options.serviceRoot = argv[++i];
    } else if (a == "--user") {
      options.user = argv[++i];
    } else if (a == "--domain") {
      options.domain = argv[++i];
    } else if (a == "--password-file") {
      if (!readPassword(argv[++i], &options.password)) {
        std::fprintf(stderr, "krv-testapp: cannot read the password file\n");
        return 2;
      }
    } else if (a == "--until-state") {
      untilState = std::atoi(argv[++i]);
    } else if (a == "--wait") {
      waitSeconds = std::atoi(argv[++i]);
    } else if (a == "--app-log-archive") {
      options.logArchive = argv[++i];
    } else if (a == "--extension-uid") {
      options.extensionUid = static_cast<uid_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--run-test") {
      const std::string kind = argv[++i];
      if (kind != "diagnostics" && kind != "bandwidth") return usage();
      if (!testRun) testRun.emplace();
      testRun->bandwidth = kind == "bandwidth";
    } else if (a == "--comment") {
      if (!testRun) testRun.emplace();
      testRun->comment = argv[++i];
    } else if (a == "--run-bound") {
      if (!testRun) testRun.emplace();
      testRun->bound = std::chrono::seconds(std::atoi(argv[++i]));
    } else if (a == "--location" && hasValue) {
      double values[3];
      if (!parseLocation(argv[++i], values)) return usage();
      location = std::make_shared<FixedLocationSource>(values[0], values[1], values[2]);
    } else {
      return usage();
    }
  }
  if (testRun) {
    // The stored results are read the way the application reads its store:
    // through the extension's configuration service.
    krv::configStoreSetBackend(std::make_shared<krv::app::XpcConfigBackend>());
  }
  if (location) {
    // The extension's location requests reach this source through the
    // application's service.
    krv::app::KRVMacLocationProvider::setSourceFactory([location] { return location; });
    krv::app::installClientProtocolImpl();
  }
  struct sigaction action{};
  action.sa_handler = onStopSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  krv::testing::AppClientEvents events;
  events.dialogAnswered = [&options](int type) {
    printLine("dialog " + std::to_string(type) + (options.cancelDialogs || type != 12 ? " cancelled" : " answered"));
  };
  events.stateChanged = [](int state) { printLine("state " + std::to_string(state)); };
  events.details = [](const krv::platform::xpc::Value& details) { printLine("details " + details.dump()); };
  events.balloon = [](const std::string& message) { printLine("balloon " + message); };
  events.logArchiveSent = [](const std::string& path) { printLine("logs sent " + path); };
  events.logArchiveDeleteAsked = [](const std::string& path) { printLine("delete " + path); };
  events.logArchiveRetried = [](const std::string& path) { printLine("retry sent " + path); };
  krv::testing::AppClient client(std::move(options), std::move(events));

  bool reached = false;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
  while (!g_stop) {
    if (location) location->tick();
    if (client.poll()) {
      if (!reached) printLine("connected to the extension");
      reached = true;
      const bool inState = untilState < 0 || client.lastState() == untilState;
      if (testRun && inState) {
        // Asked for once the test is offered (or the wait is over: the
        // answer then says why not).
        if (testRun->offered(client) || std::chrono::steady_clock::now() > giveUp) {
          const int status = testRun->run(client);
          client.leave();
          return status;
        }
      } else if (untilState >= 0 && inState) {
        break;
      }
    } else if (!reached && std::chrono::steady_clock::now() > giveUp) {
      std::fprintf(stderr, "krv-testapp: the extension's local service could not be reached\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  client.leave();
  return 0;
}
