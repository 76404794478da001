// Runs a piece of a test in several child processes at once (fork) and waits
// for them: for tests of state that processes share through files.
#pragma once

#include <sys/types.h>

#include <functional>

namespace krv::testing {

// Forks `count` children; child i runs body(i) and exits 0 when it returns
// true. Returns the number of children that failed or did not exit normally.
int runInChildProcesses(int count, const std::function<bool(int index)>& body);

// Called in a child just forked by `parent` (before it execs a program of the
// test: a daemon, a gateway, a server): the child is killed when the thread
// that forked it ends, so it never outlives the test program, also when that
// ends without running destructors (a stuck test's watchdog). Fork from a
// thread that lives as long as the child should (the test's own thread).
void killWithParent(pid_t parent);

}  // namespace krv::testing
