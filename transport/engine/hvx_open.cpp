// The open of a tunnel connection (request 0x2000), its work loop on the
// engine thread (work request 0x2103 / 0x2111) and the status number the
// session core shows for it.
#include "transport/engine/hvx_frame_blocks.h"

#include <arpa/inet.h>

#include <cstring>

#include "transport/engine/hvx_engine_events.h"
#include "transport/engine/hvx_frame_path.h"
#include "transport/engine/hvx_link_selection.h"
#include "transport/engine/hvx_peer_address.h"
#include "transport/engine/hvx_reliability.h"
#include "transport/engine/hvx_roaming.h"
#include "transport/engine/hvx_settings.h"
#include "transport/engine/hvx_socket_manager.h"
#include "core/heap.h"

namespace krv::hvx {

namespace {

constexpr const char* kHvxOpenUnit = "hvxopen";

// The local address the system would use to reach the server.
bool routeSource(const SilSockAddress& server, SilSockAddress* out) {
  uint32_t linkMtu = 0;
  return hvxRouteSource(server, out, &linkMtu);
}

// The work loop of one connection: frames back from the binding delivered
// in order, then the send step, while work is set (at most 16 rounds).
void connectionWorkHeld(HvxConnection* c) {
  rtLockAcquire(&c->sConnectionLock);
  c->ulWorkMask &= ~kHvxWorkQueued;
  rtLockRelease(&c->sConnectionLock);
  hvxProcessReceivedDatagrams();
  for (int round = 0; round < 16; ++round) {
    if (hvxStateOf(c) & kHvxStateReleased) return;
    rtLockAcquire(&c->sConnectionLock);
    const uint32_t mask = c->ulWorkMask;
    c->ulWorkMask &= ~(kHvxWorkLocalFailure | kHvxWorkSend | kHvxWorkRetransmit | kHvxWorkEnd | 0x10);
    rtLockRelease(&c->sConnectionLock);
    if ((mask & kHvxWorkEnd) || hvxStateOf(c) == kHvxStateTerminated) {
      hvxAbortConnection(c, c->nTerminateStatus, c->ulTerminateReason);
      return;
    }
    if (hvxStateOf(c) >= kHvxStateDying) return;
    if (!(mask & (kHvxWorkLocalFailure | kHvxWorkSend | kHvxWorkRetransmit))) return;
    if (mask & kHvxWorkLocalFailure) hvxProcessSecuredFrames(c);
    if (hvxStateOf(c) >= kHvxStateDying) continue;
    hvxSendFrames(c);
  }
}

}  // namespace

void hvxConnectionWork(HvxConnection* c) {
  // The work request lives in the record: hold it while the loop may end it.
  // (a heap reference and its link-selection count, as a lookup takes them).
  heapAddRef(c);
  if (c->pLinkSelection) __atomic_add_fetch(&c->pLinkSelection->refCount, 1, __ATOMIC_ACQ_REL);
  connectionWorkHeld(c);
  hvxReportThroughput(c, static_cast<uint32_t>(hvxFrameClockMs()));
  hvxReleaseConnection(c, kHvxReleaseHeapRef);
}

// --- open ---------------------------------------------------------------------------------------

Status hvxOpenConnection(RequestBlock* request) {
  HvxOpenParameters p;
  std::memcpy(&p, request->data, sizeof p);
  SilSockAddress server = p.serverAddress;
  SilSockAddress source{};
  bool haveSource = false;
  const bool override = (p.flags & 0xC) && silFamily(p.overrideServerAddress) != 0;
  if (override) {
    server = p.overrideServerAddress;
    if (silFamily(p.overrideSourceAddress) != 0) {
      source = p.overrideSourceAddress;
      haveSource = true;
    }
  }
  Status check = hvxCheckAddress(&server);
  bool known = check == kStatusSuccess;
  if (check == kStatusHvxPortNotSet && silIsIpFamily(silFamily(server)) && server.m_address.ipv4.port == 0) {
    krv::evt::report(EV_HVX_ZERO_PORT_SPECIFIED, kEvtLevelDebug, uint32_t{kHvxDefaultServerPort});
    server.m_address.ipv4.port = htons(kHvxDefaultServerPort);
    known = true;
  } else if (check == kStatusHvxIdentityNotSet) {
    known = false;
  } else if (check != kStatusSuccess) {
    request->status = check;
    return check;
  }
  HvxConnection* c = nullptr;
  Status s = hvxCreateConnection(reinterpret_cast<void*>(static_cast<uintptr_t>(p.context)), &c);
  if (s != kStatusSuccess) {
    HVX_TRACE(kHvxOpenUnit);
    request->status = s;
    return s;
  }
  c->ulCreateParam1 = p.ulCreateParam1;
  c->ulCreateParam2 = p.ulCreateParam2;
  if (p.ulCreateParam2 == 0) hvxGlobalStatistics() = HvxMib{};
  ++c->sHvxMib.ulCreateConnections;
  c->ulActivityTimeStamp = static_cast<uint32_t>(hvxFrameClockMs());
  c->ulConfigureFlags = 0x3;
  if (!c->RetransmitTimeout) {
    const uint32_t initial = hvxDefaults().RetransmitTimeInitial ? hvxDefaults().RetransmitTimeInitial : 4000;
    // The round trip starts from the initial setting until the first sample.
    if (c->MaxRetransmitTimeout) {
      hvxSetRoundTrip(c, initial);
    } else {
      c->RetransmitTimeout = initial;
    }
  }
  c->sPeerAddress = server;
  if (!haveSource && known) haveSource = routeSource(server, &source);
  if (haveSource) {
    source.m_address.ipv4.port = hvxLocalBindPort();
    c->sSourceAddress = source;
    if (HvxSocketManager* sockets = hvxSockets()) {
      sockets->requestBind(&c->sSourceAddress, kHvxSocketOpOpen);
      sockets->performPendingSocketOps();
    }
  }
  // The MTU from the setting and the source's family; the Sync tells the peer.
  hvxRecomputeMtu(c);
  c->usCurrentLocalMTU = c->usCurrentMTU;
  if (override) c->ulFlags2 |= 0x100;
  std::memcpy(c->sPoolPID, p.poolIdentity, sizeof c->sPoolPID);
  // Link selection learns the server this connection starts with: a reopen
  // towards a failover target (the override) keeps counting its attempts.
  if (known && c->pLinkSelection) {
    hvxAlsSetBaseAddress(c->pLinkSelection, &c->sPeerAddress, override ? kAlsReasonFailover : kAlsReasonConnect);
    if (override) c->pLinkSelection->failoverAttempts = p.linkSelectionValue;
  }
  c->ulConfigureFlags |= kHvxConfigureSendPending;
  hvxChangeFlags(c, kHvxFlagRedirectPending);
  if (known) {
    c->ulConfigureFlags &= ~0x1u;
    // The connection's own settings; compression waits for the peer's.
    if (failed(hvxFetchConnectionSettings(c))) HVX_TRACE(kHvxOpenUnit);
    c->ulCompressionEnabled = 0;
    c->ulNewCompressionSettings = 0;
    c->usOptions = static_cast<uint16_t>((c->usOptions & 0xF46) | 0x1);
  }
  if (p.flags & 0x1) {
    c->usOptions &= ~0x400;
    c->ulFlags2 |= 0x2002;
  }
  // Control records for the peer: the device information, then the client version.
  const uint8_t* records[2] = {p.deviceInformation, p.clientVersion};
  const uint16_t types[2] = {0x8002, 0x8001};
  for (int i = 0; i < 2; ++i) {
    if (!records[i]) continue;
    uint16_t length = 0;
    std::memcpy(&length, records[i], 2);
    if (failed(hvxQueueControlRecord(c, types[i], records[i] + 2, length))) {
      hvxReleaseConnectionRecord(c, true);
      request->status = kStatusHvxNoMemory;
      return kStatusHvxNoMemory;
    }
    if (types[i] == 0x8001) hvxChangeFlags(c, kHvxFlagClientVersionQueued);
  }
  hvxTrackConnection(c->ulNCSourceAddress);
  if (!hvxIdentityIsZero(p.identity)) {
    std::memcpy(c->sPermanentIdentifier, p.identity, kHvxIdentityLength);
    c->ulConfigureFlags &= ~kHvxConfigureAwaitingIdentity;
  } else {
    c->ulConfigureFlags &= ~kHvxConfigureAwaitingIdentity;
    hvxGetLocalIdentity(c, 0);
  }
  const uint32_t handle = c->ulNCSourceAddress;
  std::memcpy(request->data + offsetof(HvxOpenParameters, handle), &handle, sizeof handle);
  hvxScheduleConnection(c, kHvxWorkSend, 0);
  request->status = 0;
  pktComplete(request, kStatusSuccess);
  return kStatusSuccess;
}

uint32_t hvxGetConnectionStatus(uint32_t handle) {
  HvxConnection* c = hvxLookupConnection(handle, kHvxLookupOutsideRef | kHvxLookupHeapRef);
  if (!c) return 12;
  uint32_t result;
  const uint16_t s = hvxStateOf(c);
  // Any thread asks: the flag words as the engine thread leaves them under the lock.
  rtLockAcquire(&c->sConnectionLock);
  const uint32_t configure = c->ulConfigureFlags;
  const uint32_t flags = c->ulFlags;
  const uint32_t flags2 = c->ulFlags2;
  rtLockRelease(&c->sConnectionLock);
  if (configure & kHvxConfigureAwaitingIdentity) {
    result = 1;
  } else if (flags & 0x80000) {
    result = (configure & 0x1) ? 1 : 15;
  } else if (s < kHvxStateEstablished || (flags & kHvxFlagUnreachable)) {
    result = 1;
  } else if (flags & kHvxFlagRpcAllowed) {
    result = 0;
  } else {
    result = ((flags & 0x200000) || (flags2 & 0x100000)) ? 13 : 20;
  }
  hvxReleaseConnection(c, kHvxReleaseOutsideRef | kHvxReleaseHeapRef);
  return result;
}

}  // namespace krv::hvx
