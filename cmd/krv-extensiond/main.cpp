// The extension daemon: hosts the tunnel engine. At this stage it creates the
// data heaps, starts the event log in the shared container's log folder
// (settings "EnableDebugEvents" and "EnableLogcat", written as 0 when absent),
// installs the dispatcher and the OS route source, starts the loopback
// process-identifier service (PidProvider), starts the components
// registered so far (runtime and socket interface layer) through the engine's
// conductor,
// waits for SIGINT or SIGTERM and shuts the components down in reverse order.
// Its start and stop are reported through the event log; krv-evtdump turns
// the log files into text.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "cmd/krv-extensiond/daemon_events.h"
#include "extension/ipc/ipc_dispatch.h"
#include "extension/pid/pid_provider.h"
#include "extension/prompts/auth_prompt_bridge.h"
#include "extension/trace/log_printf.h"
#include "extension/xpc/xpc_service.h"
#include "platform/notify/notify.h"
#include "extension/routes/os_routes.h"
#include "platform/dispatch/dispatch_impl.h"
#include "provider/session/session_services.h"
#include "runtime/core/conductor.h"
#include "runtime/core/heap.h"
#include "runtime/core/runtime_components.h"
#include "runtime/eventlog/event_service.h"
#include "shared/shared_user_defaults.h"
#include "sil/service/sil_service.h"
#include "util/config/config_store.h"

namespace {

void printProgress(uint32_t state, Status status, const orchestra::Instrument* instrument, void*) {
  char code[5];
  orchestra::fourCcText(code, instrument->code, true);
  switch (state) {
    case orchestra::kStateInstrumentRunning:
      std::printf("krv-extensiond: started %s (%s)\n", instrument->displayName, code);
      krv::evt::report(krv::daemon::kComponentStarted, kEvtLevelInfo, instrument->displayName, code);
      break;
    case orchestra::kStateInstrumentStopped:
      std::printf("krv-extensiond: stopped %s (%s)\n", instrument->displayName, code);
      krv::evt::report(krv::daemon::kComponentStopped, kEvtLevelInfo, instrument->displayName, code);
      break;
    case orchestra::kStateInstrumentError:
      std::fprintf(stderr, "krv-extensiond: %s (%s) failed: %s\n", instrument->displayName, code,
                   statusName(status));
      krv::evt::report(krv::daemon::kComponentFailed, kEvtLevelError, instrument->displayName, code, status);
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
  krv::evt::report(krv::daemon::kDaemonRunning, kEvtLevelInfo, conductor.instrumentCount());

  int sig = 0;
  sigwait(&stopSignals, &sig);
  std::printf("krv-extensiond: signal %d, stopping\n", sig);
  krv::evt::report(krv::daemon::kDaemonStopping, kEvtLevelInfo, sig);
  std::fflush(stdout);
  conductor.stop(printProgress, nullptr);
  return true;
}

// The event log's text sink: echoed records (while "EnableLogcat" is 1).
Status printLogLine(void*, uint32_t, const char* text) {
  std::printf("krv-extensiond: log: %s\n", text);
  std::fflush(stdout);
  return kStatusSuccess;
}

// A global number setting; absent ones are written as 0.
uint32_t readSetting(const char* name) {
  uint32_t value = 0;
  if (failed(krv::configGetDword(&value, name, nullptr, krv::ConfigScope::Global))) {
    value = 0;
    krv::configSetDword(0, name, nullptr, krv::ConfigScope::Global);
  }
  return value;
}

// Starts the event log in the shared container's log folder; false when it cannot be started.
bool startEventLog() {
  const uint32_t logcat = readSetting("EnableLogcat");
  const uint32_t debug = readSetting("EnableDebugEvents");
  const std::optional<std::string> dir = krv::getLogCacheDirectory();
  const Status started = dir ? evtStartWithTextSink(dir->c_str(), debug != 0, printLogLine, nullptr) : kStatusFail;
  if (failed(started)) {
    std::fprintf(stderr, "krv-extensiond: event log not started (%s): %s\n", dir ? dir->c_str() : "no log folder",
                 statusName(started));
    return false;
  }
  evtSetLogcat(logcat != 0);
  std::printf("krv-extensiond: event log in %s\n", dir->c_str());
  krv::evt::report(krv::daemon::kDaemonStarting, kEvtLevelInfo, static_cast<uint32_t>(getpid()), *dir);
  return true;
}

// The local service the application connects to; without an install manifest naming the application
// nobody may connect and the service is not started.
void startLocalService() {
  const auto options = krv::xpcServiceOptionsFromManifest();
  if (!options) {
    std::printf("krv-extensiond: no application in %s; local service not started\n",
                krv::installManifestPath().c_str());
    return;
  }
  if (!krv::xpcServiceListener().start(*options)) {
    std::printf("krv-extensiond: cannot listen on %s\n", options->socketPath.c_str());
    return;
  }
  std::printf("krv-extensiond: local service on %s\n", options->socketPath.c_str());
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
  // Without the event log nothing the daemon does could be followed: it ends with a failure.
  if (!startEventLog()) {
    heapsDestroy();
    return 1;
  }
  const std::optional<std::string> logDirectory = krv::logDirectoryOnce();
  krv::IpcExtensionServices extensionServices(
      [](const char* name) { krv::platform::notify::post(krv::notificationFolder(), name); },
      logDirectory.value_or(""));
  krv::setExtensionServices(&extensionServices);
  // The authentication-prompt bridge: the engine's prompts (notification 28)
  // reach it through the session core, and the application's answers and
  // cancels (IPC 2) go from the dispatcher back to the engine.
  clientSetAuthPromptHandler(krv::authPromptReceived);
  {
    krv::IpcDispatchHooks hooks;
    krv::installAuthPromptHooks(hooks);
    krv::ipcSetDispatchHooks(std::move(hooks));
  }
  startLocalService();
  // The dispatch queues of the platform-facing code (the DNS queue among
  // them) and the system's routing table behind the runtime's route copy.
  std::unique_ptr<krv::dispatch::DispatcherImpl> dispatcher =
      krv::dispatch::DispatcherImpl::create(krv::dispatch::DispatcherImpl::Mode::kThreaded);
  if (dispatcher) krv::dispatch::setProcessDispatcher(dispatcher.get());
  installOsRouteSource();
  // The loopback identifier service reports its own failures.
  krv::PidProvider::shared().start();
  registerRuntimeComponents();
  registerSilComponents();
  const bool ok = runEngine(stopSignals);
  krv::PidProvider::shared().stop();
  krv::xpcServiceListener().stop();
  clientSetAuthPromptHandler(nullptr);
  krv::ipcSetDispatchHooks({});
  krv::setExtensionServices(nullptr);
  setOsRouteSource(nullptr);
  if (dispatcher) {
    krv::dispatch::setProcessDispatcher(nullptr);
    dispatcher->stop();
  }
  evtStop();  // drains the ring and closes the open log file
  heapsDestroy();
  return ok ? 0 : 1;
}
