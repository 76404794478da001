#include "orchestration/conductor/rpc_session_parts_impl.h"

#include "services/policy/policy_services.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>

#include "transport/fec/fec_platform.h"
#include "transport/fec/rpc_fec.h"
#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_link_selection.h"
#include "services/hvx/hvx_services.h"
#include "util/trace/log_printf.h"
#include "net/devinfo/device_attributes.h"
#include "net/roam/roam_table.h"
#include "net/routes/adapter_enum.h"
#include "policy/datagram/datagram_policy.h"
#include "policy/datagram/datagram_relay.h"
#include "policy/dns/policy_caches.h"
#include "policy/engine/policy_engine.h"
#include "services/policy/policy_services.h"
#include "orchestration/conductor/client_conductor.h"
#include "orchestration/conductor/packet_processing_stop.h"
#include "session/extension_state/packet_tunnel_provider.h"
#include "session/extension_state/vpn_extension_info.h"
#include "session/rpc/rpc_engine_thread.h"
#include "services/session/client_device.h"
#include "session/connect/session_connect.h"
#include "session/disconnect_reasons.h"
#include "services/session/session_services.h"
#include "session/state/connect_diagnostic.h"
#include "session/state/connection_state.h"
#include "session/nat64/nat64_discovery.h"
#include "session/nat64/nat64_sil_transport.h"
#include "session/device_identifier/device_identifier_unit.h"
#include "session/server/server_address.h"
#include "session/settings/pushed_settings.h"
#include "extension/notifications/notifications.h"
#include "policy/datagram/port_bindings.h"
#include "policy/eval/trigger_evaluation.h"
#include "services/diags/diags_notifications.h"
#include "core/heap.h"
#include <atomic>
#include "session/settings/session_policy.h"
#include "session/settings/session_settings.h"
#include "session/rpc/rpc_messages.h"
#include "adapter/vnic/vnic_work.h"
#include "session/status/session_snapshot.h"
#include "proxy/flow/flow_table.h"
#include "proxy/local/local_proxy.h"
#include "proxy/rpc_tcp/rpc_packet_path.h"
#include "proxy/rpc_tcp/rpc_tcp_proxy.h"
#include "session/state/vpn_connection_state.h"
#include "core/packet_queue.h"
#include "core/time_functions.h"
#include "core/timer.h"
#include "eventlog/event_record.h"
#include "sil/service/sil_service.h"
#include "config/numbered_settings.h"

Status RpcSessionPartsImpl::sessionCoreInit() {
  // The policy engine's session state, and the process's one flow table.
  policyStarted_ = policyEngineInit();
  // The policy's caches: DNS snooping (the names of name rules), the
  // reputation cache and the application model the verdicts read.
  policyCachesStarted_ = krv::policy::policyCachesStart();
  const Status table = vpn::proxy::flowTableCreate();
  if (failed(table) && table != kStatusAlreadyExists) {
    if (policyCachesStarted_) krv::policy::policyCachesStop();
    policyCachesStarted_ = false;
    if (policyStarted_) policyEngineShutdown();
    policyStarted_ = false;
    return table;
  }
  return kStatusSuccess;
}

namespace {
void roamChangedOnEngine(uint32_t event, void* context, RoamChangeCallback* handle);
}  // namespace

void RpcSessionPartsImpl::startServices() {
  installDeviceConnectHooks();
  installVpnConnectionHooks();
  // The session settings' message handlers.
  sessionSettingsRegisterHandlers();
  sessionRegisterLogUploadHandler();
  installSessionSettingsHooks();
  pidRegisterHandlers();
  socketsStarted_ = succeeded(silServiceStart());
  interfacesStarted_ = succeeded(roamStart());
  if (!roamCallback_) (void)roamRegisterChangeCallback(roamChangedOnEngine, nullptr, &roamCallback_);
  realtimeStarted_ = succeeded(rpcFecInit());
  // RPC TCP (its messages and proxy type 0), the local proxy (type 1) and
  // the datagram relay (its messages and the engine thread's datagram sends).
  vpn::proxy::rpcTcpRegisterMessageHandlers();
  rpcTcpStarted_ = succeeded(vpn::proxy::rpcTcpCreateProxy());
  localProxyStarted_ = succeeded(vpn::proxy::local::localProxyCreate());
  relayStarted_ = succeeded(krv::policy::datagramRelayStart());
}

