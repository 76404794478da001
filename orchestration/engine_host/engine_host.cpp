#include "adapter/packet_bridge/packet_bridge.h"
#include "orchestration/engine_host/engine_host.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>
#include <mutex>

#include <nlohmann/json.hpp>

#include "services/hvx/hvx_services.h"
#include "net/roam/roam_table.h"
#include "net/routes/adapter_enum.h"
#include "net/routes/adapter_table.h"
#include "services/policy/policy_services.h"
#include "orchestration/conductor/client_conductor.h"
#include "session/extension_state/vpn_extension_info.h"
#include "orchestration/engine_host/host_events.h"
#include "session/rpc/rpc_engine_thread.h"
#include "services/session/client_device.h"
#include "services/session/session_services.h"
#include "services/diags/diags_notifications.h"
#include "core/tick_count.h"
#include "eventlog/event_service.h"
#include "shared/device_info.h"
#include "sil/sock/completion_context_impl.h"
#include "config/config_backend.h"
#include "config/config_store.h"
#include "config/named_settings.h"
#include "config/settings_encryption.h"
#include "config/shared_keychain_dictionary.h"
#include "util/trace/log_printf.h"

namespace {

using krv::ConfigScope;
using krv::evt::report;
namespace ev = krv::hostev;

constexpr uint32_t kHostCategory = 173;
constexpr uint32_t kIpcCategory = 187;
constexpr char kBuildTime[] = "Fri Jul 10 11:25:49 2026";
constexpr size_t kDeviceIdentifierCapacity = 128;

std::mutex& singletonMutex() {
  static std::mutex m;
  return m;
}
TessaruClient* g_host = nullptr;

std::atomic<bool> g_engineSuspended{false};
std::atomic<bool> g_resumeRefresh{false};
std::atomic<uint64_t> g_diagsStartId{0};

void hostLog(uint32_t category, uint32_t level, const std::string& text) {
  krv::logPrintf(category, level, "%s", text.c_str());
}

// The configuration store's profile scopes follow the shared state's profile name.
class ExtensionProfileSource final : public krv::ConfigProfileSource {
 public:
  std::string profileName() override { return VpnExtensionInfo::getProfileName(); }
};

// Process-wide pieces installed with the first host: the profile source of
// the configuration store and the socket layer's worker-pool task offload.
void installProcessPieces() {
  static std::once_flag once;
  std::call_once(once, [] {
    static SILSock::CTaskOffloadRegistrar<SILSock::CTOSSTaskOffload> offload;
    if (!krv::configStoreProfileSource()) krv::configStoreSetProfileSource(std::make_shared<ExtensionProfileSource>());
  });
}

void logImage() {
  Dl_info info{};
  char text[520];
  int n;
  if (dladdr(reinterpret_cast<void*>(&logImage), &info) != 0 && info.dli_fname) {
    char path[261] = {};
    std::strncpy(path, info.dli_fname, sizeof path - 1);
    n = std::snprintf(text, sizeof text, "Strandway Extension (%s) loaded at 0x%08llx from file path '%s'", kBuildTime,
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(info.dli_fbase)), path);
  } else {
    n = std::snprintf(text, sizeof text, "Strandway Extension (%s)", kBuildTime);
  }
  if (n > 0 && n < static_cast<int>(sizeof text)) hostLog(kHostCategory, kEvtLevelWarning, text);
}

void checkVersionAndPurge() {
  krv::KeychainErrorText error;
  const std::optional<krv::platform::PlistValue> stored = krv::sharedKeychainGetValue(kTessaruVersionKey, &error);
  if (error) hostLog(kHostCategory, kEvtLevelWarning, *error);
  const std::string* storedText = stored ? stored->as<std::string>() : nullptr;
  if (storedText && *storedText != kTessaruVersion) {
    const std::optional<std::string> directory = krv::getLogDirectory();
    if (directory && evtPurgeLogs(directory->c_str(), nullptr, nullptr) == kStatusSuccess) {
      hostLog(kHostCategory, kEvtLevelInfo, "Event log reset due to product upgrade, all records were discarded");
    }
  }
  const krv::platform::PlistValue version(kTessaruVersion);
  krv::KeychainErrorText setError;
  krv::sharedKeychainSetValue(kTessaruVersionKey, &version, &setError);
}

