// Peer and source addresses, the server's address list, MTU values and
// message sizes of a connection (see hvx_peer_address.h).
#include "transport/engine/hvx_peer_address.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "transport/engine/hvx_compression.h"
#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_engine.h"
#include "transport/engine/hvx_engine_events.h"
#include "transport/engine/hvx_frame_path.h"
#include "transport/engine/hvx_mtu_test.h"
#include "transport/engine/hvx_peer_events.h"
#include "transport/engine/hvx_reachability.h"
#include "transport/engine/hvx_socket_manager.h"
#include "transport/frame/hvx_rt_frame.h"
#include "core/heap.h"
#include "services/session/session_services.h"

namespace krv::hvx {

namespace {

constexpr const char* kHvxPeerUnit = "hvxutil";
constexpr uint32_t kHvxFlagSuspendedBit = 0x40000000u;

uint16_t peerFamilyOf(const SilSockAddress& a) { return silFamily(a); }

bool scopesCompatible(const SilSockAddress& a, const SilSockAddress& b) {
  return a.m_address.ipv6.scope_id == 0 || b.m_address.ipv6.scope_id == 0 ||
         a.m_address.ipv6.scope_id == b.m_address.ipv6.scope_id;
}

// Family and address (IPv6 with compatible scopes), ports ignored.
bool sameHost(const SilSockAddress& a, const SilSockAddress& b) {
  if (peerFamilyOf(a) != peerFamilyOf(b)) return false;
  if (peerFamilyOf(a) == kSilFamilyIpv4) return a.m_address.ipv4.addr == b.m_address.ipv4.addr;
  if (peerFamilyOf(a) == kSilFamilyIpv6) {
    return std::memcmp(a.m_address.ipv6.addr, b.m_address.ipv6.addr, 16) == 0 && scopesCompatible(a, b);
  }
  return false;
}

HvxNat64Table* natTable(HvxConnection* c) { return reinterpret_cast<HvxNat64Table*>(c->sInterfaceInfo); }

// Under the lock: the NAT64 entry of the connection's IPv6 source, or null.
const HvxNat64Entry* natEntryLocked(HvxConnection* c) {
  if (peerFamilyOf(c->sSourceAddress) != kSilFamilyIpv6) return nullptr;
  const HvxNat64Table* t = natTable(c);
  const uint32_t count = std::min(t->count, kHvxNat64Entries);
  for (uint32_t i = 0; i < count; ++i) {
    const SilAddress& local = t->entries[i].localAddress;
    if (local.m_address.head.addr_family == kSilFamilyIpv6 &&
        std::memcmp(local.m_address.ipv6.addr, c->sSourceAddress.m_address.ipv6.addr, 16) == 0) {
      return &t->entries[i];
    }
  }
  return nullptr;
}

// The IPv4 address embedded in the prefix as the NAT64 address format puts
// it (the prefix lengths 32, 40, 48, 56, 64 and 96; byte 8 stays zero).
bool embedIpv4(const HvxNat64Entry& e, const SilSockAddress& v4, SilSockAddress* out) {
  const uint8_t* prefix = e.prefixAddress.m_address.ipv6.addr;
  const uint8_t* a = v4.m_address.ipv4.addr_b;
  uint8_t r[16] = {};
  const uint32_t bytes = e.prefixLength / 8;
  if (e.prefixLength % 8 != 0 || bytes < 4 || bytes > 12 || (bytes > 8 && bytes != 12)) return false;
  std::memcpy(r, prefix, bytes);
  uint32_t at = bytes;
  for (int i = 0; i < 4; ++i) {
    if (at == 8) ++at;  // bits 64 to 71 are zero
    r[at++] = a[i];
  }
  *out = SilSockAddress{};
  out->m_address.ipv6.addr_family = kSilFamilyIpv6;
  out->m_address.ipv6.port = v4.m_address.ipv4.port;
  std::memcpy(out->m_address.ipv6.addr, r, 16);
  return true;
}

bool hasNatPrefixLocked(HvxConnection* c) { return natEntryLocked(c) != nullptr; }

}  // namespace

bool hvxNat64Embed(const HvxNat64Entry& entry, const SilSockAddress& ipv4, SilSockAddress* out) {
  return embedIpv4(entry, ipv4, out);
}

namespace {

// The list entry from index `from` on (cyclically, at most `steps` entries)
// of the wanted family.
bool pickFromListLocked(HvxConnection* c, uint32_t from, uint32_t steps, SilSockAddress* out) {
  const HvxAddressList* list = c->pAddressList;
  if (!list || list->count == 0) return false;
  const bool nat = hasNatPrefixLocked(c);
  uint16_t want = peerFamilyOf(c->sSourceAddress);
  if (nat) want = kSilFamilyIpv4;
  for (uint32_t i = 0; i < steps; ++i) {
    const SilSockAddress& e = list->entries[(from + i) % list->count];
    if (want == kSilFamilyNone || peerFamilyOf(e) == want) {
      *out = e;
      if (nat) krv::evt::report(EV_HVX_GET_PEER_NAT64, kEvtLevelDebug, &e);
      return true;
    }
  }
  return false;
}

HvxAddressList* newList(uint32_t count) {
  auto* l = static_cast<HvxAddressList*>(heapAlloc(utilityHeap(), sizeof(HvxAddressList) + count * sizeof(SilSockAddress), 0));
  if (l) l->count = count;
  return l;
}

}  // namespace

Status hvxValidateAddress(const SilSockAddress* address) { return hvxCheckAddress(address); }

bool hvxPeerAddressMatch(const SilSockAddress& a, const SilSockAddress& b) {
  return sameHost(a, b) && a.m_address.ipv4.port == b.m_address.ipv4.port;
}

void hvxSetSourceAddress(HvxConnection* c, const SilSockAddress* address) {
  SilSockAddress source{};
  if (address) source = *address;
  rtLockAcquire(&c->sConnectionLock);
  const SilSockAddress old = c->sSourceAddress;
  c->sSourceAddress = source;
  rtLockRelease(&c->sConnectionLock);
  if (!hvxPeerAddressMatch(old, source)) {
    krv::evt::report(EV_HVX_SOURCE_ADDRESS_CHANGE, kEvtLevelDebug, c->ulNCSourceAddress, &old, &source);
  }
  // The socket of the new source is opened for the next send.
  if (peerFamilyOf(source) != kSilFamilyNone) {
    if (HvxSocketManager* sockets = hvxSockets()) {
      sockets->requestBind(&c->sSourceAddress, kHvxSocketOpOpen);
      if (hvxOnEngineThread()) sockets->performPendingSocketOps();
    }
  }
}

uint32_t hvxSetAddressList(HvxConnection* c, const SilSockAddress* entries, uint32_t count, bool merge) {
  if (!entries) count = 0;
  rtLockAcquire(&c->sConnectionLock);
  HvxAddressList* old = c->pAddressList;
  uint32_t result = 1;
  HvxAddressList* next = nullptr;
  if (merge && old) {
    std::vector<SilSockAddress> merged(old->entries, old->entries + old->count);
    for (uint32_t i = 0; i < count; ++i) {
      const bool present = std::any_of(merged.begin(), merged.end(),
                                       [&](const SilSockAddress& e) { return hvxPeerAddressMatch(e, entries[i]); });
      if (!present) merged.push_back(entries[i]);
    }
    if (merged.size() == old->count) {
      rtLockRelease(&c->sConnectionLock);
      return 0;
    }
    next = newList(static_cast<uint32_t>(merged.size()));
    if (next) std::memcpy(next->entries, merged.data(), merged.size() * sizeof(SilSockAddress));
  } else if (count) {
    next = newList(count);
    if (next) std::memcpy(next->entries, entries, count * sizeof(SilSockAddress));
  }
  c->pAddressList = next;  // an empty result, or no memory: no list
  rtLockRelease(&c->sConnectionLock);
  if (old) heapFree(old);
  return result;
}

uint32_t hvxCopyAddressList(HvxConnection* c, SilSockAddress* out, uint32_t capacity) {
  rtLockAcquire(&c->sConnectionLock);
  const uint32_t count = c->pAddressList ? c->pAddressList->count : 0;
  const uint32_t n = std::min(count, capacity);
  if (n) std::memcpy(out, c->pAddressList->entries, n * sizeof(SilSockAddress));
  rtLockRelease(&c->sConnectionLock);
  return count;
}

bool hvxNat64Synthesize(HvxConnection* c, const SilSockAddress& ipv4, SilSockAddress* out) {
  rtLockAcquire(&c->sConnectionLock);
  const HvxNat64Entry* e = natEntryLocked(c);
  const HvxNat64Entry copy = e ? *e : HvxNat64Entry{};
  rtLockRelease(&c->sConnectionLock);
  if (!e || peerFamilyOf(ipv4) != kSilFamilyIpv4) return false;
  return embedIpv4(copy, ipv4, out);
}

Status hvxSetPeerAddress(HvxConnection* c, const SilSockAddress* address) {
  if (!address) return kStatusSuccess;
  SilSockAddress peer = *address;
  rtLockAcquire(&c->sConnectionLock);
  const bool nat = hasNatPrefixLocked(c);
  const SilSockAddress source = c->sSourceAddress;
  rtLockRelease(&c->sConnectionLock);
  if (nat) {
    if (peerFamilyOf(peer) == kSilFamilyIpv6) {
      krv::evt::report(EV_HVX_NAT64_HVX_ALREADY_CONVERTED, kEvtLevelDebug, &peer);
    } else if (SilSockAddress converted{}; hvxNat64Synthesize(c, peer, &converted)) {
      krv::evt::report(EV_HVX_NAT64_HVX_CONVERT, kEvtLevelDebug, &source, &peer, &converted);
      peer = converted;
    }
  }
  rtLockAcquire(&c->sConnectionLock);
  const SilSockAddress old = c->sPeerAddress;
  const bool same = hvxPeerAddressMatch(old, peer);
  if (!same) {
    c->sPeerAddress = peer;
    ++c->ulPeerAddressUpdates;
  }
  const bool notify = !same && c->pBindingContext && c->usNCState < kHvxStateTerminated &&
                      !(c->ulFlags & (kHvxFlagNoUpwardPeerNotices | kHvxFlagSuspendedBit));
  const bool unreachable = c->ulFlags & kHvxFlagUnreachable;
  rtLockRelease(&c->sConnectionLock);
  if (same) return kStatusSuccess;
  krv::evt::report(EV_HVX_CHANGE_PEER_ADDRESS, kEvtLevelDebug, c->ulNCSourceAddress, &old, &peer);
  if (notify) {
    HvxTextSnapshot texts;
    hvxSnapshotTexts(&texts, c);
    const Status s = unreachable ? hvxTellPeerChange(c, &texts) : hvxTellPeerAddress(c, peer, &texts);
    if (s != kStatusSuccess) HVX_TRACE(kHvxPeerUnit);
    hvxReleaseTexts(&texts);
  }
  return kStatusSuccess;
}

bool hvxNextPeerAddress(HvxConnection* c, SilSockAddress* out) {
  rtLockAcquire(&c->sConnectionLock);
  bool found = false;
  const HvxAddressList* list = c->pAddressList;
  if (list) {
    for (uint32_t i = 0; i < list->count; ++i) {
      if (hvxPeerAddressMatch(list->entries[i], c->sPeerAddress)) {
        // From the following entry on, not coming back to the current one.
        found = pickFromListLocked(c, i + 1, list->count - 1, out);
        break;
      }
    }
  }
  rtLockRelease(&c->sConnectionLock);
  return found;
}

bool hvxAddressForSourceFamily(HvxConnection* c, SilSockAddress* out) {
  rtLockAcquire(&c->sConnectionLock);
  const bool found = c->pAddressList && pickFromListLocked(c, 0, c->pAddressList->count, out);
  rtLockRelease(&c->sConnectionLock);
  return found;
}

Status hvxRemovePeerAddress(HvxConnection* c, const SilSockAddress* address) {
  if (!address) return kStatusNotFound;
  rtLockAcquire(&c->sConnectionLock);
  bool removed = false;
  if (HvxAddressList* list = c->pAddressList) {
    for (uint32_t i = 0; i < list->count; ++i) {
      if (hvxPeerAddressMatch(list->entries[i], *address)) {
        list->entries[i] = list->entries[list->count - 1];
        --list->count;
        removed = true;
        break;
      }
    }
  }
  bool peerCleared = false;
  if (sameHost(c->sPeerAddress, *address)) {
    if (c->sPeerAddress.m_address.ipv4.port == address->m_address.ipv4.port || removed) {
      c->sPeerAddress = SilSockAddress{};
      peerCleared = true;
    }
  }
  const bool listEmpty = !c->pAddressList || c->pAddressList->count == 0;
  rtLockRelease(&c->sConnectionLock);
  if (!removed && !peerCleared) return kStatusNotFound;
  krv::evt::report(EV_HVX_PEER_REMOVED, kEvtLevelDebug, c->ulNCSourceAddress, address);
  if (peerCleared) {
    SilSockAddress next{};
    if (hvxAddressForSourceFamily(c, &next)) {
      hvxSetPeerAddress(c, &next);
    } else if (listEmpty) {
      krv::evt::report(EV_HVX_NO_ADDRESSES, kEvtLevelDebug, c->ulNCSourceAddress);
      hvxEndConnection(c, kStatusHvxInvalidAddress, 69, kHvxWorkEnd);
    }
  }
  return kStatusSuccess;
}

uint32_t hvxHasDuplicatePeer(HvxConnection* c) {
  uint32_t handles[256];
  const uint32_t n = hvxConnectionHandles(handles, 256);
  uint32_t result = 0;
  for (uint32_t i = 0; i < n && !result; ++i) {
    if (handles[i] == c->ulNCSourceAddress) continue;
    HvxConnection* other = hvxLookupConnection(handles[i], kHvxLookupHeapRef);
    if (!other) continue;
    rtLockAcquire(&other->sConnectionLock);
    const bool live = !(other->usNCState & (kHvxStateReleased | kHvxStateTerminated));
    const bool same = live && hvxPeerAddressMatch(other->sPeerAddress, c->sPeerAddress) &&
                      std::memcmp(other->sPermanentIdentifier, c->sPermanentIdentifier, 32) == 0;
    rtLockRelease(&other->sConnectionLock);
    hvxReleaseConnection(other, kHvxReleaseHeapRef);
    if (same) {
      HVX_TRACE(kHvxPeerUnit);
      result = 1;
    }
  }
  return result;
}

// --- MTU --------------------------------------------------------------------------------------

uint16_t hvxMtuForFamily(const HvxConnection* c, uint16_t family) {
  const uint32_t setting = c->usSettingMTU;
  return static_cast<uint16_t>(family == kSilFamilyIpv6 ? (setting > 20 ? setting - 20 : 0) : setting);
}

uint16_t hvxRecomputeMtu(HvxConnection* c) {
  // 32-bit arithmetic, clamped once.
  uint32_t local = hvxMtuForFamily(c, peerFamilyOf(c->sSourceAddress));
  if (c->usLocalMTU) local = std::min<uint32_t>(local, c->usLocalMTU);
  if (c->usPathMTU) local = std::min<uint32_t>(local, c->usPathMTU);
  const uint32_t flooredLocal = std::max<uint32_t>(local, kHvxMinMtu);
  const uint32_t current = c->usPeerMTU ? std::max<uint32_t>(kHvxMinMtu, std::min<uint32_t>(c->usPeerMTU, flooredLocal))
                                        : std::max<uint32_t>(kHvxMinMtu, local);
  c->usCurrentMTU = static_cast<uint16_t>(std::min<uint32_t>(current, 65535));
  return static_cast<uint16_t>(std::min<uint32_t>(flooredLocal, 65535));
}

void hvxAnnounceMtu(HvxConnection* c, bool force, uint16_t flooredLocal) {
  // A peer before version 1.9 is told the MTU in use, later ones the local limit.
  const uint16_t announce = c->ulPeerBinaryHvxVersion < 0x10009 ? c->usCurrentMTU : flooredLocal;
  if (!force && announce == c->usCurrentLocalMTU) return;
  hvxSetCurrentLocalMtu(c, announce);
}

void hvxUpdateCurrentMtu(HvxConnection* c, bool force) {
  const uint16_t flooredLocal = hvxRecomputeMtu(c);
  hvxUpdateMessageSizes(c, force);
  hvxAnnounceMtu(c, force, flooredLocal);
}

namespace {

// The 0x2113 block: the handle, then the 4-byte item its data names.
struct InBandControlRequest {
  RequestBlock head;
  uint32_t handle;
  uint16_t item[2];
};

}  // namespace

void hvxSetCurrentLocalMtu(HvxConnection* c, uint16_t mtu) {
  c->usCurrentLocalMTU = mtu;
  auto* r = static_cast<InBandControlRequest*>(heapAlloc(fastHeap(), sizeof(InBandControlRequest), 0));
  if (!r) {
    HVX_TRACE(kHvxPeerUnit);
    return;
  }
  std::memset(r, 0, sizeof *r);
  r->item[0] = kHvxControlItemMtu;
  r->item[1] = mtu;
  r->head.data = reinterpret_cast<uint8_t*>(r->item);
  r->head.length = sizeof r->item;
  hvxPostInBandControl(c, &r->head);
}

Status hvxPostInBandControl(HvxConnection* c, RequestBlock* request) {
  auto* r = reinterpret_cast<InBandControlRequest*>(request);
  r->head.requestCode = kHvxWorkControlRecord;
  r->handle = c->ulNCSourceAddress;
  if (!hvxEngineStarted() || hvxQueueRequest(&r->head, hvxWorkQueue(), false) < 0) {
    HVX_TRACE(kHvxPeerUnit);
    heapFree(r);
    return kStatusHvxQueueFull;
  }
  hvxKick(hvxWorkQueue());
  return kStatusSuccess;
}

Status hvxQueueInBandControl(HvxConnection* c, RequestBlock* request) {
  if (c->usNCState & kHvxStateReleased) return kStatusHvxConnectionEnding;
  return hvxQueueRequest(request, hvxQueue(c, kHvxINBQ), false);
}

void hvxUpdateMessageSizes(HvxConnection* c, bool force) {
  if (!c->pBindingContext) return;
  const uint32_t mtu = c->usCurrentMTU ? c->usCurrentMTU : 1400;
  uint32_t base = mtu > 24 ? mtu - 24 : 0;
  // Compressed data may grow: room for that is kept back. The type is the
  // one the settings give, not the one of the streams last made: those are
  // made on first use, often after the sizes were told to the session core.
  if ((c->ulSecurityFlags & 0x8) && (c->ulAutoCompressionEnabled == 0 || (c->ulFlags2 & 0x80000000u))) {
    const bool perFrame = hvxCompressionParameters(c).type == kHvxCompressionPerFrame;
    const uint32_t reserve = (mtu == 28 || perFrame) ? 0 : (mtu > 28 ? (mtu - 28) / 1000 + 17 : 17);
    base = mtu > 28 + reserve ? mtu - 28 - reserve : 0;
  }
  uint32_t reliable = base;
  if (c->usOptions & 0x80) reliable = reliable > 8 ? reliable - 8 : 0;
  // What the record protection adds: its MAC and footer, and padding to its block.
  const HvxSecBlockParams& b = c->secBlockParams;
  const uint32_t overhead = b.cbEncMac + b.cbEncFooter + b.cbIntegrityCheck;
  reliable = reliable > overhead ? reliable - overhead : 0;
  if (b.cbEncBlock > 1) reliable -= reliable % b.cbEncBlock;
  const uint32_t rtHeader = hvxDefaults().realTimeIntegrity ? kHvxRtHeaderLength + kHvxRtIntegrityLength
                                                            : kHvxRtHeaderLength;
  uint32_t realTime = mtu > rtHeader ? mtu - rtHeader : 0;
  if (c->hSecurityContext) realTime = realTime > b.cbCtrModeEncMac ? realTime - b.cbCtrModeEncMac : 0;
  const bool changed = reliable != c->qorMaxMessageSize || realTime != c->rtqorMaxMessageSize;
  if (!changed && !force) return;
  if (changed) {
    krv::evt::report(EV_HVX_MSS_CHANGE, kEvtLevelDebug, c->ulNCSourceAddress, c->qorMaxMessageSize,
                     c->rtqorMaxMessageSize, reliable, realTime);
  }
  // Under the lock: send requests read the reliable size on their callers'
  // threads to decide whether to wake the engine.
  rtLockAcquire(&c->sConnectionLock);
  c->qorMaxMessageSize = reliable;
  c->rtqorMaxMessageSize = realTime;
  rtLockRelease(&c->sConnectionLock);
  HvxMessageSizeIndication d{};
  d.connectionHandle = c->ulNCSourceAddress;
  d.device = static_cast<ClientDevice*>(c->pBindingContext);
  d.changed = changed ? 1 : 0;
  d.maxMessageSize = reliable;
  d.realtimeMaxMessageSize = realTime;
  d.windowMultiplier = c->usWindowMultiplier;
  d.windowSizeTx = c->ulWindowSizeTx;
  d.maxScalableWindowTx = c->ulMaxScalableWindowTx;
  d.currentWindowTx = c->ulCurrentWindowTx;
  d.sendQueueLimit = static_cast<uint32_t>(std::max(pktQueueRoom(hvxQueue(c, kHvxSWKQ)), 0)) +
                     static_cast<uint32_t>(std::max(pktQueueDepth(hvxQueue(c, kHvxSWKQ)), 0));
  hvxPostSessionRecord(HVX_IND_MESSAGE_SIZES, c, &d, sizeof d);
}

// --- path-MTU probing ---------------------------------------------------------------------------

Status hvxStartMtuProbe(HvxConnection* c) {
  hvxStopMtuTester(c);
  if (!c->ulMTUProbeEnable) return kStatusSuccess;
  SilSockAddress peer = c->sPeerAddress;
  if (peerFamilyOf(c->sSourceAddress) == kSilFamilyIpv6) {
    if (peerFamilyOf(peer) == kSilFamilyIpv4) {
      SilSockAddress converted{};
      if (hvxNat64Synthesize(c, peer, &converted)) {
        krv::evt::report(EV_HVX_NAT64_MTU_CONVERT, kEvtLevelDebug, &peer, &converted);
        peer = converted;
      }
    } else if (peerFamilyOf(peer) == kSilFamilyIpv6) {
      rtLockAcquire(&c->sConnectionLock);
      const bool nat = hasNatPrefixLocked(c);
      rtLockRelease(&c->sConnectionLock);
      if (nat) krv::evt::report(EV_HVX_NAT64_MTU_ALREADY_CONVERTED, kEvtLevelDebug, &peer);
    }
  }
  HvxMtuTestParams params;
  hvxMtuTestInitParams(&params);
  rtLockAcquire(&c->sConnectionLock);
  params.handle = c->ulNCSourceAddress;
  params.maximumSize = c->usLocalMTU ? c->usLocalMTU : params.maximumSize;
  params.source = c->sSourceAddress;
  params.echoTimeoutMs = c->ulEchoExpiryTimeout;
  params.probeFrequencyMs = c->ulMTUProbeFrequencyMs;
  rtLockRelease(&c->sConnectionLock);
  params.destination = peer;
  params.context = c->ulNCSourceAddress;
  params.callback = [](uint64_t context, uint16_t size, const SilSockAddress* destination,
                       const SilSockAddress* source) {
    hvxMtuProbeResult(static_cast<uint32_t>(context), size, destination, source);
  };
  HvxMtuTest* tester = hvxMtuTestCreate(&params);
  if (!tester) return kStatusHvxNoMemory;
  rtLockAcquire(&c->sConnectionLock);
  c->pMtuTester = tester;
  rtLockRelease(&c->sConnectionLock);
  hvxMtuTestStart(tester);
  return kStatusSuccess;
}

void hvxMtuProbeResult(uint32_t handle, uint16_t mtu, const SilSockAddress* peerAddress,
                       const SilSockAddress* sourceAddress) {
  HvxConnection* c = hvxLookupConnection(handle, kHvxLookupHeapRef);
  if (!c) return;
  if (peerAddress && sourceAddress && sameHost(*sourceAddress, c->sSourceAddress) &&
      sameHost(*peerAddress, c->sPeerAddress)) {
    c->usPathMTU = mtu;
    hvxUpdateCurrentMtu(c, false);
  }
  hvxReleaseConnection(c, kHvxReleaseHeapRef);
}

}  // namespace krv::hvx