void RpcSessionPartsImpl::runServices() {
  if (std::shared_ptr<vpn::proxy::FlowTable> table = vpn::proxy::flowTable()) (void)table->start();
  sessionServerRecord() = SessionServerRecord{};
  sessionStart(true);
  sessionCoreRun();
}

void sessionCoreRun() {
  sessionApplyPushedSettings();
  rpcUpdateTriggersOnRPCThread(0);
  if (ClientDevice* device = clientCurrentDevice()) {
    // Every open of the client's connection is followed by the settings
    // synchronisation.
    device->openCompletion = sessionRequestSettings;
    // The session wants the device connected from the first start on.
    ++device->connectRefCount;
    sessionLoadStoredPolicy(device, true, nullptr);
    setSessionCoreReady(true);
    sessionConnect(device, 0, 0xFFFFFFFF);
    sessionRecomputeState();
  }
  nat64Start();
}

void RpcSessionPartsImpl::stopServices() {
  nat64Stop();
  ClientDevice* device = clientCurrentDevice();
  if (device && (device->connectionHandle != 0 || device->connecting)) {
    sessionClose(device, kClientStoppingReason, false, true);
  }
  sessionRecomputeState();
  stopPacketProcessing(true);
  if (std::shared_ptr<vpn::proxy::FlowTable> table = vpn::proxy::flowTable()) table->closeAllFlows();
  // The local proxy's sockets (passthrough traffic before and between
  // connections) end while the socket layer's workers still run: their
  // release is work of those workers.
  if (localProxyStarted_) {
    vpn::proxy::local::localProxyStop();
    (void)vpn::proxy::local::localProxyWaitStopped();
  }
}

void RpcSessionPartsImpl::exitServices() {
  if (relayStarted_) krv::policy::datagramRelayStop();
  relayStarted_ = false;
  if (localProxyStarted_) vpn::proxy::local::localProxyDestroy();
  localProxyStarted_ = false;
  if (rpcTcpStarted_) vpn::proxy::rpcTcpDestroyProxy();
  rpcTcpStarted_ = false;
  if (std::shared_ptr<vpn::proxy::FlowTable> table = vpn::proxy::flowTable()) table->stop();
  setVpnConnectionHooks(VpnConnectionHooks{});
  nat64Stop();
  devInfoListFree();  // the device-information attributes collected for this session
  pidDestroy();
  if (realtimeStarted_) rpcFecShutdown();
  realtimeStarted_ = false;
  if (roamCallback_) roamUnregisterChangeCallback(roamCallback_);
  roamCallback_ = nullptr;
  if (interfacesStarted_) roamStop();
  interfacesStarted_ = false;
  if (socketsStarted_) silServiceStop();
  socketsStarted_ = false;
}

void RpcSessionPartsImpl::realtimeReceived(ClientDevice*, RequestBlock* indication) { rpcFecReceive(indication); }

void RpcSessionPartsImpl::fecWork(RequestBlock* request) {
  if (request->requestCode == kFecWorkCoalesce) {
    rpcFecCoalesceTimeout(request);
  } else {
    rpcFecReceiveTimeout(request);
  }
}

// --- device records: connect, disconnect and the connection state ---------------------

