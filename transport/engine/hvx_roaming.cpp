// Roaming signals, route calculation, peer address updates and the route
// test (see hvx_roaming.h).
#include "transport/engine/hvx_link_selection.h"
#include "transport/engine/hvx_peer_state.h"
#include "transport/engine/hvx_roaming.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_engine.h"
#include "transport/engine/hvx_engine_events.h"
#include "transport/engine/hvx_frame_path.h"
#include "transport/engine/hvx_peer_address.h"
#include "transport/engine/hvx_peer_events.h"
#include "transport/engine/hvx_reachability.h"
#include "transport/engine/hvx_redirect.h"
#include "net/roam/roam_table.h"
#include "core/heap.h"
#include "core/tick_count.h"

namespace krv::hvx {

namespace {

constexpr const char* kHvxRouteUnit = "hvxroute";
constexpr uint16_t kDefaultPort = 5008;

std::atomic<bool> g_roamingUsed{false};
uint32_t g_registered = 0;  // under the engine lock

uint16_t routeFamilyOf(const SilSockAddress& a) { return silFamily(a); }

uint32_t roamNowMs() { return getTickCountMs(); }

// The link MTU of the interface that holds the address (0 when none).
uint32_t linkMtuOf(const SilSockAddress& local) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return 0;
  uint32_t mtu = 0;
  for (ifaddrs* i = list; i && !mtu; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_name) continue;
    bool match = false;
    if (i->ifa_addr->sa_family == AF_INET && routeFamilyOf(local) == kSilFamilyIpv4) {
      match = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == local.m_address.ipv4.addr;
    } else if (i->ifa_addr->sa_family == AF_INET6 && routeFamilyOf(local) == kSilFamilyIpv6) {
      match = std::memcmp(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, local.m_address.ipv6.addr, 16) == 0;
    }
    if (!match) continue;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    ifreq request{};
    std::strncpy(request.ifr_name, i->ifa_name, IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFMTU, &request) == 0 && request.ifr_mtu > 0) mtu = static_cast<uint32_t>(request.ifr_mtu);
    ::close(fd);
  }
  ::freeifaddrs(list);
  return mtu;
}

}  // namespace

bool hvxRouteSource(const SilSockAddress& peer, SilSockAddress* source, uint32_t* linkMtu) {
  const uint16_t family = routeFamilyOf(peer);
  *linkMtu = 0;
  if (family == kSilFamilyIpv4) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = peer.m_address.ipv4.port ? peer.m_address.ipv4.port : htons(kDefaultPort);
    to.sin_addr.s_addr = peer.m_address.ipv4.addr;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0;
    ::close(fd);
    if (!ok) return false;
    *source = SilSockAddress{};
    source->m_address.ipv4.addr_family = kSilFamilyIpv4;
    source->m_address.ipv4.addr = local.sin_addr.s_addr;
  } else if (family == kSilFamilyIpv6) {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = peer.m_address.ipv6.port ? peer.m_address.ipv6.port : htons(kDefaultPort);
    std::memcpy(&to.sin6_addr, peer.m_address.ipv6.addr, 16);
    to.sin6_scope_id = peer.m_address.ipv6.scope_id;
    sockaddr_in6 local{};
    socklen_t length = sizeof local;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0;
    ::close(fd);
    if (!ok) return false;
    *source = SilSockAddress{};
    source->m_address.ipv6.addr_family = kSilFamilyIpv6;
    std::memcpy(source->m_address.ipv6.addr, &local.sin6_addr, 16);
    source->m_address.ipv6.scope_id = local.sin6_scope_id;
  } else {
    return false;
  }
  *linkMtu = linkMtuOf(*source);
  return true;
}

// --- registration with the roaming table ------------------------------------------------------------

