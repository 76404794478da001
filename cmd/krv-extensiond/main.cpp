// The extension daemon: hosts the tunnel engine. Start-up, in this order:
// the daemon's owner lock in its state folder (one daemon owns the machine's
// network at a time: a second one exits at once, having touched nothing);
// SIGPIPE ignored; the engine's components registered; the data heaps made;
// the settings "EnableDebugEvents" and "EnableLogcat" read (written as 0 when
// absent); the event log started in the shared container's log folder; the
// local service the application connects to (from the install manifest);
// the provider host with its control socket, through which krv-vpnctl plays
// the system's part (start, stop, sleep, wake, status of a VPN profile); the
// loopback process-identifier service. The main thread then waits for SIGINT
// or SIGTERM.
//
// The engine's components are not started here: the first tunnel start
// (clientStart through the provider) brings them up in dependency order,
// they stay up across tunnel stops, and they stop in reverse order when the
// daemon ends. Its start and stop are reported through the event log;
// krv-evtdump turns the log files into text.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/krv-extensiond/daemon_events.h"
#include "cmd/krv-extensiond/data_heaps.h"
#include "cmd/krv-extensiond/engine_components.h"
#include "extension/dump/rulesets/ruleset_dump.h"
#include "extension/filter/content_filter_host.h"
#include "extension/ipc/ipc_dispatch.h"
#include "extension/identifier_service/identifier_service.h"
#include "auth/engine/prompt_bridge.h"
#include "extension/prompts/auth_prompt_bridge.h"
#include "net/os_routes/os_routes.h"
#include "util/trace/log_printf.h"
#include "extension/notifications/notifications.h"
#include "extension/xpc/app_requests.h"
#include "extension/xpc/xpc_service.h"
#include "platform/dispatch/dispatch_impl.h"
#include "services/session/session_services.h"
#include "session/settings/session_policy.h"
#include "services/diags/diags_notifications.h"
#include "reporting/diags/manager/diags_event_manager.h"
#include "reporting/diags/manager/diags_event_bridge.h"
#include "reporting/logs/collector/log_collector.h"
#include "system_vpn/netlink_settings_applier.h"
#include "system_vpn/provider_control.h"
#include "system_vpn/tun_packet_flow.h"
#include "system_vpn/tunnel_dns_choice.h"
#include "system_vpn/vpn_configuration_store.h"
#include "platform/files/private_files.h"
#include "platform/defaults/app_group.h"
#include "platform/access/shared_access.h"
#include "platform/keychain/keychain_impl.h"
#include "platform/stream/tls_library.h"
#include "platform/notify/notify.h"
#include "platform/service_manager/service_manager_notify.h"
#include "orchestration/conductor/client_conductor.h"
#include "session/extension_state/vpn_extension_info.h"
#include "orchestration/engine_host/engine_host.h"
#include "platform/sysinfo/system_info.h"
#include "orchestration/tunnel_provider/packet_tunnel_provider_impl.h"
#include "orchestration/tunnel_provider/provider_host_service.h"
#include "orchestration/tunnel_provider/provider_state.h"
#include "session/state/vpn_connection_state.h"
#include "orchestration/tunnel_provider/reporting_stop_hook.h"
#include "reporting/controller/krv_reporting.h"
#include "diagnostics/checks/executor/diagnostic_test_executor_impl.h"
#include "diagnostics/checks/factory/built_network_test_factory.h"
#include "reporting/controller/reporting_entry_points.h"
#include "core/heap.h"
#include "core/orchestrator.h"
#include "core/instrument_registry.h"
#include "eventlog/event_service.h"
#include "shared/shared_user_defaults.h"
#include "config/config_store.h"
#include "config/shared_keychain_dictionary.h"
#include "util/diag/debug_break.h"
#include "base/text/secure_string.h"