namespace {

// The reconnect timer fires on "tmr" and hands the work to the engine thread.
void reconnectOnEngine(uint64_t device, uint64_t, uint32_t) {
  auto* d = reinterpret_cast<ClientDevice*>(static_cast<uintptr_t>(device));
  if (d == clientCurrentDevice()) sessionReconnectTimerFired(d);  // a device that is gone is not touched
}

uint32_t reconnectTimerExpired(void* context, void*, uint64_t) {
  rpcPostCall(reconnectOnEngine, reinterpret_cast<uintptr_t>(context), 0, 0);
  return 0;
}

void armReconnect(ClientDevice* device, uint64_t delayMs) {
  if (delayMs == 0) {
    tmrCancel(&device->reconnectTimer, reconnectTimerExpired, device);
    return;
  }
  const uint32_t delay = static_cast<uint32_t>(std::min<uint64_t>(delayMs, UINT32_MAX));
  tmrSchedule(&device->reconnectTimer, reconnectTimerExpired, device, nullptr, delay, kTimerReschedule);
}

// The periodic device inventory: one timer, fired on "tmr" and handed to
// the engine thread.
TimerHandle g_inventoryTimer = 0;

void inventoryOnEngine(uint64_t, uint64_t, uint32_t) { sessionInventoryTimerFired(); }

uint32_t inventoryTimerExpired(void*, void*, uint64_t) {
  rpcPostCall(inventoryOnEngine, 0, 0, 0);
  return 0;
}

void armInventory(uint64_t delayMs) {
  if (delayMs == 0) {
    tmrCancel(&g_inventoryTimer, inventoryTimerExpired, nullptr);
    return;
  }
  const uint32_t delay = static_cast<uint32_t>(std::min<uint64_t>(delayMs, UINT32_MAX));
  tmrSchedule(&g_inventoryTimer, inventoryTimerExpired, nullptr, nullptr, delay, kTimerReschedule);
}

void tellProvider(uint32_t reason) {
  krv::logPrintf(173, kEvtLevelInfo, "Disconnected in extension for reason %u", reason);
  if (std::shared_ptr<PacketTunnelProvider> p = VpnExtensionInfo::getProvider()) p->setDisconnected(reason);
}

struct ConnectionStateWork {
  bool on;
  uint32_t reason;
  std::promise<void>* done;  // null: nobody waits
};

void connectionStateWork(uint64_t work, uint64_t, uint32_t) {
  auto* w = reinterpret_cast<ConnectionStateWork*>(static_cast<uintptr_t>(work));
  sessionApplyConnectionState(w->on, 0, w->reason);
  // Switching the session off closes the identifier unit's connection too
  // and fails its waiters with the reason.
  if (!w->on && pidState() != kPidStateValid) pidClose(w->reason ? w->reason : 50);
  if (w->done) w->done->set_value();
  delete w;
}

}  // namespace

void RpcSessionPartsImpl::sessionCoreExit() {
  if (ClientDevice* device = clientCurrentDevice()) armReconnect(device, 0);
  sessionConnectEngineStopped();
  setSessionCoreReady(false);
  if (policyCachesStarted_) krv::policy::policyCachesStop();
  policyCachesStarted_ = false;
  if (policyStarted_) policyEngineShutdown();
  policyStarted_ = false;
}

void RpcSessionPartsImpl::sessionCanSend(bool canSend) {
  (void)vpn::proxy::rpcTcpSetSessionState(clientCurrentDevice(), canSend ? 1 : 0);
}

void RpcSessionPartsImpl::deviceDisconnected(ClientDevice* device, RequestBlock* indication) {
  uint32_t reason = 0;
  if (indication && indication->data && indication->length >= sizeof(HvxIndicationHead)) {
    HvxIndicationHead head;
    std::memcpy(&head, indication->data, sizeof head);
    reason = head.reason;
  }
  pktComplete(indication, kStatusSuccess);
  if (device && device == pidDevice()) {
    pidConnectionEnded(reason, false);
    return;
  }
  if (device) sessionDisconnect(device, reason, false, true);
}

bool RpcSessionPartsImpl::sessionCoreReady() { return isSessionCoreReady(); }

void RpcSessionPartsImpl::postConnectionState(bool on, uint32_t reason, bool wait) {
  std::promise<void> done;
  auto* work = new ConnectionStateWork{on, reason, wait ? &done : nullptr};
  if (rpcIsCurrentThread()) {
    work->done = nullptr;
    connectionStateWork(reinterpret_cast<uintptr_t>(work), 0, 0);
    return;
  }
  if (rpcPostCall(connectionStateWork, reinterpret_cast<uintptr_t>(work), 0, 0) != kStatusSuccess) {
    delete work;  // no engine thread: nothing changes
    return;
  }
  if (wait) done.get_future().wait();
}