Status hvxSetRoaming(HvxConnection* c, bool enable) {
  const uint32_t handle = c->ulNCSourceAddress;
  if (enable) {
    g_roamingUsed.store(true);
    if (c->pInterfaceRegistration) return kStatusSuccess;
    RoamChangeCallback* registration = nullptr;
    const Status s = roamRegisterChangeCallback(hvxRoamChangeCallback,
                                                reinterpret_cast<void*>(static_cast<uintptr_t>(handle)), &registration);
    if (s == kStatusSuccess && registration) {
      c->pInterfaceRegistration = registration;
      krv::evt::report(EV_HVX_ROAMING_ENABLED, kEvtLevelDebug, handle);
      hvxEngineLock();
      ++g_registered;
      hvxEngineUnlock();
    } else {
      HVX_TRACE(kHvxRouteUnit);
      krv::evt::report(EV_HVX_ROAMING_DISABLED, kEvtLevelInfo, handle);
      rtLockAcquire(&c->sConnectionLock);
      c->usOptions &= ~kHvxOptionRoaming;
      rtLockRelease(&c->sConnectionLock);
    }
    return kStatusSuccess;
  }
  auto* registration = static_cast<RoamChangeCallback*>(c->pInterfaceRegistration);
  if (!registration) return kStatusSuccess;
  hvxEngineLock();
  if (g_registered < 1) {
    HVX_TRACE(kHvxRouteUnit);
    g_registered = 0;
  } else {
    --g_registered;
  }
  hvxEngineUnlock();
  if (roamUnregisterChangeCallback(registration) != kStatusSuccess) HVX_TRACE(kHvxRouteUnit);
  c->pInterfaceRegistration = nullptr;
  rtLockAcquire(&c->sConnectionLock);
  c->usOptions &= ~kHvxOptionRoaming;
  rtLockRelease(&c->sConnectionLock);
  krv::evt::report(EV_HVX_ROAMING_DISABLED, kEvtLevelInfo, handle);
  return kStatusSuccess;
}

bool hvxRoamingUsed() { return g_roamingUsed.load(); }

uint32_t hvxRoamingRegistrations() {
  hvxEngineLock();
  const uint32_t n = g_registered;
  hvxEngineUnlock();
  return n;
}

namespace {

struct RoamSignalRequest {
  RequestBlock head;
  HvxRoamSignalData data;
};

struct RouteCalculationRequest {
  RequestBlock head;
  HvxRouteCalculationData data;
};

}  // namespace

void hvxRoamChangeCallback(uint32_t event, void* context, RoamChangeCallback* registration) {
  auto* r = static_cast<RoamSignalRequest*>(heapAlloc(utilityHeap(), sizeof(RoamSignalRequest), 0));
  if (!r) return;
  std::memset(r, 0, sizeof *r);
  r->head.requestCode = HVX_REQ_ROAM_SIGNAL;
  r->data.handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context));
  r->data.event = event;
  r->data.registration = reinterpret_cast<uintptr_t>(registration);
  r->head.data = reinterpret_cast<uint8_t*>(&r->data);
  r->head.length = sizeof r->data;
  if (hvxDispatchRequest(&r->head) < 0 && r->head.ownerQueue == nullptr) heapFree(r);
}

void hvxHandleRoamSignal(RequestBlock* request) {
  HvxRoamSignalData d{};
  if (request->data && request->length >= sizeof d) std::memcpy(&d, request->data, sizeof d);
  HvxConnection* c = d.handle ? hvxLookupConnection(d.handle, kHvxLookupHeapRef) : nullptr;
  if (c) {
    const bool live = !(c->usNCState & (kHvxStateReleased | kHvxStateTerminated));
    if (live && d.registration == reinterpret_cast<uintptr_t>(c->pInterfaceRegistration)) {
      rtLockAcquire(&c->sConnectionLock);
      const uint32_t heldBefore = c->ulFlags & kHvxFlagRetransmitHeld;
      rtLockRelease(&c->sConnectionLock);
      krv::evt::report(EV_HVX_ROAM_SIGNAL, kEvtLevelDebug, d.event, d.handle, d.registration, heldBefore);
      if (d.event == 1 || d.event == 3 || d.event == 4 || d.event == 5) {
        hvxRequestRouteCalculation(c, 0);
        rtLockAcquire(&c->sConnectionLock);
        c->ulWorkMask |= kHvxWorkSend;
        c->ulFlags |= 0x400000;  // reopen the socket
        const bool held = c->ulFlags & kHvxFlagRetransmitHeld;
        if (held) {
          c->ulFlags &= ~kHvxFlagRetransmitHeld;
          c->ulRetransmitWorkFlags |= 0x2;
        }
        rtLockRelease(&c->sConnectionLock);
        if (held) hvxForceRetransmission(c);
        hvxScheduleConnection(c, kHvxWorkSend, 0);
      } else if (d.event == 2) {
        hvxRequestRouteCalculation(c, 0);
      }
    }
    c->ulLastRoamTimeStamp = roamNowMs();
    hvxReleaseConnection(c, kHvxReleaseHeapRef);
  }
  pktComplete(request, kStatusSuccess);
}

// --- route calculation ---------------------------------------------------------------------------------