namespace {

// The event log's text sink: echoed records (while "EnableLogcat" is 1).
Status printLogLine(void*, uint32_t, const char* text) {
  std::printf("krv-extensiond: log: %s\n", text);
  std::fflush(stdout);
  return kStatusSuccess;
}

// Hands an answer to the authentication engine from the global queue; the
// copy holds credentials and is wiped once handed over.
Status dispatchPromptAnswerLater(const uint8_t* record, uint32_t length) {
  krv::dispatch::Dispatcher* dispatcher = krv::dispatch::processDispatcher();
  if (!dispatcher) return kStatusNotInitialized;
  auto copy = std::shared_ptr<std::vector<uint8_t>>(new std::vector<uint8_t>(record, record + length),
                                                    [](std::vector<uint8_t>* bytes) {
                                                      std::fill(bytes->begin(), bytes->end(), uint8_t{0});
                                                      delete bytes;
                                                    });
  return dispatcher->globalQueue()->async([copy] {
    (void)authPromptResponseDispatch(copy->data(), static_cast<uint32_t>(copy->size()));
  });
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
// The install manifest's application user: notifications go to its
// observers (and root's) only. The daemon's own uid until the manifest names one.
std::atomic<uid_t> g_applicationUid{::getuid()};

void startLocalService() {
  const auto options = krv::xpcServiceOptionsFromManifest();
  if (!options) {
    std::printf("krv-extensiond: no application in %s; local service not started\n",
                krv::installManifestPath().c_str());
    return;
  }
  g_applicationUid.store(options->peerUid);
  // The application creates its observer in the notification folder: root's,
  // with the application user's group, 01770.
  if (!krv::platform::notify::prepareNotifyFolder(krv::notificationFolder(), options->peerUid)) {
    std::printf("krv-extensiond: cannot prepare %s for the application\n", krv::notificationFolder().c_str());
  }
  // The application adds, lists and removes the client identities of the
  // shared keychain group itself; its members may also read their keys.
  const std::optional<std::string> sharedGroup = krv::sharedKeychainAccessGroup();
  const std::optional<gid_t> applicationGroup = krv::platform::access::primaryGroupOf(options->peerUid);
  if (!sharedGroup || !applicationGroup ||
      !krv::platform::shareKeychainGroup(krv::platform::keychainRoot(), *sharedGroup, *applicationGroup)) {
    std::printf("krv-extensiond: cannot share the keychain group with the application\n");
  }
  if (!krv::xpcServiceListener().start(*options)) {
    std::printf("krv-extensiond: cannot listen on %s\n", options->socketPath.c_str());
    return;
  }
  std::printf("krv-extensiond: local service on %s\n", options->socketPath.c_str());
}

// The provider host: the tunnel interface (utunN in this network namespace),
// the applier of the tunnel's network settings, the VPN configurations of the
// app group and the control socket krv-vpnctl talks to. Members are
// destroyed bottom-up: the service (and with it the provider) before the
// applier and the interface it uses.
struct ProviderHost {
  std::unique_ptr<krv::netext::TunPacketFlow> flow;
  std::unique_ptr<krv::netext::NetlinkSettingsApplier> applier;
  // The content filter, started and stopped through the control socket; it
  // outlives the service that calls it.
  std::shared_ptr<krv::filter::ContentFilterHost> filter;
  std::unique_ptr<krv::provider::ProviderHostService> service;
};

// "TunnelResolvConfPath" (global): the resolv.conf the tunnel's DNS settings
// are written to; absent or empty, they go to the machine's resolver
// (systemd-resolved, resolvconf or /etc/resolv.conf).
std::string tunnelResolvConfPath() {
  SecureString path;
  if (failed(krv::configGetUtf8String(path, "TunnelResolvConfPath", nullptr, krv::ConfigScope::Global))) return {};
  return path.size() ? std::string(path.c_str()) : std::string();
}

// Null when a piece cannot be made, with *why saying which.
std::unique_ptr<ProviderHost> startProviderHost(krv::dispatch::Dispatcher* dispatcher, std::string* why) {
  if (!dispatcher) {
    *why = "no dispatch queues";
    return nullptr;
  }
  auto host = std::make_unique<ProviderHost>();
  Status status = kStatusSuccess;
  host->flow = krv::netext::TunPacketFlow::create(&status);
  if (!host->flow) {
    *why = std::string("no tunnel interface (") + statusName(status) + ")";
    return nullptr;
  }
  const std::optional<krv::netext::VpnConfigurationStore> store =
      krv::netext::VpnConfigurationStore::forAppGroup(krv::kAppGroupIdentifier);
  if (!store) {
    *why = "no VPN configuration folder";
    return nullptr;
  }
  // The tunnel's DNS: what it applied is recorded beside the VPN
  // configurations (with the machine's own resolv.conf, when that is written
  // over), and what a daemon that died left is taken off here, before any
  // apply.
  const std::string container = store->folder().substr(0, store->folder().rfind('/'));
  (void)krv::platform::ensurePrivateDirectory(container);
  krv::netext::TunnelDnsPlace dnsPlace;
  dnsPlace.interfaceName = host->flow->name();
  dnsPlace.interfaceIndex = host->flow->interfaceIndex();
  dnsPlace.stateFolder = container;
  dnsPlace.resolvConfPath = tunnelResolvConfPath();
  krv::netext::TunnelDnsStart dns = krv::netext::startTunnelDns(dnsPlace, krv::netext::machineTunnelDnsPeers());
  if (dns.leftRecord) {
    if (dns.leftUndone.ok()) {
      std::printf("krv-extensiond: the tunnel DNS a stopped daemon left (%s) is taken off\n",
                  dns.leftRecord->resolver.c_str());
    } else {
      std::fprintf(stderr, "krv-extensiond: the tunnel DNS a stopped daemon left is not taken off: %s\n",
                   dns.leftUndone.error.c_str());
      krv::evt::report(krv::daemon::kDaemonTunnelDnsProblem, kEvtLevelError, dns.leftUndone.error);
    }
  }
  std::printf("krv-extensiond: the tunnel's DNS goes to %s\n", dns.dns->name().c_str());
  // What the tunnel applies is recorded there too: a daemon that was killed
  // leaves a host route on the uplink, which the next one removes first.
  host->applier = krv::netext::NetlinkSettingsApplier::create(host->flow->interfaceIndex(), std::move(dns.dns),
                                                              &status, container + "/TunnelNetworkSettings.applied");
  if (!host->applier) {
    *why = std::string("no route socket (") + statusName(status) + ")";
    return nullptr;
  }
  // A revert that leaves the machine's resolver wrong (its resolv.conf lost)
  // is an error of the event log; the status shows it too.
  host->applier->onDnsProblem([](const std::string& problem) {
    std::fprintf(stderr, "krv-extensiond: the tunnel's DNS could not be taken off: %s\n", problem.c_str());
    krv::evt::report(krv::daemon::kDaemonTunnelDnsProblem, kEvtLevelError, problem);
  });
  krv::provider::ProviderHostService::Parts parts;
  parts.dispatcher = dispatcher;
  parts.flow = host->flow.get();
  parts.applier = host->applier.get();
  parts.configurationFolder = store->folder();
  parts.socketPath = krv::netext::defaultProviderControlPath();
  parts.engineHost = [] { return TessaruClient::acquire(); };
  // The installed application may keep its profiles and start and stop them
  // over the control socket; every change of a profile's system VPN status
  // is posted to its observers.
  if (const auto application = krv::xpcServiceOptionsFromManifest()) {
    parts.application =
        krv::netext::ControlApplication{application->peerUid, application->applicationPath, application->accessGroup};
  }
  parts.vpnStatusChanged = [] {
    krv::platform::notify::post(krv::notificationFolder(), krv::netext::kSystemVpnStatusNotification,
                                g_applicationUid.load());
  };
  host->filter = std::make_shared<krv::filter::ContentFilterHost>(krv::installManifestPath());
  parts.contentFilter = [filter = host->filter](const krv::netext::ProviderControlRequest& request,
                                                const krv::netext::VpnConfiguration* configuration) {
    return filter->handle(request, configuration);
  };
  host->service = krv::provider::ProviderHostService::create(std::move(parts), &status);
  if (!host->service) {
    *why = "no control socket on " + krv::netext::defaultProviderControlPath() + " (" + statusName(status) + ")";
    return nullptr;
  }
  std::printf("krv-extensiond: provider host on %s (tunnel interface %s)\n",
              krv::netext::defaultProviderControlPath().c_str(), host->flow->name().c_str());
  return host;
}

// Ends a running tunnel as the system does before the provider goes away.
// The stop continues on the provider and main queues, which must still run.
void endTunnel(ProviderHost* host) {
  if (!host) return;
  auto stopped = std::make_shared<std::promise<void>>();
  std::future<void> done = stopped->get_future();
  if (host->service->system().stop(krv::netext::kStopReasonUserInitiated, [stopped] { stopped->set_value(); })) {
    // A stop that hangs does not keep the daemon from ending.
    done.wait_for(std::chrono::seconds(10));
  }
}

// Releases the provider (and with it the engine host), then the settings
// applier (which removes what the tunnel had applied) and the interface.
// Runs once no queue work and no engine thread can reach them any more.
void releaseProviderHost(std::unique_ptr<ProviderHost> host) {
  if (!host) return;
  host->service.reset();
  host->filter.reset();
  host->applier.reset();
  host->flow.reset();
}

// The number of components registered with the engine's conductor; names
// the components of the start order that are not among them (a tunnel start
// fails until they are).
uint32_t registeredComponentCount() {
  uint32_t count = 0;
  std::vector<uint32_t> codes;
  orchestra::processRegistry().freezeAndVisit([&](const orchestra::Registration& node) {
    if (node.conductorCode != orchestra::kConductorCodeEngine || !node.instrument) return;
    ++count;
    codes.push_back(node.instrument->code);
  });
  for (uint32_t code : krv::daemon::kEngineStartOrder) {
    if (std::find(codes.begin(), codes.end(), code) != codes.end()) continue;
    char text[5];
    orchestra::fourCcText(text, code, true);
    std::printf("krv-extensiond: component %s is not part of this daemon; the engine cannot start without it\n", text);
  }
  return count;
}

// The file whose lock makes this daemon the owner of the machine's tunnel:
// its interface, its routes, addresses and DNS and the records of them, and
// the control and local service sockets.
constexpr char kDaemonLockFile[] = "krv-extensiond.lock";

// Takes the owner lock before anything of the machine's network is touched;
// null, with the reason said to the service manager and on standard error,
// when another daemon holds it or the state folder cannot be had.
std::unique_ptr<krv::platform::OwnerLock> takeDaemonLock() {
  std::string why;
  const std::optional<std::string> container = krv::platform::appGroupContainerPath(krv::kAppGroupIdentifier);
  if (!container || !krv::platform::ensurePrivateDirectory(*container)) {
    why = "no state folder";
  } else {
    Status status = kStatusFail;
    pid_t holder = 0;
    std::unique_ptr<krv::platform::OwnerLock> lock =
        krv::platform::OwnerLock::take(*container + "/" + kDaemonLockFile, &status, &holder);
    if (lock) return lock;
    if (status == kStatusAlreadyExists) {
      why = "another krv-extensiond" + (holder > 0 ? " (process " + std::to_string(holder) + ")" : std::string()) +
            " owns the tunnel";
    } else {
      why = std::string("the lock in ") + *container + " cannot be taken (" + statusName(status) + ")";
    }
  }
  std::fprintf(stderr, "krv-extensiond: %s; exiting\n", why.c_str());
  krv::platform::notifyServiceManager("STATUS=Not started: " + why);
  return nullptr;
}

}  // namespace

int main() {
  // Before anything else: a second daemon must leave the running one's
  // interface, records and sockets alone.
  const std::unique_ptr<krv::platform::OwnerLock> ownerLock = takeDaemonLock();
  if (!ownerLock) return 1;

  // OpenSSL stays until the process is gone: connection threads may still be
  // finishing when main returns.
  krv::platform::keepTlsLibraryForProcessLifetime();
  signal(SIGPIPE, SIG_IGN);

  // Stop signals are taken with sigwait; block them before any thread starts
  // so that every engine thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // The components are known before anything runs; the first tunnel start
  // brings them up.
  krv::daemon::registerEngineComponents();

  // Nothing else runs yet: no event log, no local service, no provider.
  if (const Status heaps = krv::daemon::createDataHeaps(); failed(heaps)) {
    std::fprintf(stderr, "krv-extensiond: cannot create the data heaps: %s\n", statusName(heaps));
    return 1;
  }
  // Without the event log nothing the daemon does could be followed: it ends with a failure.
  if (!startEventLog()) {
    clientDestroyHeaps();
    return 1;
  }
  const std::optional<std::string> logDirectory = krv::logDirectoryOnce();
  // The provider's start completes when the engine reports the tunnel
  // connected (its settings applied), not at the virtual adapter's connect.
  krv::IpcExtensionServices extensionServices(
      [](const char* name) { krv::platform::notify::post(krv::notificationFolder(), name, g_applicationUid.load()); },
      logDirectory.value_or(""));
  krv::setExtensionServices(&extensionServices);
  // What the application's messages ask of the provider and the session.
  krv::IpcDispatchHooks hooks;
  hooks.tunnelIsStarted = [] { return tessaruTunnelIsStarted(); };
  hooks.vpnPostConnectionState = [](uint32_t state) { vpnPostConnectionState(state); };
  hooks.deviceName = []() -> std::optional<std::string> {
    const std::shared_ptr<krv::platform::SystemInfo> info = krv::platform::processSystemInfo();
    return info ? info->computerName() : std::nullopt;
  };
  // The authentication-prompt bridge: the engine's prompts (notification 28)
  // reach it through the session core, and the application's answers and
  // cancels (IPC 2) go from the dispatcher back to the engine.
  clientSetAuthPromptHandler(krv::authPromptReceived);
  krv::installAuthPromptHooks(hooks);
  // The engine's Wi-Fi facade asks the application (start, stop and the
  // details of an interface, with the bounded wait), and a debug break's
  // balloon callback shows its report in the application.
  krv::installAppWifiForwarding();
  debugBalloonHook = krv::clientShowDebugBalloon;
  // An answer can come while the engine is still handing its prompt over
  // (the stored credentials answer at once): it goes to the engine from the
  // global queue, never from inside the prompt's own call.
  krv::setAuthPromptDispatcher(dispatchPromptAnswerLater);
  // Reporting: the application's presence and test requests, the tunnel's
  // stop, and the settings changes and policy test actions of the engine.
  // The controller runs the tests through the diagnostic test executor.
  krv::reporting::KRVReporting::setTestExecutorFactory([](std::shared_ptr<krv::reporting::EventDispatcher> events) {
    return krv::diagnostics::DiagnosticTestExecutorImpl::initWithEventDispatcher(
        std::move(events), std::make_shared<krv::diagnostics::BuiltNetworkTestFactory>());
  });
  hooks.reportingAppPresent = [](bool present) { krv::reporting::reportingPostAppPresence(present); };
  hooks.reportingCancelManualTest = [] {
    if (auto reporting = krv::reporting::KRVReporting::sharedInstance()) reporting->cancelManualTest();
  };
  hooks.reportingRunBandwidthTest = [](const std::optional<std::string>& comment) -> uint64_t {
    auto reporting = krv::reporting::KRVReporting::sharedInstance();
    return static_cast<uint64_t>(reporting ? reporting->runBandwidthTestWithSource(krv::diagnostics::kTestSourceApp, comment)
                                           : krv::diagnostics::TestExecStatus::ErrorNotReporting);
  };
  hooks.reportingRunDiagnosticTest = [](const std::optional<std::string>& comment) -> uint64_t {
    auto reporting = krv::reporting::KRVReporting::sharedInstance();
    return static_cast<uint64_t>(reporting ? reporting->runDiagnosticTestWithSource(krv::diagnostics::kTestSourceApp, comment)
                                           : krv::diagnostics::TestExecStatus::ErrorNotReporting);
  };
  hooks.reportingCanStartManualDiagnosticTest = [] {
    auto reporting = krv::reporting::KRVReporting::sharedInstance();
    return reporting && reporting->canStartManualDiagnosticTest();
  };
  hooks.reportingCanStartManualBandwidthTest = [] {
    auto reporting = krv::reporting::KRVReporting::sharedInstance();
    return reporting && reporting->canStartManualBandwidthTest();
  };
  krv::provider::setReportingStopHook([](int32_t reason) { krv::reporting::reportingPostStop(reason); });
  krv::ipcSetDispatchHooks(std::move(hooks));
  // Each loaded policy is kept as its ruleset dump ("LastPolicyLoaded"),
  // which the diagnostics show while the session is not connected.
  SessionPolicyHooks policyHooks;
  policyHooks.dumpRuleSets = [](const uint8_t* images, uint64_t length) { return dumpRulesetsText(images, length); };
  // The diagnostics hear of identities signed in (4) and out (5) on the one
  // client device (index 0), and of the last connected user name cleared (0).
  policyHooks.diagnosticsUser = [](uint32_t event, uint32_t userId, const std::string& name) {
    if (event == 0) {
      diags::notifications()->userCleared();
    } else {
      diags::notifications()->identityChanged(event, userId == kDeviceIdentityUser ? 1 : 0, name.c_str(), 0);
    }
  };
  setSessionPolicyHooks(std::move(policyHooks));
  // The engine's producers report to the diagnostic event manager for the
  // life of the process (the engine host runs its sessions); its bridge
  // hands the records, the settings changes and the policy's test actions
  // to the reporting controller's entry points.
  diags::setReportingEntryPoints(&krv::reporting::reportingEntryPointTable());
  diags::setNotifications(&diags::diagsEventManager());
  // The server's log requests and the application's log archives.
  krv::reporting::installLogCollector();
  startLocalService();
  // The dispatch queues of the platform-facing code (the provider queue and
  // the DNS queue among them) and the system's routing table behind the
  // runtime's route copy.
  std::unique_ptr<krv::dispatch::DispatcherImpl> dispatcher =
      krv::dispatch::DispatcherImpl::create(krv::dispatch::DispatcherImpl::Mode::kThreaded);
  if (dispatcher) krv::dispatch::setProcessDispatcher(dispatcher.get());
  installOsRouteSource();
  std::string noProvider;
  std::unique_ptr<ProviderHost> providerHost = startProviderHost(dispatcher.get(), &noProvider);
  if (!providerHost) {
    // A daemon that cannot tunnel is not running: the service manager sees
    // it fail with the reason (and may restart it).
    std::fprintf(stderr, "krv-extensiond: cannot host the tunnel provider: %s; exiting\n", noProvider.c_str());
    krv::platform::notifyServiceManager("STATUS=Cannot host the tunnel provider: " + noProvider);
    krv::evt::report(krv::daemon::kDaemonNoProvider, kEvtLevelError, noProvider);
    krv::reporting::removeLogCollector();
    krv::xpcServiceListener().stop();
    clientSetAuthPromptHandler(nullptr);
    krv::setAuthPromptDispatcher(nullptr);
    krv::ipcSetDispatchHooks({});
    diags::setNotifications(nullptr);
    diags::setReportingEntryPoints(nullptr);
    krv::provider::setReportingStopHook(nullptr);
    krv::setExtensionServices(nullptr);
    setOsRouteSource(nullptr);
    if (dispatcher) {
      dispatcher->stop();
      krv::dispatch::setProcessDispatcher(nullptr);
      dispatcher.reset();
    }
    evtStop();
    clientDestroyHeaps();
    return 1;
  }
  // The loopback identifier service reports its own failures.
  krv::PidProvider::shared().start();

  std::promise<void> mainStopped;  // without queues: the end of the signal's thread
  const uint32_t components = registeredComponentCount();
  std::printf("krv-extensiond: running, %u components registered; stop with Ctrl-C or SIGTERM\n", components);
  std::fflush(stdout);
  krv::evt::report(krv::daemon::kDaemonRunning, kEvtLevelInfo, components);
  // A service manager (systemd, Type=notify) counts the daemon as started from here.
  krv::platform::notifyServiceManager("READY=1\nSTATUS=Running");

  // The main queue runs on this thread until a stop signal arrives. The
  // signal's thread ends the tunnel first (its stop continues on the main
  // queue, which still runs), then lets the main queue go.
  std::thread signalWaiter([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    std::printf("krv-extensiond: signal %d, stopping\n", sig);
    std::fflush(stdout);
    krv::platform::notifyServiceManager(krv::platform::kServiceManagerStopping);
    krv::evt::report(krv::daemon::kDaemonStopping, kEvtLevelInfo, sig);
    endTunnel(providerHost.get());
    if (dispatcher) {
      // Queued rather than called, so that a signal that comes before the
      // main thread parks in runMain is not lost.
      krv::dispatch::DispatcherImpl* queues = dispatcher.get();
      if (!queues->mainQueue()->async([queues] { queues->stopMain(); })) queues->stopMain();
    } else {
      mainStopped.set_value();
    }
  });
  if (dispatcher) {
    dispatcher->runMain();
  } else {
    mainStopped.get_future().wait();
  }
  signalWaiter.join();

  // The end, in an order that leaves nothing running against what is
  // released: the queues finish their work and take no more (no request of
  // the control socket starts anything from here on; work that cannot be
  // queued runs in place); the components a tunnel start brought up stop in
  // reverse order; then the provider host goes.
  // Reporting stops while its queues still run; nothing reaches it any more
  // and the controller goes before the queues it holds.
  krv::provider::setReportingStopHook(nullptr);
  diags::setNotifications(nullptr);
  diags::setReportingEntryPoints(nullptr);
  krv::ipcSetDispatchHooks({});
  if (std::shared_ptr<krv::reporting::KRVReporting> reporting = krv::reporting::KRVReporting::existingInstance()) {
    if (reporting->isReporting()) reporting->stopReporting(0);
  }
  krv::reporting::KRVReporting::setSharedInstance(nullptr);
  if (dispatcher) dispatcher->stop();
  krv::daemon::stopEngineComponents();
  diags::setNotifications(nullptr);
  krv::reporting::removeLogCollector();
  releaseProviderHost(std::move(providerHost));
  krv::PidProvider::shared().stop();
  krv::xpcServiceListener().stop();
  clientSetAuthPromptHandler(nullptr);
  krv::setAuthPromptDispatcher(nullptr);
  // A prompt the engine handed over while it stopped (a withdrawal after the
  // tunnel's stop) is still held: it goes with the engine.
  VpnExtensionInfo::setPendingAuthRequest(nullptr);
  VpnExtensionInfo::setAuthPromptInfo(nullptr);
  krv::setExtensionServices(nullptr);
  setOsRouteSource(nullptr);
  if (dispatcher) krv::dispatch::setProcessDispatcher(nullptr);
  dispatcher.reset();
  evtStop();  // drains the ring and closes the open log file
  // Everything the engine took from its heaps is back by now; a block still
  // held is a leak, and the daemon says so with its exit status.
  const uint32_t utilityBlocks = heapLiveBlocks(utilityHeap());
  const uint32_t fastBlocks = heapLiveBlocks(fastHeap());
  clientDestroyHeaps();
  if (utilityBlocks != 0 || fastBlocks != 0) {
    std::fprintf(stderr, "krv-extensiond: heaps not empty at exit (%u utility, %u fast blocks)\n", utilityBlocks,
                 fastBlocks);
    return 1;
  }
  std::printf("krv-extensiond: stopped\n");
  return 0;
}
