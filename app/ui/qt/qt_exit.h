// The end of a process that used QtDBus: QtDBus runs its connections on a
// thread of its own ("QDBusConnection"), which a static object of QtDBus
// stops at exit. That stop waits until the thread has finished its work,
// but the thread frees its thread data (QThreadData, with the list of
// events still posted to it) only afterwards, as it unwinds; the process's
// leak check, the last exit handler, could run in between and report that
// data as lost (the intermittent LeakSanitizer report of 300 bytes from
// QtCore). waitForQtDBusThreadAtExit() registers an exit handler that runs
// after QtDBus's own and waits until that thread is gone, within a bound.
//
// Call it in main before anything uses QtDBus (exit handlers run in the
// reverse order of their registration). Header only: every Qt program of
// the project uses it, whatever it links.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace krv::app {

namespace qt_exit_detail {

// Whether a thread of this process is named "QDBusConnection".
inline bool qtDBusThreadRuns() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (comm && std::getline(comm, name) && name == "QDBusConnection") {
      found = true;
      break;
    }
  }
  ::closedir(tasks);
  return found;
}

inline void waitForQtDBusThread() {
  // A bound far beyond a loaded machine's thread exit: the process ends anyway.
  constexpr int kPolls = 2000;
  constexpr useconds_t kPollUs = 5000;
  for (int i = 0; i < kPolls && qtDBusThreadRuns(); ++i) ::usleep(kPollUs);
}

}  // namespace qt_exit_detail

inline void waitForQtDBusThreadAtExit() {
  static const bool registered = std::atexit(qt_exit_detail::waitForQtDBusThread) == 0;
  (void)registered;
}

}  // namespace krv::app
