#include "app/ui/hub/single_instance.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "app/log/event_log.h"

namespace krv::app {

namespace {

bool isPidName(const char* name) {
  if (!*name) return false;
  for (const char* p = name; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// The executable link's text without the kernel's mark of a replaced file.
std::string withoutDeletedMark(std::string path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
}

bool realUid(const std::string& statusPath, uid_t* uid) {
  std::ifstream in(statusPath);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    char* end = nullptr;
    const unsigned long v = std::strtoul(line.c_str() + 4, &end, 10);
    if (end == line.c_str() + 4) return false;
    *uid = static_cast<uid_t>(v);
    return true;
  }
  return false;
}

}  // namespace

std::vector<RunningInstance> runningInstances(const std::string& procRoot, const std::string& executable, uid_t uid) {
  std::vector<RunningInstance> out;
  DIR* dir = ::opendir(procRoot.c_str());
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    if (!isPidName(e->d_name) || std::strlen(e->d_name) > 9) continue;
    const std::string base = procRoot + "/" + e->d_name;
    char target[4096];
    const ssize_t n = ::readlink((base + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    if (withoutDeletedMark(std::string(target, static_cast<size_t>(n))) != withoutDeletedMark(executable)) continue;
    uid_t owner = 0;
    if (!realUid(base + "/status", &owner) || owner != uid) continue;
    out.push_back({static_cast<pid_t>(std::atol(e->d_name)), executable});
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const RunningInstance& a, const RunningInstance& b) { return a.pid < b.pid; });
  return out;
}

bool anotherInstanceHasPrecedence(pid_t self, const std::vector<RunningInstance>& instances) {
  return std::any_of(instances.begin(), instances.end(),
                     [self](const RunningInstance& i) { return i.pid != self && i.pid < self; });
}

bool terminateIfOtherTessaruInstanceRunning(pid_t self, const std::vector<RunningInstance>& instances) {
  if (instances.size() <= 1) return false;
  KRVEventLog& log = KRVEventLog::instance();
  log.info(std::to_string(instances.size()) + " Strandway instances are running.");
  for (const RunningInstance& i : instances) {
    if (i.pid == self) continue;
    log.info("Other Strandway instance: " + i.executable + " (pid " + std::to_string(i.pid) + ").");
  }
  if (!anotherInstanceHasPrecedence(self, instances)) return false;
  log.info("Quitting Strandway because another instance is already running.");
  return true;
}

}  // namespace krv::app