namespace {

// The diagnostic event manager hears of a changed setting (0: all), then
// takes the four settings it keeps (each at its default when not pushed).
void applyDiagnosticsSettingChange(uint32_t id) {
  diags::Notifications* n = diags::notifications();
  n->settingChanged(id);
  auto value = [](uint32_t setting, uint32_t fallback) {
    uint32_t v = fallback;
    if (failed(krv::configGetDwordSetting(setting, &v))) v = fallback;
    return v;
  };
  if (id == 0 || id == diags::kSettingCollectFlows) {
    n->setCollectFlows(value(diags::kSettingCollectFlows, diags::kDefaultCollectFlows) != 0);
  }
  if (id == 0 || id == diags::kSettingCollectBlockedFlows) {
    n->setCollectBlockedFlows(value(diags::kSettingCollectBlockedFlows, diags::kDefaultCollectBlockedFlows) != 0);
  }
  if (id == 0 || id == diags::kSettingDataFlowCollection) {
    n->setDataFlowCollection(value(diags::kSettingDataFlowCollection, diags::kDefaultDataFlowCollection));
  }
  if (id == 0 || id == diags::kSettingReportingInterval) {
    n->setReportingInterval(uint64_t{value(diags::kSettingReportingInterval, diags::kDefaultReportingIntervalMinutes)} *
                            60000);
  }
}

// Engine thread: message 40 with the device-information attributes (all of
// them the first time, the changed ones later). The first report releases
// the messages still held for the device.
Status sendDeviceInfo(bool force) {
  ClientDevice* device = clientCurrentDevice();
  if (!device || device->settingsState != 3 || device->outstandingPolicyRequests != 0 ||
      device->connectionHandle == 0 || device->inventoryGate != 0) {
    return kStatusFail;
  }
  if (!force && (device->connecting || device->deviceState != kConnectionStateConnected)) return kStatusFail;
  const bool changedOnly = device->deviceInfoSent;
  const uint32_t size = devInfoBuildAttributes(nullptr, changedOnly, 0);
  if (size == 0) return kStatusFail;
  uint8_t* payload = nullptr;
  RequestBlock* request = rpcAllocMessage(device, &payload, size, 0, 0, kRpcMsgDeviceInformation, 0,
                                          rpcNextSequence(), 0);
  if (!request) return kStatusNoMemory;
  const uint32_t written = devInfoBuildAttributes(payload, changedOnly, size);
  // The diagnostics record what was sent (a copy: the message leaves with the send).
  std::vector<uint8_t> sent;
  if (written != 0 && written <= size && vpnDiagsEventsActive() == 1) sent.assign(payload, payload + written);
  if (written == 0 || written > size || rpcSendMessage(request, 0) != 0) {
    pktFreeChain(request);
    return kStatusFail;
  }
  if (!sent.empty()) diags::notifications()->deviceInfoSent(sent.data(), static_cast<uint32_t>(sent.size()));
  uint32_t tick = 0;
  tmrGetTickMs(&tick);
  device->deviceInfoTick = tick;
  if (!device->deviceInfoSent) {
    device->deviceInfoSent = true;
    rpcFlushPendingMessages(device);
    sessionRecomputeState();
  }
  return kStatusSuccess;
}

void sendDeviceInfoOnEngine(uint64_t force, uint64_t, uint32_t) { (void)sendDeviceInfo(force != 0); }

// The forced report from another thread: the engine thread sends it and the
// caller waits for its answer.
struct SendDeviceInfoWait {
  std::promise<Status> done;
};
void sendDeviceInfoWaitedOnEngine(uint64_t wait, uint64_t, uint32_t) {
  reinterpret_cast<SendDeviceInfoWait*>(static_cast<uintptr_t>(wait))->done.set_value(sendDeviceInfo(true));
}

// The interface table changed: when the preferred interface is another one
// than before, the current device roamed (the policy conditions take it).
void roamChangedOnEngine(uint32_t, void*, RoamChangeCallback*) {
  static std::atomic<uint32_t> lastPreferred{0};
  auto* best = static_cast<RoamInterface*>(heapAlloc(utilityHeap(), sizeof(RoamInterface), 0));
  if (!best) return;
  const uint32_t index = succeeded(roamGetBestInterface(best)) ? best->adapter.ifIndex : 0;
  heapFree(best);
  const uint32_t previous = lastPreferred.exchange(index);
  if (previous == 0 || index == 0 || previous == index) return;
  if (ClientDevice* device = clientCurrentDevice()) __atomic_store_n(&device->addressChanged, 1u, __ATOMIC_RELEASE);
}

}  // namespace

bool RpcSessionPartsImpl::ownsDevice(ClientDevice* device) { return device && device == pidDevice(); }

