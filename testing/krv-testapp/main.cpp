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
// It runs until SIGINT or SIGTERM, then tells the extension it leaves and
// exits 0; with --until-state N it exits 0 once the state is N. Exit 1 when
// the service was never reached within --wait seconds (default 30), 2 for a
// usage error.
//
// Usage: krv-testapp [--service-root DIR] [--user NAME] [--domain NAME]
//                    [--password-file PATH] [--cancel] [--until-state N]
//                    [--wait SECONDS] [--extension-uid UID] [--app-log-archive FILE]
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "testing/app_client/app_client.h"

namespace {

std::atomic<bool> g_stop{false};
void onStopSignal(int) { g_stop = true; }

int usage() {
  std::fprintf(stderr,
               "usage: krv-testapp [--service-root DIR] [--user NAME] [--domain NAME] [--password-file PATH]\n"
               "                   [--cancel] [--until-state N] [--wait SECONDS] [--extension-uid UID]\n"
               "                   [--app-log-archive FILE]\n");
  return 2;
}

bool readPassword(const std::string& path, std::string* out) {
  std::ifstream file(path);
  return file && std::getline(file, *out);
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
    } else {
      return usage();
    }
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
