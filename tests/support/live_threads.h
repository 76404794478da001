// The threads of this test program by name, read from /proc/self/task: for
// tests of objects whose threads wind down on their own after the owner lets
// go (the TCP transports' connection threads, the identifier service's
// worker). A test that ends while such a thread still runs leaves it racing
// the program's exit, where it can still be using libraries the exit tears
// down (OpenSSL's per-thread state, freed by then, shows as a leak or a
// crash); waiting for the threads also shows that letting go ends them.
#pragma once

#include <string>
#include <vector>

namespace krv::testing {

// Threads of this process named one of `names` and not on their way out (a
// thread leaving is past its thread-local clean-up).
int liveThreadsNamed(const std::vector<std::string>& names);

// Waits until no thread named one of `names` is left, at most the wait bound
// (which fails the test for `what`).
void waitForThreadsToEnd(const std::vector<std::string>& names, const char* what);

}  // namespace krv::testing
