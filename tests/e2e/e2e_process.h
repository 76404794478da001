// A program of the product (or the test gateway) as a child process of an
// end-to-end test: started inside a network namespace with its own
// environment, its standard output and error written to files, stopped by
// signal with its exit status, and killed if a test leaves it running.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/child_processes.h"

namespace krv::e2e {

inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What the sanitizers write when they find a fault: none of it may appear in
// a program's standard error.
inline bool holdsSanitizerReport(const std::string& text) {
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                           "WARNING: ThreadSanitizer", "SUMMARY: "}) {
    if (text.find(mark) != std::string::npos) return true;
  }
  return false;
}

// The daemon's settings store file (the app group's shared defaults): global
// settings by name, each a string or an integer.
struct DaemonSetting {
  std::string name;
  std::string text;     // a string setting unless `isNumber`
  int64_t number = 0;
  bool isNumber = false;
};
inline std::string daemonSettingsBytes(std::vector<DaemonSetting> settings) {
  std::vector<std::pair<std::string, const DaemonSetting*>> keyed;
  for (const DaemonSetting& s : settings) keyed.emplace_back("krv\\Settings\\" + s.name, &s);
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "KRVD";
  auto u32 = [&out](uint32_t v) {
    for (int k = 0; k < 4; ++k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
  };
  u32(1);
  u32(static_cast<uint32_t>(keyed.size()));
  for (const auto& [key, s] : keyed) {
    out += static_cast<char>(s->isNumber ? 1 : 2);
    u32(static_cast<uint32_t>(key.size()));
    out += key;
    if (s->isNumber) {
      u32(8);
      for (int k = 0; k < 8; ++k) out += static_cast<char>((static_cast<uint64_t>(s->number) >> (8 * k)) & 0xFF);
    } else {
      u32(static_cast<uint32_t>(s->text.size()));
      out += s->text;
    }
  }
  return out;
}

// In a child about to run a program of namespace `netns`: the namespace's
// own /etc files (/etc/netns/<netns>/<name>) bound over the machine's
// (/etc/<name>) in a mount namespace of the child's own, as `ip netns exec`
// gives them, so that the programs of a namespace read its resolv.conf and
// never the machine's. A name the machine's /etc lacks is left out, as
// `ip netns exec` leaves it (a daemon killed while it replaced resolv.conf
// leaves its temporary file there). Nothing to do without that folder;
// false, with what failed in `why`, when a mount fails.
inline bool bindNamespaceEtc(const std::string& netns, std::string* why) {
  const std::string folder = "/etc/netns/" + netns;
  DIR* entries = opendir(folder.c_str());
  if (!entries) return true;
  bool ok = unshare(CLONE_NEWNS) == 0 && mount("", "/", nullptr, MS_SLAVE | MS_REC, nullptr) == 0;
  if (!ok) *why = std::string("a mount namespace of its own: ") + strerror(errno);
  while (ok) {
    const dirent* entry = readdir(entries);
    if (!entry) break;
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string target = "/etc/" + name;
    if (access(target.c_str(), F_OK) != 0) continue;
    ok = mount((folder + "/" + name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (!ok) *why = folder + "/" + name + " over " + target + ": " + strerror(errno);
  }
  closedir(entries);
  return ok;
}

class ChildProgram {
 public:
  // `netns`: a namespace's name (under /var/run/netns). `outputs`: the
  // prefix of the ".out" and ".err" files.
  ChildProgram(const std::string& netns, const std::vector<std::string>& argv,
               const std::vector<std::pair<std::string, std::string>>& environment, const std::string& outputs)
      : out_(outputs + ".out"), err_(outputs + ".err") {
    // Emptied before the fork: a program started again with the same
    // outputs must not be read through its predecessor's lines.
    for (const std::string& file : {out_, err_}) {
      const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) close(fd);
    }
    const pid_t parent = getpid();
    pid_ = fork();
    reaped_ = pid_ < 0;  // not started: nothing to wait for or signal
    if (pid_ != 0) return;
    krv::testing::killWithParent(parent);
    // The outputs first, so that a child that cannot start says why.
    const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) _exit(126);
    const int ns = open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
      dprintf(STDERR_FILENO, "child: cannot enter the network namespace %s: %s\n", netns.c_str(), strerror(errno));
      _exit(126);
    }
    std::string why;
    if (!bindNamespaceEtc(netns, &why)) {
      dprintf(STDERR_FILENO, "child: cannot bind the namespace's /etc files: %s\n", why.c_str());
      _exit(126);
    }
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> raw;
    std::vector<std::string> args = argv;
    for (std::string& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    dprintf(STDERR_FILENO, "child: cannot run %s: %s\n", raw[0], strerror(errno));
    _exit(127);
  }
  ~ChildProgram() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  pid_t pid() const { return pid_; }
  bool running() {
    if (reaped_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      status_ = status;
      return false;
    }
    return true;
  }
  // Waits until the standard output holds `text`; false when the program
  // ends first or the wait bound passes.
  bool waitForOutput(const std::string& text, std::chrono::seconds bound = krv::testing::kTestWaitBound) {
    const auto giveUp = std::chrono::steady_clock::now() + bound;
    while (output().find(text) == std::string::npos) {
      if (!running() || std::chrono::steady_clock::now() > giveUp) return output().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // Waits for `text` while the work goes on: gives up once neither the
  // program's output nor `progress` (a measure that grows while the work
  // moves, such as the size of its logs) has changed for `bound`. For work
  // of many steps whose pace follows the machine's load; the test case's own
  // bound still ends one that never finishes.
  bool waitForOutputWhileProgress(const std::string& text, const std::function<size_t()>& progress,
                                  std::chrono::seconds bound = krv::testing::kTestWaitBound) {
    size_t seen = output().size() + progress();
    auto moved = std::chrono::steady_clock::now();
    while (output().find(text) == std::string::npos) {
      if (!running()) return output().find(text) != std::string::npos;
      const size_t now = output().size() + progress();
      if (now != seen) {
        seen = now;
        moved = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - moved > bound) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }
  // Sends the signal and waits for the end (killing the program when it does
  // not end within the bound): the raw wait status.
  int stop(int signal, std::chrono::seconds bound = std::chrono::seconds(60)) {
    if (!reaped_) {
      kill(pid_, signal);
      const auto giveUp = std::chrono::steady_clock::now() + bound;
      while (running() && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        reaped_ = true;
        status_ = -1;
      }
    }
    return status_;
  }

  std::string output() const { return readWholeFile(out_); }
  std::string errors() const { return readWholeFile(err_); }

 private:
  std::string out_;
  std::string err_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace krv::e2e