void ensureLogDirectory() {
  const std::optional<std::string> directory = krv::getLogDirectory();
  if (!directory || directory->empty()) return;
  struct stat st {};
  if (stat(directory->c_str(), &st) == 0) return;
  if (mkdir(directory->c_str(), 0700) != 0 && errno != EEXIST) {
    hostLog(kHostCategory, kEvtLevelWarning, "Could not create logging directory");
  }
}

// Reads a boolean of the global scope; a missing value is written back as 0.
bool readEngineSwitch(const char* name, const char* message) {
  bool value = false;
  if (failed(krv::configGetBool(&value, name, ConfigScope::Global))) {
    hostLog(kHostCategory, kEvtLevelDebug, message);
    krv::configSetDword(0, name, nullptr, ConfigScope::Global);
    return false;
  }
  return value;
}

void stampCurrentDevice(uint64_t, uint64_t, uint32_t) {
  if (ClientDevice* device = clientCurrentDevice()) device->resumeTick = getTickCountMs();
}

void postConnectionCheckOnEngine(uint64_t, uint64_t, uint32_t) {
  if (ClientDevice* device = clientCurrentDevice()) clientPostConnectionCheck(device->connectionHandle);
}

template <typename F>
Status guarded(F&& f) {
  try {
    return f();
  } catch (...) {
    return kStatusFail;
  }
}

}  // namespace

bool engineSuspended() { return g_engineSuspended.load(); }

// --- singleton ---------------------------------------------------------------------

TessaruClient* TessaruClient::acquire() {
  std::lock_guard<std::mutex> g(singletonMutex());
  if (g_host) {
    g_host->refCount_.fetch_add(1);
    return g_host;
  }
  try {
    installProcessPieces();
    g_host = new EngineHost();
  } catch (...) {
    g_host = nullptr;
  }
  return g_host;
}

void TessaruClient::release(TessaruClient* host) {
  if (!host) return;
  std::lock_guard<std::mutex> g(singletonMutex());
  releaseUnlocked(host);
}

void TessaruClient::releaseUnlocked(TessaruClient* host) {
  if (!host || host->refCount_.load() < 1) return;
  if (host->refCount_.fetch_sub(1) == 1) {
    if (g_host == host) g_host = nullptr;
    delete host;
  }
}

int32_t TessaruClient::addRef(TessaruClient* host) { return host ? host->refCount_.fetch_add(1) + 1 : 0; }
int32_t TessaruClient::refCount(const TessaruClient* host) { return host ? host->refCount_.load() : 0; }

// --- base ----------------------------------------------------------------------------

TessaruClient::TessaruClient() {
  hostLog(kHostCategory, kEvtLevelWarning, "========== TessaruClient ==========");
  checkVersionAndPurge();
  logImage();
  ensureLogDirectory();
}

TessaruClient::~TessaruClient() = default;

Status TessaruClient::packetIngressBatch(const PacketTunnelPacket* packets, size_t count, void* context) {
  Status last = kStatusSuccess;
  for (size_t i = 0; i < count; ++i) last = packetIngress(packets[i], context);
  return last;
}

void TessaruClient::setProvider(const std::shared_ptr<PacketTunnelProvider>& provider) {
  VpnExtensionInfo::setProvider(provider);
}

Status TessaruClient::start() {
  return guarded([&] {
    const std::string identifier = VpnExtensionInfo::getDeviceIdentifier();
    const std::optional<std::string> directory = krv::getLogDirectory();
    const bool logcat = readEngineSwitch("EnableLogcat", "ZANCFG_ENABLE_LOGCAT not set. Defaulting to 0.");
    const bool debugEvents =
        readEngineSwitch("EnableDebugEvents", "ZANCFG_ENABLE_DEBUG_EVENTS not set. Defaulting to 0.");
    const bool capture =
        readEngineSwitch("EnablePacketCapture", "ZANCFG_ENABLE_PACKET_CAPTURE not set. Defaulting to 0.");
    const Status s = engineStart(reinterpret_cast<const uint8_t*>(identifier.data()),
                                 static_cast<uint32_t>(identifier.size()), directory ? directory->c_str() : nullptr,
                                 logcat, debugEvents, capture);
    VpnExtensionInfo::setRunning(1);  // also after a failed start
    return s;
  });
}

