// The extension daemon: hosts the tunnel engine. At this stage it creates the
// data heaps, waits for SIGINT or SIGTERM and tears down again.
#include <signal.h>

#include <cstdio>

#include "runtime/core/heap.h"

int main() {
  signal(SIGPIPE, SIG_IGN);

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  if (failed(heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast))) {
    std::fprintf(stderr, "krv-extensiond: cannot create the data heaps\n");
    return 1;
  }
  std::printf("krv-extensiond: running; stop with Ctrl-C or SIGTERM\n");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  std::printf("krv-extensiond: signal %d, stopping\n", sig);
  heapsDestroy();
  return 0;
}
