#include "tests/support/live_threads.h"

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/bounded_wait.h"

namespace krv::testing {
namespace {

// Whether the task is on its way out (the kernel's PF_EXITING in the flags
// field of its stat line). A joined thread can still be listed for a moment
// after the join returns: the join wakes as the thread releases its memory,
// before the task is taken out of /proc.
bool taskExiting(const std::string& task) {
  std::ifstream statFile("/proc/self/task/" + task + "/stat");
  std::string line;
  if (!std::getline(statFile, line)) return true;  // gone meanwhile
  const auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  unsigned long flags = 0;
  // After the name: state, ppid, pgrp, session, tty_nr, tpgid, flags.
  for (int i = 0; i < 7 && (fields >> field); ++i) {
    if (i == 6) flags = std::stoul(field);
  }
  constexpr unsigned long kPfExiting = 0x4;
  return (flags & kPfExiting) != 0;
}

}  // namespace

int liveThreadsNamed(const std::vector<std::string>& names) {
  int count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return -1;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && std::find(names.begin(), names.end(), name) != names.end() &&
        !taskExiting(entry->d_name)) {
      ++count;
    }
  }
  ::closedir(tasks);
  return count;
}

void waitForThreadsToEnd(const std::vector<std::string>& names, const char* what) {
  const auto giveUp = std::chrono::steady_clock::now() + kTestWaitBound;
  while (liveThreadsNamed(names) != 0) {
    if (std::chrono::steady_clock::now() > giveUp) failStuckWait(what);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace krv::testing