void TessaruClient::postStarted() {
  guarded([] {
    krv::postDarwinNotification(krv::kNotificationStarted);
    return kStatusSuccess;
  });
}

Status TessaruClient::stop(uint32_t reason) {
  return guarded([&] { return engineStop(reason); });
}

void TessaruClient::postIpcReset() {
  guarded([] {
    krv::postDarwinNotification(krv::kNotificationIpcReset);
    return kStatusSuccess;
  });
}

Status TessaruClient::sleep() {
  return guarded([&] {
    report(ev::EV_ZAN_FRAMEWORK_SLEEP, kEvtLevelDebug);
    if (diags::Notifications* n = diags::notifications()) n->powerStateChanged(1);
    krv::postDarwinNotification(krv::kNotificationIpcReset);
    return suspend();
  });
}

Status TessaruClient::wake() {
  return guarded([&] {
    if (!VpnExtensionInfo::isSuspended()) return kStatusSuccess;
    report(ev::EV_ZAN_FRAMEWORK_WAKE, kEvtLevelDebug);
    if (diags::Notifications* n = diags::notifications()) n->powerStateChanged(0);
    krv::postDarwinNotification(krv::kNotificationWakeup);
    return resume();
  });
}

void TessaruClient::ipcMessage(std::span<const uint8_t> data, const krv::IpcReply& reply) {
  try {
    VpnExtensionInfo::setAppPresent(true);
    nlohmann::json message = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
    if (!data.empty() && message.is_object()) {
      // The event-log snapshot belongs to the local-service connection that
      // took it; a message that comes through the provider owns none, so its
      // end of the snapshot leaves a held one in place.
      if (krv::ipcIsEndOfEventLogSnapshot(message)) {
        hostLog(kIpcCategory, kEvtLevelDebug, "Event log snapshot not held by this connection; kept");
        krv::ipcReplyEmpty(reply);
        return;
      }
      krv::ipcDispatchMessage(message, reply);
      return;
    }
    hostLog(kIpcCategory, kEvtLevelWarning, "Received IPC message with no data.");
    krv::ipcReplyEmpty(reply);  // the app never waits for an answer that does not come
  } catch (...) {
    hostLog(kIpcCategory, kEvtLevelWarning, "Received IPC message with no data.");
  }
}

// --- derived ---------------------------------------------------------------------------

EngineHost::EngineHost() { clientInit(); }

EngineHost::~EngineHost() {
  try {
    if (VpnExtensionInfo::isRunning() == 1) stop(kManualDisconnectReason);
    willShutDown();
    tunnelInterfaceIndex.store(0);
  } catch (...) {
    std::terminate();
  }
}

Status EngineHost::clientInit() {
  return guarded([&] {
    // The key is read (and made only when absent) with three tries 100 ms
    // apart; a key that no longer decrypts the stored values is reported at
    // the next engine start. Both calls wipe their copies of the key.
    settingsKeyStatus_ = krv::configEnsureEncryptionKey(3, 100);
    if (succeeded(settingsKeyStatus_)) settingsKeyStatus_ = krv::configVerifyEncryptionKey();
    const Status heaps = clientCreateHeaps();
    if (failed(heaps)) {
      hostLog(kHostCategory, kEvtLevelWarning, "Could not initialize Strandway Client");
      return heaps;
    }
    tunnelInterfaceIndex.store(VpnExtensionInfo::getTunnelInterfaceIndex());
    return kStatusSuccess;
  });
}

void EngineHost::disconnect() {
  guarded([] {
    sessionSetReady(false, kManualDisconnectReason);
    return kStatusSuccess;
  });
}