Status hvxRequestRouteCalculation(HvxConnection* c, uint32_t flags) {
  // A connection follows the device's interfaces towards its server's
  // address list, or, when the server gave none, towards the one address it
  // reaches the server at: without a route calculation a connection whose
  // interface went away would keep sending through it for good.
  rtLockAcquire(&c->sConnectionLock);
  const bool listed = c->pAddressList != nullptr;
  const SilSockAddress peer = c->sPeerAddress;
  rtLockRelease(&c->sConnectionLock);
  if ((!listed && !silIsIpFamily(silFamily(peer))) || !hvxEngineStarted()) return kStatusSuccess;
  auto* r = static_cast<RouteCalculationRequest*>(heapAlloc(fastHeap(), sizeof(RouteCalculationRequest), 0));
  if (!r) {
    HVX_TRACE(kHvxRouteUnit);
    return kStatusSuccess;
  }
  std::memset(r, 0, sizeof *r);
  r->head.requestCode = kHvxWorkRouteCalculation;
  r->data.handle = c->ulNCSourceAddress;
  r->data.flags = flags;
  r->data.peer = peer;
  r->head.data = reinterpret_cast<uint8_t*>(&r->data);
  r->head.length = sizeof r->data;
  if (hvxQueueRequest(&r->head, hvxWorkQueue(), false) < 0) {
    heapFree(r);
    return kStatusHvxNoMemory;
  }
  hvxKick(hvxWorkQueue());
  return kStatusSuccess;
}

void hvxProcessRouteCalculation(RequestBlock* request) {
  HvxRouteCalculationData d{};
  if (request->data && request->length >= sizeof d) std::memcpy(&d, request->data, sizeof d);
  if (HvxConnection* c = d.handle ? hvxLookupConnection(d.handle, kHvxLookupHeapRef) : nullptr) {
    if (!(c->usNCState & (kHvxStateReleased | kHvxStateTerminated))) hvxCalculateRoute(c, 0, d.flags);
    hvxReleaseConnection(c, kHvxReleaseHeapRef);
  }
  pktComplete(request, kStatusSuccess);
}

Status hvxCalculateRoute(HvxConnection* c, uint32_t, uint32_t flags) {
  krv::evt::report(EV_HVX_CONN_MANAGER_ONE, kEvtLevelTrace, "Calculate Route");
  rtLockAcquire(&c->sConnectionLock);
  const bool unreachable = c->ulFlags & kHvxFlagUnreachable;
  rtLockRelease(&c->sConnectionLock);
  if ((flags & kHvxRouteOnlyUnreachable) && !unreachable) return kStatusSuccess;
  const bool force = !(flags & kHvxRouteNeverForce) && (unreachable || (flags & kHvxRouteForce));
  HvxAls* als = c->pLinkSelection;
  if (!als) return kStatusSuccess;
  // Link selection's view of the local addresses follows the roaming table;
  // its best live address becomes the connection's source (a new one drops
  // the old socket, keeps the outstanding frames and resends them at once).
  // A table that cannot be read (the roaming table is not open, or no
  // memory for its copy) tells nothing about the interfaces: choosing from
  // it would take the source away as if the device had none, and with it
  // the path on which the server's next frame makes the peer reachable. The
  // connection keeps its source until a calculation can read the table.
  if (failed(hvxAlsSynchronize(als, force ? 1 : 0))) {
    HVX_TRACE(kHvxRouteUnit);
    return kStatusSuccess;
  }
  (void)hvxAlsSelectBestInterface(als, c, (flags & kHvxRouteInterfaceFlag) ? 1 : 0);
  return kStatusSuccess;
}

namespace {

// The connection follows its peer's address: it tracks it (option 0x10) and
// the peer announced its point of presence (ulFlags 0x20000, item 0x8008).
bool tracksPeerAddress(HvxConnection* c, SilSockAddress* peer, bool* roaming) {
  rtLockAcquire(&c->sConnectionLock);
  const bool tracks = (c->usOptions & kHvxOptionPeerTracking) && (c->ulFlags & kHvxFlagPopReceived);
  *peer = c->sPeerAddress;
  *roaming = c->usOptions & kHvxOptionRoaming;
  rtLockRelease(&c->sConnectionLock);
  return tracks;
}

}  // namespace

Status hvxCheckPeerAddressChange(HvxConnection* c, const SilSockAddress& source, bool sequenced, uint32_t sequence,
                                 uint32_t distance, bool* moves) {
  *moves = false;
  SilSockAddress old{};
  bool roaming = false;
  if (!tracksPeerAddress(c, &old, &roaming)) return kStatusSuccess;
  const uint32_t window = c->ulMaxScalableWindowRx ? c->ulMaxScalableWindowRx : 2 * c->ulWindowSizeRx;
  if (distance && sequenced && distance > window && c->ulPeerLastSeqNumAck - sequence > window) return kStatusSuccess;
  if (hvxPeerAddressMatch(old, source)) return kStatusSuccess;
  if (!roaming) {
    HVX_TRACE(kHvxRouteUnit);
    return kStatusHvxBadRequest;
  }
  *moves = true;
  return kStatusSuccess;
}

