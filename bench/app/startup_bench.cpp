// The desktop application's start-up next to a bare Qt tray program, in the
// same run (on the X display given, else on its own under xvfb-run and
// dbus-run-session; it starts trayer as the tray):
//   BM_StartupToTray/bare  a QApplication with one QSystemTrayIcon
//                          (krv_bench_app_startup_bare, Qt Widgets alone);
//   BM_StartupToTray/app   krv-app's start-up (KRVAppStartup::launch, every
//                          object and service it installs, as cmd/krv-app),
//                          this program again with --child app.
// Each iteration starts the program as a child (a cold process: a fresh
// start, fresh settings folders; the file cache stays warm) and times it
// from the spawn to the moment the tray has embedded the icon (the icon
// has a place on the tray). Then the child idles for 3 s and its resident
// set (VmRSS) is read: the counter rss_MB. The targets: app at most 1.5
// times bare's time and at most 30 MB more resident memory.
//
// The app child links what krv-app links, so loading it costs what
// krv-app's loading costs; it skips krv-app's single-instance rule (its
// parent is the same executable, as the user). No daemon runs: the
// application starts with its service unreachable, as at a log-in before
// the daemon.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QSystemTrayIcon>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/app/tray_embedded.h"
#include "app/ui/startup/app_startup.h"
#include "app/ui/windows/menu_bar_controller.h"
#include "platform/stream/tls_library.h"

extern char** environ;

namespace {

constexpr auto kWatchdog = std::chrono::seconds(60);
constexpr auto kIdle = std::chrono::seconds(3);

// The app child: krv-app's start-up, reporting when its icon is embedded.
int runAppChild(int argc, char** argv) {
  krv::platform::keepTlsLibraryForProcessLifetime();
  std::signal(SIGPIPE, SIG_IGN);
  QApplication application(argc, argv);
  krv::app::KRVAppStartup::nameApplication();
  krv::app::KRVAppStartup startup({});
  if (!startup.launch(application)) return 1;
  return krv::bench::reportTrayEmbedded(application, [&] { return startup.controller()->menuBarItem(); });
}

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// One cold start of this program in `mode`: seconds to the tray and the
// idle resident KiB; false when the child failed or did not report in time.
bool startOnce(const std::string& mode, double* seconds, long* kib) {
  char folder[] = "/tmp/krv-startup-bench-XXXXXX";
  if (!mkdtemp(folder)) return false;
  const std::string root = folder;
  std::filesystem::create_directories(root + "/runtime");
  std::filesystem::permissions(root + "/runtime", std::filesystem::perms::owner_all);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const std::string& v : {"XDG_RUNTIME_DIR=" + root + "/runtime", "HOME=" + root + "/home",
                               "XDG_DATA_HOME=" + root + "/home/.local/share",
                               "XDG_CONFIG_HOME=" + root + "/home/.config", "KRV_SERVICE_ROOT=" + root + "/run",
                               "KRV_APP_GROUP_ROOT=" + root, "KRV_KEYCHAIN_ROOT=" + root + "/keychain",
                               "KRV_PROVIDER_SOCKET=" + root + "/provider.sock"})
    env.push_back(v);
  std::vector<char*> envp;
  for (std::string& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string self = mode == "app" ? std::filesystem::read_symlink("/proc/self/exe").string()
                                    : std::string(KRV_BENCH_BARE_TRAY_PATH);
  std::string childFlag = "--child";
  std::string childMode = mode;
  char* argv[] = {self.data(), mode == "app" ? childFlag.data() : nullptr, childMode.data(), nullptr};

  int out[2];
  if (pipe(out) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  bool ok = spawned == 0;
  if (ok) {
    // "tray\n" within the watchdog.
    std::string got;
    fd_set set;
    while (ok && got.find("tray\n") == std::string::npos) {
      FD_ZERO(&set);
      FD_SET(out[0], &set);
      timeval wait{static_cast<time_t>(kWatchdog.count()), 0};
      char buffer[256];
      ssize_t n = 0;
      ok = select(out[0] + 1, &set, nullptr, nullptr, &wait) == 1 && (n = read(out[0], buffer, sizeof buffer)) > 0;
      if (ok) got.append(buffer, static_cast<size_t>(n));
    }
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (ok) {
      std::this_thread::sleep_for(kIdle);
      *kib = residentKiB(pid);
      ok = *kib > 0;
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  close(out[0]);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return ok;
}

void BM_StartupToTray(benchmark::State& state, const std::string& mode) {
  double rssSum = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    double seconds = 0;
    long kib = 0;
    if (!startOnce(mode, &seconds, &kib)) {
      state.SkipWithError("the child did not show its tray icon (is there an X display? is trayer installed?)");
      return;
    }
    state.SetIterationTime(seconds);
    rssSum += static_cast<double>(kib) / 1024.0;
    ++runs;
  }
  if (runs > 0) state.counters["rss_MB"] = rssSum / static_cast<double>(runs);
}

BENCHMARK_CAPTURE(BM_StartupToTray, bare, std::string("bare"))
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_StartupToTray, app, std::string("app"))
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) return runAppChild(argc, argv);
  // Without a display (scripts/bench runs every program plainly): again
  // on a virtual one of its own, with a session bus as a desktop has.
  if (!std::getenv("DISPLAY")) {
    std::vector<char*> again{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"),
                             const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    again.push_back(self.data());
    for (int i = 1; i < argc; ++i) again.push_back(argv[i]);
    again.push_back(nullptr);
    execvp("xvfb-run", again.data());
    std::fprintf(stderr, "cannot run xvfb-run (scripts/bootstrap installs xvfb)\n");
    return 1;
  }
  // The tray the children embed into, for the whole run.
  pid_t tray = -1;
  char trayer[] = "trayer";
  char* trayArgs[] = {trayer, nullptr};
  if (posix_spawnp(&tray, "trayer", nullptr, nullptr, trayArgs, environ) != 0) {
    std::fprintf(stderr, "cannot start trayer\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(tray, SIGTERM);
  waitpid(tray, nullptr, 0);
  return 0;
}
