// The session core's answers to the engine's smaller questions: the
// connection snapshot's session information, peer addresses and current
// interface, the tunnel's DNS servers and MTU, the trigger context's time in
// state and roamed flag, the re-authentication request, the dialogs' status,
// the balloons and the settings copies the verdicts and the DNS proxy read.
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "services/auth/auth_services.h"
#include "transport/engine/hvx_engine.h"
#include "transport/engine/hvx_snapshot.h"
#include "services/hvx/hvx_services.h"
#include "net/roam/roam_table.h"
#include "services/policy/policy_services.h"
#include "session/rpc/rpc_engine_thread.h"
#include "session/rpc/rpc_session_parts.h"
#include "session/rpc/session_connection_query.h"
#include "session/rpc/session_core_services_impl.h"
#include "session/rpc/vpn_interface_queries.h"
#include "services/session/client_device.h"
#include "session/connect/session_connect.h"
#include "services/session/session_pushed_settings.h"
#include "session/state/connection_state.h"
#include "session/vpn_addresses.h"
#include "core/heap.h"
#include "core/packet_queue.h"
#include "config/named_settings.h"

namespace {

// Trigger mask of the policy evaluation the entity table asks for when the
// last user went.
constexpr uint32_t kTriggerUserGone = 0x2000;
// Authentication event value of a re-authentication request (0x200F).
constexpr uint32_t kAuthEventReauthenticate = 14;
// Dialog status codes passed on only while prompting is allowed.
constexpr uint32_t kStatusSoftDisconnect = 5;
constexpr uint32_t kStatusHardDisconnect = 13;
constexpr uint32_t kStatusNetworkDiagnostic = 14;

// The last status given to the authentication dialogs.
struct DialogStatus {
  std::mutex lock;
  uint32_t code = 0;
  uint32_t value = 0;
  std::u16string text;
};
DialogStatus& dialogStatus() {
  static DialogStatus s;
  return s;
}

}  // namespace

// --- connection snapshot -----------------------------------------------------------

Status SessionCoreServicesImpl::clientGetSessionInfo(ClientSessionInfo* out) {
  if (!out) return kStatusInvalidArg;
  *out = ClientSessionInfo{};
  auto record = std::make_unique<krv::hvx::HvxConnectionExport>();
  if (succeeded(sessionQueryConnectionExport(clientCurrentDevice(), record.get()))) {
    *out = sessionInfoFromConnection(*record);
  }
  return kStatusSuccess;
}

Status SessionCoreServicesImpl::clientGetPeerAddresses(SilSockAddress* server, SilSockAddress* local) {
  ClientDevice* device = clientCurrentDevice();
  if (!device) return kStatusNotFound;
  return sessionQueryConnectionAddresses(device, server, local);
}

Status SessionCoreServicesImpl::clientGetCurrentAdapter(RoamInterface* out) {
  if (!out) return kStatusInvalidArg;
  uint32_t ifIndex = 0;
  const Status s = vpnGetPhysicalInterfaceIndex(&ifIndex);
  if (failed(s)) return s;
  RoamTableBlock* table = nullptr;
  if (failed(roamCopyInterfaces(&table)) || !table) return kStatusNotFound;
  const RoamInterface* record = roamTableFindInterface(*table, ifIndex);
  if (record) std::memcpy(out, record, sizeof *out);
  heapFree(table);
  return record ? kStatusSuccess : kStatusNotFound;
}

// --- the tunnel's interface ----------------------------------------------------------

bool SessionCoreServicesImpl::clientIsTunnelDnsServer(const SilSockAddress* address) {
  const VnicConfigInfo* config = vpnGetVnicConfig();
  return config && address && vnicIsDnsServer(*config, silSockAddressWithoutPort(address));
}

bool SessionCoreServicesImpl::vpnNeedsSynthesizedIpv6Vip() {
  const VnicConfigInfo* config = vpnGetVnicConfig();
  if (config && vnicHasIpv6Vip(*config)) return false;
  return vpnInterfaceHasIpv6(false);
}

bool SessionCoreServicesImpl::virtualAdapterUp() { return sessionAdapterUp(); }

uint32_t SessionCoreServicesImpl::vpnGetTunnelMtu() { return sessionAdapterUp() ? vpnTunnelMtu() : 0; }