void hvxFollowPeerAddress(HvxConnection* c, const SilSockAddress& source) {
  SilSockAddress old{};
  bool roaming = false;
  if (!tracksPeerAddress(c, &old, &roaming) || !roaming || hvxPeerAddressMatch(old, source)) return;
  krv::evt::report(EV_HVX_ROAMING_EVENT, kEvtLevelDebug, c->ulNCSourceAddress, &old, &source);
  hvxSetPeerAddress(c, &source);
}

// --- peer address update and route test -----------------------------------------------------------------

namespace {

// The address check of requests, port 0 becoming 5008: 0, or the failure.
Status checkServerAddress(SilSockAddress* address) {
  const Status check = hvxCheckAddress(address);
  if (check == kStatusSuccess) return check;
  if (check == kStatusHvxPortNotSet && silIsIpFamily(routeFamilyOf(*address)) && address->m_address.ipv4.port == 0) {
    krv::evt::report(EV_HVX_ZERO_PORT_SPECIFIED, kEvtLevelDebug, uint32_t{kDefaultPort});
    address->m_address.ipv4.port = htons(kDefaultPort);
    return hvxCheckAddress(address);
  }
  if (check == kStatusHvxInvalidAddress || check == kStatusHvxIdentityNotSet || check == kStatusHvxPortNotSet) {
    krv::evt::report(EV_HVX_INVALID_ADDRESS_SPECIFIED, kEvtLevelDebug, address);
  }
  return check;
}

bool unspecified(const SilSockAddress& a) {
  static const uint8_t zero[16] = {};
  if (routeFamilyOf(a) == kSilFamilyIpv4) return a.m_address.ipv4.addr == 0;
  if (routeFamilyOf(a) == kSilFamilyIpv6) return std::memcmp(a.m_address.ipv6.addr, zero, 16) == 0 && a.m_address.ipv6.scope_id == 0;
  return true;
}

}  // namespace

void hvxUpdatePeerAddress(RequestBlock* request) {
  HvxPeerAddressUpdate u{};
  const bool whole = request->data && request->length >= sizeof u;
  if (whole) std::memcpy(&u, request->data, sizeof u);
  HvxConnection* c = whole && u.handle ? hvxLookupConnection(u.handle, kHvxLookupHeapRef) : nullptr;
  if (!c) {
    krv::evt::report(EV_HVX_UPDATE_ADDRESS_ERROR, kEvtLevelDebug, u.handle);
    pktComplete(request, kStatusHvxBadRequest);
    return;
  }
  const uint16_t state = c->usNCState;
  SilSockAddress server = u.serverAddress;
  if (state < kHvxStateIdle || state > kHvxStateEstablished || (c->ulFlags2 & 0x100) ||
      checkServerAddress(&server) != kStatusSuccess) {
    hvxReleaseConnection(c, kHvxReleaseHeapRef);
    pktComplete(request, kStatusHvxBadRequest);
    return;
  }
  // The further addresses that pass the check; a count beyond the request's
  // bytes is cut to what it holds.
  const uint64_t room = (request->length - sizeof u) / sizeof(SilSockAddress);
  const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(u.furtherCount, room));
  if (count) {
    std::vector<SilSockAddress> list;
    list.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      SilSockAddress a;
      std::memcpy(&a, request->data + sizeof u + i * sizeof(SilSockAddress), sizeof a);
      if (checkServerAddress(&a) == kStatusSuccess) list.push_back(a);
    }
    if (!list.empty()) {
      // A server address the peer-state registry does not know gives way to
      // the first listed address it knows.
      if (!hvxPeerStateKnown(&server)) {
        for (const SilSockAddress& a : list) {
          if (hvxPeerStateKnown(&a)) {
            server = a;
            break;
          }
        }
      }
      // The connection waiting for its first address takes the list as it
      // is; otherwise the new addresses are appended.
      const bool merge = !(c->ulConfigureFlags & 0x1);
      if (hvxSetAddressList(c, list.data(), static_cast<uint32_t>(list.size()), merge) && c->pLinkSelection) {
        hvxAlsRestartTesters(c->pLinkSelection, "Peer Address Update");
      }
    }
  }
  krv::evt::report(EV_HVX_CONNECT_ADDRESS, kEvtLevelInfo, &server);
  if (state == kHvxStateIdle && (c->ulConfigureFlags & 0x1)) {
    rtLockAcquire(&c->sConnectionLock);
    c->ulConfigureFlags &= ~0x1u;
    if (unspecified(c->sSourceAddress) && routeFamilyOf(c->sSourceAddress) != routeFamilyOf(server)) {
      c->sSourceAddress = routeFamilyOf(server) == kSilFamilyIpv6 ? kSilSockAddressIpv6Any : kSilSockAddressIpv4Any;
    }
    c->ulCompressionEnabled = 0;
    c->ulNewCompressionSettings = 0;
    c->usOptions |= 0x1;
    rtLockRelease(&c->sConnectionLock);
    hvxSetPeerAddress(c, &server);
    if (c->pLinkSelection) {
      hvxAlsSetBaseAddress(c->pLinkSelection, &server, kAlsReasonConnect);
      hvxAlsRestartTesters(c->pLinkSelection, "Peer Address Configured");
    }
    // A connection without a source chooses it here, so that it can send at
    // once; otherwise the queued calculation chooses it.
    if (unspecified(c->sSourceAddress) && !c->pAddressList) {
      hvxCalculateRoute(c, 0, 0);
    } else if (c->ullInterfaceSpeed == 0) {
      hvxRequestRouteCalculation(c, 0);
    }
    if ((c->ulConfigureFlags & ~0x4u) == 0) hvxScheduleConnection(c, kHvxWorkSend, 0);
  }
  hvxReleaseConnection(c, kHvxReleaseHeapRef);
  pktComplete(request, kStatusSuccess);
}