uint32_t RpcSessionPartsImpl::connectDiagnostic() {
  const ClientDevice* device = clientCurrentDevice();
  if (!device) return 0;
  const std::vector<AdapterRecord> adapters = adapterEnumerate();
  NetworkDiagnosticInputs network;
  network.tableReadable = true;
  network.interfaces = adapters;
  network.hasServerAddress = device->serverAddress.m_address.ipv4.addr_family != 0;
  network.serverConfiguredByName = sessionServerRecord().lookupState == kLookupStateName;
  ConnectDiagnosticInputs in;
  in.hasConnection = device->connectionHandle != 0;
  in.ready = isSessionCoreReady();
  in.connecting = device->connecting;
  in.networkDiagnostic = sessionNetworkDiagnosticOf(network);
  in.settingsState = device->settingsState;
  in.outstandingPolicyRequests = device->outstandingPolicyRequests;
  in.inventoryGate = device->inventoryGate;
  // The policy engine does not tell whether it has evaluated a connection
  // state; the session's own connected flag stands in for it.
  in.policyEvaluated = device->connected;
  in.connected = device->connected;
  in.globalBypass = isGlobalBypassTraffic();
  in.policyBypass = isPolicyBypassTraffic();
  in.outstandingDigestReports = device->outstandingDigestReports;
  return clientConnectDiagnosticOf(in);
}

void RpcSessionPartsImpl::scheduleDeviceInfoReport(uint32_t force) {
  if (rpcIsCurrentThread()) {
    sendDeviceInfoOnEngine(force, 0, 0);
    return;
  }
  (void)rpcPostCall(sendDeviceInfoOnEngine, force, 0, 0);
}

Status RpcSessionPartsImpl::sendDeviceInfoNow() {
  if (rpcIsCurrentThread()) return sendDeviceInfo(true);
  SendDeviceInfoWait wait;
  std::future<Status> answer = wait.done.get_future();
  if (rpcPostCall(sendDeviceInfoWaitedOnEngine, reinterpret_cast<uintptr_t>(&wait), 0, 0) != kStatusSuccess) {
    return kStatusNoMemory;
  }
  return answer.get();
}

void RpcSessionPartsImpl::showBalloonText(const char16_t* text) { (void)krv::showBalloonMessage(text, false); }

void RpcSessionPartsImpl::forgetPushedPolicies() { sessionForgetPushedPolicies(); }

void RpcSessionPartsImpl::stopPacketProcessing(bool waitForAdapter) {
  stopPacketProcessingWith(enginePacketProcessingStopHost(), waitForAdapter);
}

void RpcSessionPartsImpl::enableFlows() {
  if (std::shared_ptr<vpn::proxy::FlowTable> table = vpn::proxy::flowTable()) {
    table->enableAdmission(vpn::proxy::kAdmissionTcpAndDns);
  }
}

void installDeviceConnectHooks() {
  SessionConnectHooks hooks;
  hooks.clientStopping = [] { return isClientStopping(); };
  hooks.providerDisconnected = tellProvider;
  hooks.reconnectTimer = armReconnect;
  hooks.forgetAppliedConfiguration = [] { sessionSettingsState().haveApplied = false; };
  hooks.flushPendingMessages = rpcFlushPendingMessages;
  hooks.schedulePolicyEvaluation = [](uint32_t trigger) { policyScheduleEvaluation(trigger, 0); };
  hooks.connectAdapter = [] { (void)krv::vnic::vnicConnectDisconnect(true, false); };
  hooks.tunnelSettingsApplied = [] { return VpnExtensionInfo::isConnected(); };
  hooks.adapterSkipsRouteUpdates = [] { return VpnExtensionInfo::isPerAppVpn() != 0 && VpnExtensionInfo::isConnected(); };
  hooks.sendInventory = [] { devInfoSendInventory(0); };
  hooks.fallbackIdentity = krv::hvx::hvxFallbackIdentity;
  hooks.clearDatagramPolicies = [] { (void)krv::policy::rpcqzClearDatagramPolicies(); };
  // The inventory gate: the inventory sender's sequence, the periodic
  // inventory's timer, the policy engine's evaluated and update states.
  hooks.inventorySequence = [] { return devInfoState().inventorySequence; };
  hooks.inventoryTimer = armInventory;
  hooks.resetEvaluatedConnectionState = [] { policySetConnectionState(0); };
  hooks.policyUpdateState = [] { return policyGetUpdateState(); };
  // A fresh open of a device whose server is a name looks the name up.
  hooks.beforeOpen = [](ClientDevice* device) {
    if (device->kind != kClientDeviceKindClient || sessionServerRecord().lookupState != kLookupStateName) return;
    sessionSetLookupRetry(true);
    sessionStartNameLookup(true);
  };
  setSessionConnectHooks(std::move(hooks));
}

