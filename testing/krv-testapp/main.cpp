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
// With --location LAT,LON,ACC it plays the application's location source:
// authorized (status 3), and while the extension wants updates it reports
// that fix (degrees, metres of accuracy) stamped with the current time every
// 2 seconds; the extension's requests for the status and the last fix are
// answered from it.
// It runs until SIGINT or SIGTERM, then tells the extension it leaves and
// exits 0; with --until-state N it exits 0 once the state is N. Exit 1 when
// the service was never reached within --wait seconds (default 30), 2 for a
// usage error.
//
// Usage: krv-testapp [--service-root DIR] [--user NAME] [--domain NAME]
//                    [--password-file PATH] [--cancel] [--until-state N]
//                    [--wait SECONDS] [--extension-uid UID] [--app-log-archive FILE]
//                    [--location LAT,LON,ACC]
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "client/qz/osx/TessaruClient/location/location_provider.h"
#include "client/qz/osx/TessaruClient/services/client_protocol_impl.h"
#include "extension/xpc/interface/xpc_values.h"
#include "support/text/date.h"
#include "testing/app_client/app_client.h"

namespace {

std::atomic<bool> g_stop{false};
void onStopSignal(int) { g_stop = true; }

int usage() {
  std::fprintf(stderr,
               "usage: krv-testapp [--service-root DIR] [--user NAME] [--domain NAME] [--password-file PATH]\n"
               "                   [--cancel] [--until-state N] [--wait SECONDS] [--extension-uid UID]\n"
               "                   [--app-log-archive FILE] [--location LAT,LON,ACC]\n");
  return 2;
}

bool readPassword(const std::string& path, std::string* out) {
  std::ifstream file(path);
  return file && std::getline(file, *out);
}

// The location source of --location: always authorized, one fixed place.
class FixedLocationSource final : public krv::app::LocationSource {
 public:
  FixedLocationSource(double latitude, double longitude, double accuracy)
      : latitude_(latitude), longitude_(longitude), accuracy_(accuracy) {}
  void setDelegate(krv::app::LocationSourceDelegate* delegate) override { delegate_ = delegate; }
  void setDistanceFilter(double) override {}
  int32_t authorizationStatus() override { return krv::app::kLocationAuthorizedAlways; }
  void requestAlwaysAuthorization() override {}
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

}  // namespace

int main(int argc, char** argv) {
  krv::testing::AppClientOptions options;
  const char* root = std::getenv("KRV_SERVICE_ROOT");
  options.serviceRoot = root && root[0] == '/' ? root : "/run/krv";
  int untilState = -1;
  int waitSeconds = 30;
  std::shared_ptr<FixedLocationSource> location;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--cancel") {
      options.cancelDialogs = true;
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
    } else if (a == "--location" && hasValue) {
      double values[3];
      if (!parseLocation(argv[++i], values)) return usage();
      location = std::make_shared<FixedLocationSource>(values[0], values[1], values[2]);
    } else {
      return usage();
    }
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
  krv::testing::AppClient client(std::move(options), std::move(events));

  bool reached = false;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
  while (!g_stop) {
    if (location) location->tick();
    if (client.poll()) {
      if (!reached) printLine("connected to the extension");
      reached = true;
      if (untilState >= 0 && client.lastState() == untilState) break;
    } else if (!reached && std::chrono::steady_clock::now() > giveUp) {
      std::fprintf(stderr, "krv-testapp: the extension's local service could not be reached\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  client.leave();
  return 0;
}
