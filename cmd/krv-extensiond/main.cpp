// The extension daemon: hosts the tunnel engine. At this stage it creates the
// data heaps, starts the components registered so far through the engine's
// conductor, waits for SIGINT or SIGTERM and shuts the components down in
// reverse order.
#include <signal.h>

#include <cstdio>

#include "runtime/core/conductor.h"
#include "runtime/core/heap.h"
#include "runtime/core/runtime_components.h"

namespace {

void printProgress(uint32_t state, Status status, const orchestra::Instrument* instrument, void*) {
  char code[5];
  orchestra::fourCcText(code, instrument->code, true);
  switch (state) {
    case orchestra::kStateInstrumentRunning:
      std::printf("krv-extensiond: started %s (%s)\n", instrument->displayName, code);
      break;
    case orchestra::kStateInstrumentStopped:
      std::printf("krv-extensiond: stopped %s (%s)\n", instrument->displayName, code);
      break;
    case orchestra::kStateInstrumentError:
      std::fprintf(stderr, "krv-extensiond: %s (%s) failed: %s\n", instrument->displayName, code,
                   statusName(status));
      break;
    default:
      break;
  }
  std::fflush(stdout);
}

// Runs the engine's components until a stop signal arrives; false when they
// could not be started.
bool runEngine(const sigset_t& stopSignals) {
  orchestra::conductor conductor(orchestra::kConductorCodeEngine);
  const Status started = conductor.start(printProgress, nullptr);
  if (failed(started)) {
    std::fprintf(stderr, "krv-extensiond: engine start failed: %s\n", statusName(started));
    return false;
  }
  std::printf("krv-extensiond: running %u components; stop with Ctrl-C or SIGTERM\n",
              conductor.instrumentCount());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  std::printf("krv-extensiond: signal %d, stopping\n", sig);
  std::fflush(stdout);
  conductor.stop(printProgress, nullptr);
  return true;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);

  // Stop signals are taken with sigwait; block them before any thread starts
  // so that every engine thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  if (failed(heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast))) {
    std::fprintf(stderr, "krv-extensiond: cannot create the data heaps\n");
    return 1;
  }
  registerRuntimeComponents();
  const bool ok = runEngine(stopSignals);
  heapsDestroy();
  return ok ? 0 : 1;
}