// The virtual adapter's and the packet bridge's own entry points answer while
// they are installed (session_services.cpp); these are the answers without them.
void SessionCoreServicesImpl::vnicRequestUpdateRoutes(const char*, uint32_t) {}
Status SessionCoreServicesImpl::packetBridgeWritePacket(const PacketInfo&) { return kStatusNotInitialized; }
// The persistent-identifier unit answers these while it is registered; before
// it is, the identifier is not handed over.
Status SessionCoreServicesImpl::pidGetIdentifierDigest(uint8_t*, uint32_t* length) {
  if (length) *length = 0;
  return kStatusNotInitialized;
}
Status SessionCoreServicesImpl::pidDeviceInfoChanged() { return kStatusSuccess; }

// --- the trigger context ----------------------------------------------------------------

uint32_t SessionCoreServicesImpl::clientMsSinceStateChange() { return sessionMsSinceStateChange(); }

bool SessionCoreServicesImpl::clientTakeRoamedFlag() {
  ClientDevice* device = clientCurrentDevice();
  return device && __atomic_exchange_n(&device->addressChanged, 0u, __ATOMIC_ACQ_REL) != 0;
}

// --- the policy trigger pass and the entity table ----------------------------------------

Status SessionCoreServicesImpl::clientPostSendDeviceInfo() { return rpcSessionParts().sendDeviceInfoNow(); }

void SessionCoreServicesImpl::clientShowBalloonText(const char16_t* text) {
  if (text) rpcSessionParts().showBalloonText(text);
}

void SessionCoreServicesImpl::clientRequestReauthentication() {
  const ClientDevice* device = clientCurrentDevice();
  if (!device || device->connectionHandle == 0) return;
  constexpr uint32_t kLength = 40;
  auto* block = static_cast<RequestBlock*>(heapAlloc(utilityHeap(), sizeof(RequestBlock) + kLength, 0));
  if (!block) return;
  std::memset(block, 0, sizeof(RequestBlock) + kLength);
  block->requestCode = krv::hvx::HVX_REQ_AUTH_EVENT;
  block->data = reinterpret_cast<uint8_t*>(block) + sizeof(RequestBlock);
  block->length = kLength;
  // u32 connection handle, the session's record, u32 event value 14.
  const uint64_t session = reinterpret_cast<uintptr_t>(device);
  std::memcpy(block->data, &device->connectionHandle, 4);
  std::memcpy(block->data + 8, &session, 8);
  std::memcpy(block->data + 16, &kAuthEventReauthenticate, 4);
  if (failed(hvxDispatchRequest(block))) heapFree(block);  // refused: still ours
}

void SessionCoreServicesImpl::clientSchedulePolicyEvaluation() { policyScheduleEvaluation(kTriggerUserGone, 0); }

void SessionCoreServicesImpl::clientSetStatus(uint32_t code, uint32_t value, const char16_t* text) {
  DialogStatus& s = dialogStatus();
  {
    std::lock_guard<std::mutex> g(s.lock);
    s.code = code;
    s.value = value;
    s.text = text ? std::u16string(text) : std::u16string();
  }
  const bool passed = code == 0 || ((code == kStatusSoftDisconnect || code == kStatusHardDisconnect ||
                                     code == kStatusNetworkDiagnostic) &&
                                    krv::isDialogQuellEnabled());
  if (passed) (void)authPostStatusNotice(code, value, text);
}

void SessionCoreServicesImpl::sessionSetReady(bool ready, uint32_t reason) {
  clientPostConnectionState(ready, false, reason);
}

bool SessionCoreServicesImpl::clientIsInitialised() { return rpcEngineInitialised(); }

// --- settings copies ---------------------------------------------------------------------------

uint32_t SessionCoreServicesImpl::clientDisableEncryptedDns() { return sessionPushedSettings().disableEncryptedDns; }
uint32_t SessionCoreServicesImpl::clientReputationTimeoutAction() {
  return sessionPushedSettings().reputationTimeoutAction;
}
// The DNS proxy's connector mode is the pushed setting 1321.
bool SessionCoreServicesImpl::dnsConnectorModeEnabled() { return sessionPushedSettings().ztnaMode; }
uint32_t SessionCoreServicesImpl::clientDatagramTimeLimitMs() { return sessionPushedSettings().datagramExpireTimeMs; }

// No unit of the session core sets the short-limit flag or the real-time
// override flag, nor keeps a zero-trust substitute-address map, yet: these
// answer what a session without them has.
bool SessionCoreServicesImpl::clientShortTimeLimit() { return false; }
bool SessionCoreServicesImpl::clientRealtimeOverride() { return false; }
bool SessionCoreServicesImpl::sessionIsZtnaMappedAddress(const SilSockAddress*) { return false; }
bool SessionCoreServicesImpl::vpnAddressMapLookup(uint32_t*) { return false; }
bool SessionCoreServicesImpl::vpnAddressMapReverseLookup(uint32_t*) { return false; }
