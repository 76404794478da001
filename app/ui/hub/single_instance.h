// The single-instance rule of the application: the running copies are the
// processes of the same executable and the same user, found by a scan of
// /proc; of several, the one with the smallest process identifier stays and
// every other quits at its start.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace krv::app {

struct RunningInstance {
  pid_t pid = 0;
  std::string executable;
};

// The processes under `procRoot` ("/proc") whose executable link reads
// `executable` and whose real uid is `uid`, in increasing pid order. A copy
// whose file was replaced since it started (an in-place upgrade) reads
// "<path> (deleted)" and counts as the same executable. Processes that end
// during the scan, or whose entries cannot be read, are left out.
std::vector<RunningInstance> runningInstances(const std::string& procRoot, const std::string& executable, uid_t uid);

// True when some instance other than `self` has a smaller identifier
// (signed comparison).
bool anotherInstanceHasPrecedence(pid_t self, const std::vector<RunningInstance>& instances);

// The launch step: logs the count and every other instance, and returns
// whether this process is to quit (it then also logs why).
bool terminateIfOtherTessaruInstanceRunning(pid_t self, const std::vector<RunningInstance>& instances);

}  // namespace krv::app
