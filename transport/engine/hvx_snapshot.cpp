#include "transport/engine/hvx_snapshot.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "transport/engine/hvx_link_selection.h"
#include "transport/engine/hvx_server_list.h"
#include "core/heap.h"

namespace krv::hvx {

namespace {

uint32_t queueSize(PacketQueue* q) { return static_cast<uint32_t>(pktQueueDepth(q) < 0 ? 0 : pktQueueDepth(q)); }

}  // namespace

void hvxFillSnapshot(HvxConnection* c, HvxSnapshotFixed* o) {
  std::memset(o, 0, sizeof *o);
  o->ulNCDestinationAddress = c->ulNCDestinationAddress;
  o->ulNCSourceAddress = c->ulNCSourceAddress;
  o->ulSignature = c->ulSignature;
  o->usNCState = __atomic_load_n(&c->usNCState, __ATOMIC_ACQUIRE);
  o->usOptions = c->usOptions;
  o->ulWorkMask = c->ulWorkMask;
  o->ulFlags = c->ulFlags;
  o->ulFlags2 = c->ulFlags2;
  o->ulWindowSizeTx = c->ulWindowSizeTx;
  o->ulWindowSizeRx = c->ulWindowSizeRx;
  o->ulCurrentWindowTx = c->ulCurrentWindowTx;
  o->ulMaxScalableWindowTx = c->ulMaxScalableWindowTx;
  o->ulMaxScalableWindowRx = c->ulMaxScalableWindowRx;
  o->usWindowMultiplier = c->usWindowMultiplier;
  o->usNCInactivityTimeoutMinutes = c->usNCInactivityTimeoutMinutes;
  o->usNCRequestedInactivityTimeout = c->usNCRequestedInactivityTimeout;
  o->usNCLifeTimeoutMinutes = c->usNCLifeTimeoutMinutes;
  o->usNCRequestedLifeTimeout = c->usNCRequestedLifeTimeout;
  o->usPeerWindowSizeTx = c->usPeerWindowSizeTx;
  o->usPeerWindowSizeRx = c->usPeerWindowSizeRx;
  o->usHVXFragmentationCount = c->usHVXFragmentationCount;
  o->usPeerDelayedAck = c->usPeerDelayedAck;
  o->usPeerHeartBeatTime = c->usPeerHeartBeatTime;
  o->usPeerMinRetries = c->usPeerMinRetries;
  o->usMinPeerRetransmitTime = c->usMinPeerRetransmitTime;
  o->usPeerHeartBeatMultiple = c->usPeerHeartBeatMultiple;
  o->usPeerRetransmitTimeInit = c->usPeerRetransmitTimeInit;
  o->usPeerRetransmitMax = c->usPeerRetransmitMax;
  o->usPeerRetransmitTotal = c->usPeerRetransmitTotal;
  o->usHvxSyncRetransmitTime = c->usHvxSyncRetransmitTime;
  o->usPeerUnreachableTime = c->usPeerUnreachableTime;
  o->ulMaxTotalRetxTimeout = c->ulMaxTotalRetxTimeout;
  o->usMinRetransmitCount = c->usMinRetransmitCount;
  o->usNCDelayAckTime = c->usNCDelayAckTime;
  o->SampledRTT = c->SampledRTT;
  o->SmoothedRTT = c->SmoothedRTT;
  o->RTTVariance = c->RTTVariance;
  o->BaseRetransmitTimeout = c->BaseRetransmitTimeout;
  o->RetransmitBackoff = c->RetransmitBackoff;
  o->RetransmitTimeout = c->RetransmitTimeout;
  o->MinRetransmitTimeout = c->MinRetransmitTimeout;
  o->MaxRetransmitTimeout = c->MaxRetransmitTimeout;
  o->RetransmitSampleTime = c->RetransmitSampleTime;
  o->RetransmitTimeoutCount = c->RetransmitTimeoutCount;
  o->LastRetransmitCount = c->LastRetransmitCount;
  o->LastFrameCount = c->LastFrameCount;
  o->SmoothedInterframeDelay = c->SmoothedInterframeDelay;
  o->ulRetransmitTime = c->ulRetransmitTime;
  o->ulUnreachableTime = c->ulUnreachableTime;
  o->ulHeartBeatTime = c->ulHeartBeatTime;
  o->usHeartBeatMultiple = c->usHeartBeatMultiple;
  o->usSettingMTU = c->usSettingMTU;
  o->usLocalMTU = c->usLocalMTU;
  o->usCurrentLocalMTU = c->usCurrentLocalMTU;
  o->usPeerMTU = c->usPeerMTU;
  o->usPathMTU = c->usPathMTU;
  o->usCurrentMTU = c->usCurrentMTU;
  o->usMaxPeerPacketReceived = c->usMaxPeerPacketReceived;
  o->ulPeerInitialSeqNum = c->ulPeerInitialSeqNum;
  o->ulPeerSeqNumExpected = c->ulPeerSeqNumExpected;
  o->ulPeerLastSeqNumRecv = c->ulPeerLastSeqNumRecv;
  o->ulPeerHighestSeqRecv = c->ulPeerHighestSeqRecv;
  o->ulPeerHighestSeqAccepted = c->ulPeerHighestSeqAccepted;
  o->ulPeerLastSeqNumAck = c->ulPeerLastSeqNumAck;
  o->ulNextSeqNum = c->ulNextSeqNum;
  o->ulLastSeqNum = c->ulLastSeqNum;
  o->ulLastSeqNumAckedByPeer = c->ulLastSeqNumAckedByPeer;
  o->ulFirstOOOSeqNum = c->ulFirstOOOSeqNum;
  const HvxQueueIndex order[10] = {kHvxSWKQ, kHvxRWKQ, kHvxINBQ, kHvxFRCQ, kHvxOUTQ,
                                   kHvxFRGQ, kHvxFOUQ, kHvxSECR, kHvxSECT, kHvxRTIQ};
  for (uint32_t i = 0; i < 10; ++i) {
    PacketQueue* q = hvxQueue(c, order[i]);
    o->queueSizes[2 * i] = queueSize(q);
    o->queueSizes[2 * i + 1] = q->limit;
  }
  std::memcpy(o->sPeerPermanentId, c->sPeerPermanentId, 32);
  o->sPOPAddress = c->sPOPAddress;
  o->sPeerAddress = c->sPeerAddress;
  o->sSourceAddress = c->sSourceAddress;
  o->ulRcvDataBuffered = c->ulRcvDataBuffered;
  o->ulTxDataBuffered = c->ulTxDataBuffered;
  o->ulTimeToLive = c->ulTimeToLive;
  o->ulPriority = c->ulPriority;
  o->ullEstablishedTimeStamp = c->ullEstablishedTimeStamp;
  o->ulActivityTimeStamp = c->ulActivityTimeStamp;
  o->ulPeerAddressUpdates = c->ulPeerAddressUpdates;
  o->ulTotalAcksReceived = c->ulTotalAcksReceived;
  o->ulTotalDuplicateAcksReceived = c->ulTotalDuplicateAcksReceived;
  o->ulTotalAcksSent = c->ulTotalAcksSent;
  o->ulTotalWindowProbesReceived = c->ulTotalWindowProbesReceived;
  o->ulTotalWindowProbesSent = c->ulTotalWindowProbesSent;
  o->ulTotalHeartBeatTx = c->ulTotalHeartBeatTx;
  o->ulTotalHeartBeatRx = c->ulTotalHeartBeatRx;
  o->ulMaxRemoteDataOutstanding = c->ulMaxRemoteDataOutstanding;
  o->ulLastPacketTimeStampTx = c->ulLastPacketTimeStampTx;
  o->ulLastPacketTimeStampRx = c->ulLastPacketTimeStampRx;
  o->ulLastRoamTimeStamp = c->ulLastRoamTimeStamp;
  o->ulOutOfOrderTimeStamp = c->ulOutOfOrderTimeStamp;
  o->ulLastAckRxTimeStamp = c->ulLastAckRxTimeStamp;
  o->ulBytesOutstanding = c->ulBytesOutstanding;
  o->ulTerminateHow = c->ulTerminateHow;
  o->ulTerminateReason = c->ulTerminateReason;
  o->nTerminateStatus = c->nTerminateStatus;
  o->ulConfigureFlags = c->ulConfigureFlags;
  o->hSecurityContext = c->hSecurityContext;
  o->ulSecurityFlags = c->ulSecurityFlags;
  o->ulSecurityMessageLength = c->ulSecurityMessageLength;
  o->secBlockParams = c->secBlockParams;
  o->dpLevel = c->dpLevel;
  o->dpClass = c->dpClass;
  o->ulNewCompressionSettings = c->ulNewCompressionSettings;
  o->ulCompressionType = c->ulCompressionType;
  o->usOldCompressionLevel = c->usOldCompressionLevel;
  o->usCompressionSpeed = c->usCompressionSpeed;
  o->ulCompressionEnabled = c->ulCompressionEnabled;
  o->ulCompressionDeferredCnt = c->ulCompressionDeferredCnt;
  o->ulAutoCompressionEnabled = c->ulAutoCompressionEnabled;
  o->ullAutoCompressionSpeed = c->ullAutoCompressionSpeed;
  o->ulRetransmitWorkFlags = c->ulRetransmitWorkFlags;
  o->ullInterfaceSpeed = c->ullInterfaceSpeed;
  o->qorMaxMessageSize = c->qorMaxMessageSize;
  o->rtqorMaxMessageSize = c->rtqorMaxMessageSize;
  o->ulAutoAck = c->ulAutoAck;
  o->ulEchoExpiryTimeout = c->ulEchoExpiryTimeout;
  o->ulMTUProbeEnable = c->ulMTUProbeEnable;
  o->ulMTUProbeFrequencyMs = c->ulMTUProbeFrequencyMs;
  o->ulSettingDefaultDscpEcn = c->ulSettingDefaultDscpEcn;
  o->ulPolicyDefaultDscpEcn = c->ulPolicyDefaultDscpEcn;
  std::memcpy(o->sPermanentIdentifier, c->sPermanentIdentifier, 32);
  std::memcpy(o->sPoolPID, c->sPoolPID, 32);
  std::memcpy(o->sRedirectPID, c->sRedirectPID, 32);
  std::memcpy(o->sRedirectorPID, c->sRedirectorPID, 32);
  o->sRedirectorAddress = c->sRedirectorAddress;
  o->ulPeerBinaryHvxVersion = c->ulPeerBinaryHvxVersion;
  o->ulIncompleteConnectionTimeout = c->ulIncompleteConnectionTimeout;
  o->ulLastRetxBaseSequence = c->ulLastRetxBaseSequence;
  o->ulFramestoAdvanceCongestionWindow = c->ulFramestoAdvanceCongestionWindow;
  o->ulSendCompleteTimeoutMs = c->ulSendCompleteTimeoutMs;
  o->ulOutsideThreadLockCount = __atomic_load_n(&c->ulOutsideThreadLockCount, __ATOMIC_ACQUIRE);
  o->ulUnnamedSnapshotWord = c->ulUnnamedSnapshotWord;
  o->ulLastRtqorRecv = c->ulLastRtqorRecv;
  const HvxMib* mib = hvxStatisticsBlock(c);
  std::memcpy(&o->sHvxMib, mib, sizeof(HvxMib));
  o->peerClockOffsetMs = c->peerClockOffsetMs;
}

void hvxFillExport(HvxConnection* c, HvxConnectionExport* o) {
  std::memset(o, 0, sizeof *o);
  hvxFillSnapshot(c, &o->fields);
  std::memcpy(o->sInterfaceInfo, c->sInterfaceInfo, sizeof o->sInterfaceInfo);
  std::memcpy(o->sThroughputSample, c->sThroughputSample, sizeof o->sThroughputSample);
  o->ulWorkItemId = c->ulWorkItemId;
  o->hPreviousSecurityContext = c->hPreviousSecurityContext;
  o->ulEntityTextKind = c->ulEntityTextKind;
  o->ulEntityText12345Kind = c->ulEntityText12345Kind;
  o->ulLastReleasedAck = c->ulLastReleasedAck;
  o->ulAckedFrameCredit = c->ulAckedFrameCredit;
  o->ulLastLossTime = c->ulLastLossTime;
  o->ulWindowAtLastLoss = c->ulWindowAtLastLoss;
  o->ulCreateParam1 = c->ulCreateParam1;
  o->ulCreateParam2 = c->ulCreateParam2;
  o->ulCreateTime = c->ulCreateTime;
  rtLockAcquire(&c->sConnectionLock);
  o->addressCount = c->pAddressList ? c->pAddressList->count : 0;
  rtLockRelease(&c->sConnectionLock);
}

Status hvxBuildSnapshot(HvxConnection* c, void* buffer, uint32_t* size) {
  if (!c || !size) return kStatusInvalidArg;
  rtLockAcquire(&c->sConnectionLock);
  HvxAddressList* list = c->pAddressList;
  if (list) heapAddRef(list);
  rtLockRelease(&c->sConnectionLock);
  auto* out = static_cast<uint8_t*>(buffer);
  const int64_t capacity = buffer ? *size : 0;
  int64_t room = capacity - static_cast<int64_t>(kHvxSnapshotFixedSize);
  if (room >= 0) {
    HvxSnapshotFixed fixed;
    hvxFillSnapshot(c, &fixed);
    uint32_t listBytes = 0;
    if (list) {
      fixed.addressListOffset = kHvxSnapshotFixedSize;
      uint8_t* at = out + kHvxSnapshotFixedSize;
      for (uint32_t i = 0; i < list->count; ++i) {
        if (room >= static_cast<int64_t>(sizeof(SilSockAddress))) {
          std::memcpy(at, &list->entries[i], sizeof(SilSockAddress));
          at += sizeof(SilSockAddress);
          listBytes += sizeof(SilSockAddress);
        }
        room -= sizeof(SilSockAddress);
      }
    }
    fixed.addressListLength = listBytes;
    // Link selection's description: the server list's records, at the next
    // free position, located when they fit.
    if (c->pLinkSelection && c->pLinkSelection->ring) {
      const uint32_t at = kHvxSnapshotFixedSize + listBytes;
      uint32_t bytes = room > 0 ? static_cast<uint32_t>(std::min<int64_t>(room, UINT32_MAX)) : 0;
      const Status s = hvxAlsQueryServers(c->pLinkSelection, room > 0 ? out + at : nullptr, &bytes);
      if (s == kStatusSuccess && bytes) {
        fixed.descriptionOffset = at;
        fixed.descriptionLength = bytes;
      }
      room -= bytes;
    }
    std::memcpy(out, &fixed, sizeof fixed);
  } else {
    if (list) room -= int64_t{list->count} * sizeof(SilSockAddress);
    if (c->pLinkSelection && c->pLinkSelection->ring) {
      uint32_t bytes = 0;
      hvxAlsQueryServers(c->pLinkSelection, nullptr, &bytes);
      room -= bytes;
    }
  }
  if (list) heapFree(list);
  *size = static_cast<uint32_t>(capacity - room);
  return room < 0 ? kStatusMoreData : kStatusSuccess;
}

uint32_t hvxGetConnectionStatistics(uint32_t handle, void* buffer, uint32_t size) {
  HvxConnection* c = hvxLookupConnection(handle, kHvxLookupOutsideRef | kHvxLookupHeapRef);
  if (!c) return 0;
  uint32_t n = size;
  hvxBuildSnapshot(c, buffer, &n);
  hvxReleaseConnection(c, kHvxReleaseOutsideRef | kHvxReleaseHeapRef);
  return n;
}

uint32_t hvxGetConnectionMib(uint32_t handle, void* buffer) {
  if (!buffer) return 0;
  HvxConnection* c = hvxLookupConnection(handle, kHvxLookupOutsideRef | kHvxLookupHeapRef);
  if (!c) return 0;
  std::memcpy(buffer, hvxStatisticsBlock(c), sizeof(HvxMib));
  hvxReleaseConnection(c, kHvxReleaseOutsideRef | kHvxReleaseHeapRef);
  return 1;
}

}  // namespace krv::hvx