void hvxRouteTest(RequestBlock* request) {
  const uint32_t handle = request->data && request->length >= 4 ? *reinterpret_cast<const uint32_t*>(request->data)
                                                                 : static_cast<uint32_t>(reinterpret_cast<uintptr_t>(request->completionContext));
  if (HvxConnection* c = handle ? hvxLookupConnection(handle, kHvxLookupOutsideRef | kHvxLookupHeapRef) : nullptr) {
    hvxSetUnreachable(c, "KRCLAPI Trigger Route Test");
    hvxRequestRouteCalculation(c, 0);
    hvxReleaseConnection(c, kHvxReleaseOutsideRef | kHvxReleaseHeapRef);
  }
  pktComplete(request, kStatusSuccess);
}

bool hvxRequestConnectIndication(HvxConnection* c) {
  constexpr uint32_t kSecured = 0x200000, kSecuredFull = 0x10000000;
  constexpr uint32_t kRedirectPending = 0x8000000, kClientVersionQueued = 0x4000000, kReleasedUpward = 0x1000000;
  rtLockAcquire(&c->sConnectionLock);
  const uint32_t f = c->ulFlags;
  const bool ready = (f & (kSecuredFull | kHvxFlagSecurityChanged | kSecured)) ==
                         (kSecuredFull | kHvxFlagSecurityChanged | kSecured) &&
                     !(f & (kRedirectPending | kClientVersionQueued)) && (c->ulConfigureFlags & ~0x10u) == 0;
  if (ready) {
    c->ulFlags &= ~kHvxFlagSecurityChanged;
    // The released-upward mark keeps a session core that does not own the
    // connection from hearing of it. A connection this device opened is
    // owned by its session from the start: marking it would silence its
    // disconnect indication and park its RPC requests for good.
    if (f & kHvxFlagAcceptedFromPeer) c->ulFlags |= kReleasedUpward;
  }
  rtLockRelease(&c->sConnectionLock);
  return ready;
}

uint32_t hvxSwitchToKnownPeerAddress(HvxConnection* c, const SilSockAddress* address) {
  if (!address) return 0;
  rtLockAcquire(&c->sConnectionLock);
  bool listed = false;
  const bool current = hvxPeerAddressMatch(*address, c->sPeerAddress);
  if (!current && c->pAddressList) {
    for (uint32_t i = 0; i < c->pAddressList->count && !listed; ++i)
      listed = hvxPeerAddressMatch(c->pAddressList->entries[i], *address);
  }
  const SilSockAddress peer = c->sPeerAddress;
  rtLockRelease(&c->sConnectionLock);
  if (current || !listed) return 0;
  SilSockAddress source{};
  uint32_t mtu = 0;
  if (!hvxRouteSource(peer.m_address.ipv4.addr_family ? peer : *address, &source, &mtu)) return 0;
  hvxSetPeerAddress(c, address);
  return 1;
}

}  // namespace krv::hvx