uint32_t EngineHost::lastDisconnectReason() {
  uint32_t reason = 0;
  if (failed(krv::configGetDword(&reason, "LastDisconnectReason", nullptr, ConfigScope::ProfileSettings))) return 0;
  return reason;
}

void EngineHost::loadDeviceIdentifier() {
  try {
    const std::optional<std::string> uuid = krv::copyPlatformUuid();
    if (!uuid) hostLog(kHostCategory, kEvtLevelError, "The platform UUID could not be read");
    std::string identifier = uuid.value_or("");
    if (identifier.size() > kDeviceIdentifierCapacity - 2) identifier.resize(kDeviceIdentifierCapacity - 2);
    VpnExtensionInfo::setDeviceIdentifier(identifier);
  } catch (...) {
  }
}

Status EngineHost::packetIngress(const PacketTunnelPacket& packet, void*) {
  return guarded([&] { return packetBridgeQueueReadPacket(packet.bytes(), packet.length(), packet.appTag()); });
}

Status EngineHost::packetIngressBatch(const PacketTunnelPacket* packets, size_t count, void*) {
  return guarded([&] {
    std::vector<QzPacketBridge::ReadPacketRef> refs;
    refs.reserve(count);
    for (size_t i = 0; i < count; ++i) refs.push_back({packets[i].bytes(), packets[i].length(), packets[i].appTag()});
    return packetBridgeQueueReadPackets(refs.data(), refs.size());
  });
}

Status EngineHost::engineStart(const uint8_t* identifier, uint32_t length, const char*, bool, bool debugEvents,
                                    bool) {
  krv::configDeleteValue("LastDisconnectReason", nullptr, ConfigScope::ProfileSettings);
  VpnExtensionInfo::setSuspended(false);
  g_engineSuspended = false;
  const Status s = clientStart(identifier, length, debugEvents);
  if (s == kStatusSuccess) {
    roamStartWifiMonitor();
    if (settingsKeyStatus_ != kStatusSuccess) {
      report(ev::EV_ZAN_REGENERATING_ENCRYPTION_KEY, kEvtLevelInfo, static_cast<uint32_t>(settingsKeyStatus_));
    }
    SecureString server;
    std::string serverText = "<none>";
    if (succeeded(krv::configGetGwsAddress(server)) && server.size() != 0) serverText.assign(server.c_str());
    std::string profile = VpnExtensionInfo::getProfileName();
    if (profile.empty()) profile = "<none>";
    report(ev::EV_ZAN_STARTING_WITH_PROFILE, kEvtLevelDebug, profile.c_str(), serverText.c_str());
    policyScheduleEvaluation(0, 1);
  }
  uint64_t startId = 0;
  if (diags::Notifications* n = diags::notifications()) n->diagsStart(&startId);
  g_diagsStartId = startId;
  return s;
}

Status EngineHost::engineStop(uint32_t reason) {
  if (diags::Notifications* n = diags::notifications()) n->diagsStop(g_diagsStartId.load(), true);
  g_diagsStartId = 0;
  VpnExtensionInfo::setRunning(0);
  return clientStop(reason, 0, false);
}

Status EngineHost::suspend() {
  if (VpnExtensionInfo::isRunning() == 1) hvxSuspendCallback();
  g_engineSuspended = VpnExtensionInfo::setSuspended(true);
  const uint32_t state = clientGetConnectionState();
  if (state != kClientStateConnecting && state != kClientStateUnreachable) g_resumeRefresh = true;
  return static_cast<Status>(state);
}

Status EngineHost::resume() {
  g_engineSuspended = VpnExtensionInfo::setSuspended(false);
  if (g_resumeRefresh.exchange(false)) rpcPostCall(stampCurrentDevice, 0, 0, 0);
  const uint32_t running = VpnExtensionInfo::isRunning();
  if (running != 1) return static_cast<Status>(running);
  hvxResumeCallback();
  adapterTableNotifyChange(1);
  rpcPostCall(postConnectionCheckOnEngine, 0, 0, 0);
  return kStatusSuccess;
}