void installVpnConnectionHooks() {
  VpnConnectionHooks hooks;
  hooks.connected = [] {
    vpn::proxy::rpcTcpArmVpnTimer();
    (void)vpn::proxy::rpcTcpVpnConnect();
    resumePacketProcessingWith(enginePacketProcessingStopHost());
  };
  hooks.disconnected = [] {
    vpn::proxy::rpcTcpCancelVpnTimer();
    // The flows close on the RPC TCP worker; the wait for them is bounded.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> closed = done->get_future();
    if (vpn::proxy::rpcTcpVpnDisconnect([done] { done->set_value(); }) == kStatusSuccess) {
      (void)closed.wait_for(std::chrono::milliseconds(5000));
    }
    clientStopPacketProcessing(false);
  };
  setVpnConnectionHooks(std::move(hooks));
}

// --- settings, server address, NAT64 and the persistent identifier ---------------------

namespace {

// The identifier request's answer: the value is already in the request.
void identifierAnswered(void* context, Status status, uint32_t value) {
  auto* indication = static_cast<RequestBlock*>(context);
  auto* data = reinterpret_cast<krv::hvx::HvxIdentityRequestData*>(indication->data);
  data->status = status;
  data->reason = value;
  pktComplete(indication, status);
}

void restartOnEngine(uint64_t, uint64_t, uint32_t reason) {
  sessionApplyConnectionState(false, 0, reason);
  sessionApplyConnectionState(true, 0, 0);
}

}  // namespace

void RpcSessionPartsImpl::otherIndication(ClientDevice* device, RequestBlock* indication) {
  if (indication && indication->requestCode == krv::hvx::HVX_IND_FAILOVER_CANCELLED) {
    pktComplete(indication, kStatusSuccess);
    clientSetStatus(0, 0, nullptr);  // the failover's status message goes
    return;
  }
  if (indication && indication->requestCode == krv::hvx::HVX_IND_FAILOVER) {
    // The tunnel protocol found another server: reopen there, unless the
    // indication is of an older connection or of the identifier unit's.
    HvxIndicationHead head{};
    if (indication->data && indication->length >= sizeof head) std::memcpy(&head, indication->data, sizeof head);
    const bool current = device && device != pidDevice() && device->connectionHandle != 0 &&
                         device->connectionHandle == head.connectionHandle;
    ClientDevice::PeerInformation info{};
    const bool whole = indication->data && indication->length >= sizeof head + sizeof info;
    if (whole) std::memcpy(&info, indication->data + sizeof head, sizeof info);
    pktComplete(indication, kStatusSuccess);
    if (current && whole) sessionServerFailover(device, &info, sizeof info);
    return;
  }
  if (indication && indication->requestCode == krv::hvx::HVX_IND_IDENTITY_REQUEST && indication->data &&
      indication->length >= sizeof(krv::hvx::HvxIdentityRequestData)) {
    auto* data = reinterpret_cast<krv::hvx::HvxIdentityRequestData*>(indication->data);
    const Status s = pidRequest(data->identity, identifierAnswered, indication);
    if (s == kStatusPending) return;  // the callback completes it
    data->status = s;
    pktComplete(indication, s);
    return;
  }
  pktComplete(indication, kStatusSuccess);
}

void RpcSessionPartsImpl::storeDeviceIdentifier(const uint8_t* identifier, uint32_t length) {
  pidSetIdentifier(identifier, length);
}

void RpcSessionPartsImpl::restartSession() {
  sessionServerRecord() = SessionServerRecord{};
  rpcPostCall([](uint64_t, uint64_t, uint32_t) { sessionStart(true); }, 0, 0, 0);
}

