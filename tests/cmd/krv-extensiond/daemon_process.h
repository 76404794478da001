// The extension daemon as a child process for the entry point's tests: a
// private app-group root, its standard output and error captured, optionally inside a
// network namespace (privileged tests), killed if a test leaves it running.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/bounded_wait.h"

namespace krv::daemon_process {

// How a test starts the daemon.
struct DaemonOptions {
  // The name of a network namespace to run in (empty: this one).
  std::string netns;
  // The install manifest's text (empty: none, so no local service).
  std::string manifest;
  // The program (a test build of the daemon).
  std::string program = KRV_EXTENSIOND_PATH;
  // Runs before the daemon starts, with the app-group root (settings to store).
  std::function<void(const std::string& root)> prepare;
  // The app-group root of another daemon to share (empty: a private one).
  std::string root;
};

// The daemon keeps its settings and log folder under a private app-group root.
class Daemon {
 public:
  explicit Daemon(const std::string& netns = "", const std::string& manifest = "")
      : Daemon(DaemonOptions{netns, manifest, KRV_EXTENSIOND_PATH, {}, {}}) {}
  explicit Daemon(const DaemonOptions& options) : rootPath_(options.root.empty() ? root_.path() : options.root) {
    const std::string& netns = options.netns;
    const std::string& manifest = options.manifest;
    if (options.prepare) options.prepare(rootPath_);
    if (!manifest.empty()) {
      FILE* file = std::fopen(manifestPath().c_str(), "w");
      if (file != nullptr) {
        std::fputs(manifest.c_str(), file);
        std::fclose(file);
      }
    }
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string netnsPath = netns.empty() ? "" : "/var/run/netns/" + netns;
    pid_ = fork();
    reaped_ = pid_ < 0;  // not started: nothing to wait for or signal
    if (pid_ == 0) {
      if (!netnsPath.empty()) {
        const int ns = open(netnsPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(126);
      } else if (geteuid() == 0) {
        // With privileges the daemon makes a tunnel interface: in a network
        // namespace of its own, not in the machine's.
        if (unshare(CLONE_NEWNET) != 0) _exit(126);
      }
      // As the system starts it: the test program's ignored SIGPIPE is not inherited.
      signal(SIGPIPE, SIG_DFL);
      setenv("KRV_APP_GROUP_ROOT", rootPath_.c_str(), 1);
      setenv("KRV_SERVICE_ROOT", serviceRoot().c_str(), 1);
      setenv("KRV_INSTALL_MANIFEST", manifestPath().c_str(), 1);
      setenv("KRV_PROVIDER_SOCKET", providerSocketPath().c_str(), 1);
      dup2(fds[1], STDOUT_FILENO);
      dup2(fds[1], STDERR_FILENO);
      close(fds[0]);
      close(fds[1]);
      execl(options.program.c_str(), options.program.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
  }
  ~Daemon() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // Reads output until `text` appears or the daemon closes its output.
  bool waitFor(const std::string& text) {
    const auto giveUp = std::chrono::steady_clock::now() + krv::testing::kTestWaitBound;
    while (output_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) {
        outputClosed_ = n == 0;
        return false;
      }
      output_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  int stop(int sig) {
    if (pid_ <= 0 || reaped_) return -1;  // never a signal to a pid that is not (or no longer) the daemon's
    kill(pid_, sig);
    waitFor("\n<end>");  // drain the output until the daemon closes it
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

  // Waits for the daemon's end (after it ended on its own) and gives its wait status.
  int waitExit() {
    if (pid_ <= 0 || reaped_) return -1;
    waitFor("\n<end>");
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

  // Its wait status once it ended on its own within the bound; nothing
  // when it still runs then (the destructor kills it).
  std::optional<int> exitWithinBound() {
    if (pid_ <= 0 || reaped_) return std::nullopt;
    waitFor("\n<end>");  // until it closes its output, or the bound
    if (!outputClosed_) return std::nullopt;
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    reaped_ = true;
    return status;
  }

  pid_t pid() const { return pid_; }
  const std::string& root() const { return rootPath_; }
  std::string serviceRoot() const { return rootPath_ + "/run"; }
  std::string manifestPath() const { return rootPath_ + "/install.manifest"; }
  std::string socketPath() const { return serviceRoot() + "/xpc/extension.sock"; }
  // The provider host's control socket (krv-vpnctl --socket).
  std::string providerSocketPath() const { return rootPath_ + "/provider.sock"; }
  const std::string& output() const { return output_; }
  // The daemon's state folder (its lock and the records of what it applied).
  std::string containerFolder() const { return rootPath_ + "/Q8RT2ZK5MV.group.com.korvalis.Tessaru/Container"; }
  std::string logFolder() const { return containerFolder() + "/LogCache"; }

 private:
  krv::testing::TempDir root_;
  std::string rootPath_;
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  bool outputClosed_ = false;
  std::string output_;
};

}  // namespace krv::daemon_process
