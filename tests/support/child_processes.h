// Runs a piece of a test in several child processes at once (fork) and waits
// for them: for tests of state that processes share through files.
#pragma once

#include <functional>

namespace krv::testing {

// Forks `count` children; child i runs body(i) and exits 0 when it returns
// true. Returns the number of children that failed or did not exit normally.
int runInChildProcesses(int count, const std::function<bool(int index)>& body);

}  // namespace krv::testing