void installSessionSettingsHooks() {
  SessionSettingsHooks settings;
  settings.nat64Restart = [] { nat64Restart(); };
  settings.sessionStart = [](ClientDevice*) {
    rpcPostCall([](uint64_t, uint64_t, uint32_t) { sessionStart(false); }, 0, 0, 0);
  };
  settings.now = [] {
    uint64_t t = 0;
    rtGetSystemTime(&t);
    return t;
  };
  setSessionSettingsHooks(std::move(settings));

  ServerAddressHooks server;
  server.restartSession = [](uint32_t reason) { rpcPostCall(restartOnEngine, 0, 0, reason); };
  server.devices = [] {
    std::vector<ClientDevice*> devices;
    if (ClientDevice* d = clientCurrentDevice()) devices.push_back(d);
    if (ClientDevice* d = pidDevice()) devices.push_back(d);
    return devices;
  };
  server.pidUpdatePeerAddresses = [](const SessionServerRecord& record) {
    if (ClientDevice* d = pidDevice()) d->serverAddress = record.serverAddress;
  };
  server.globalBypass = [] { return isGlobalBypassTraffic(); };
  server.connectDiagnostic = [] { return clientGetConnectDiagnostic(); };
  server.currentDeviceState = [] { return clientGetConnectionState(); };
  setServerAddressHooks(std::move(server));

  Nat64Hooks nat64;
  nat64.adapters = [](std::vector<Nat64Adapter>* out) {
    out->clear();
    for (const AdapterRecord& r : adapterEnumerate()) {
      if (r.addressCount == 0) continue;
      Nat64Adapter a;
      a.flags = r.flags;
      for (uint32_t i = 0; i < std::min<uint32_t>(r.addressCount, kAdapterMaxAddresses); ++i)
        a.addresses.push_back(toSockAddrRecord(&r.addresses[i].address));
      for (uint32_t i = 0; i < std::min<uint32_t>(r.dnsServerCount, kAdapterMaxDnsServers); ++i) {
        SilSockAddress dns{};
        std::memcpy(&dns, &r.dnsServers[i], sizeof r.dnsServers[i]);
        a.dnsServers.push_back(dns);
      }
      out->push_back(std::move(a));
    }
    return kStatusSuccess;
  };
  static Nat64SilTransport transport;
  nat64.transport = &transport;
  nat64.nowMs = [] {
    uint32_t t = 0;
    tmrGetTickMs(&t);
    return t;
  };
  nat64.announce = [](const SilSockAddress* local, const SilSockAddress* prefix, uint8_t length) {
    return updateHvxNat64State(local, prefix, length);
  };
  nat64.clearState = [] { clearHvxNat64State(); };
  setNat64Hooks(std::move(nat64));

  PidHooks pidHooks;
  pidHooks.deviceInformation = [](uint8_t* buffer, uint32_t size) {
    return devInfoBuildAttributes(buffer, false, size);
  };
  setPidHooks(std::move(pidHooks));

  // The pushed settings' applier: the policy engine's server conditions
  // (1323, 1324), the web-gateway sets, and the diagnostics and reporting,
  // which learn of every change through their notifications.
  PushedSettingsHooks pushed;
  pushed.reloadConditions = [] { policyRefreshServerConditions(); };
  pushed.secureWebGateway = [](const char16_t* browsers, const char16_t* ports) {
    if (!browsers) {
      krv::policy::webGatewayClearBrowsers();
      return;
    }
    krv::policy::webGatewaySetBrowsers(browsers, static_cast<uint32_t>(std::char_traits<char16_t>::length(browsers)));
    if (ports) krv::policy::webGatewaySetPorts(ports);
  };
  pushed.diagnosticsSettingsChanged = [](uint32_t id) { applyDiagnosticsSettingChange(id); };
  pushed.reportingSettingsChanged = [](uint32_t id) { diags::notifications()->reportingPostDynamicSettingsChanged(id); };
  setPushedSettingsHooks(std::move(pushed));

  SessionSnapshotSources snapshot;
  snapshot.identifierRecord = pidSnapshot;
  snapshot.inventory = [](uint8_t* buffer, int64_t room) -> int64_t { return appTableSnapshot(buffer, room); };
  setSessionSnapshotSources(std::move(snapshot));
}
