// A connection's state read from outside the engine: the statistics snapshot
// (1292 fixed bytes, then the server address list and link selection's
// description), the 440-byte statistics block, and the exported copy of the
// record answered by query class 4. All are filled field by field from the
// record, in host byte order; none is a copy of the live object.
// Owned by the tunnel engine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transport/engine/hvx_connection.h"

namespace krv::hvx {

struct __attribute__((packed)) HvxSnapshotFixed {
  uint64_t reserved;
  uint32_t ulNCDestinationAddress, ulNCSourceAddress, ulSignature;
  uint16_t usNCState, usOptions;
  uint32_t ulWorkMask, ulFlags, ulFlags2;
  uint32_t ulWindowSizeTx, ulWindowSizeRx, ulCurrentWindowTx, ulMaxScalableWindowTx, ulMaxScalableWindowRx;
  uint16_t usWindowMultiplier, usNCInactivityTimeoutMinutes, usNCRequestedInactivityTimeout, usNCLifeTimeoutMinutes,
      usNCRequestedLifeTimeout;
  uint16_t usPeerWindowSizeTx, usPeerWindowSizeRx, usHVXFragmentationCount, usPeerDelayedAck, usPeerHeartBeatTime,
      usPeerMinRetries, usMinPeerRetransmitTime, usPeerHeartBeatMultiple, usPeerRetransmitTimeInit,
      usPeerRetransmitMax, usPeerRetransmitTotal, usHvxSyncRetransmitTime, usPeerUnreachableTime;
  uint32_t ulMaxTotalRetxTimeout;
  uint16_t usMinRetransmitCount, usNCDelayAckTime;
  uint32_t SampledRTT, SmoothedRTT, RTTVariance, BaseRetransmitTimeout, RetransmitBackoff, RetransmitTimeout,
      MinRetransmitTimeout, MaxRetransmitTimeout, RetransmitSampleTime, RetransmitTimeoutCount, LastRetransmitCount,
      LastFrameCount, SmoothedInterframeDelay;
  uint32_t ulRetransmitTime, ulUnreachableTime, ulHeartBeatTime;
  uint16_t usHeartBeatMultiple, usSettingMTU, usLocalMTU, usCurrentLocalMTU, usPeerMTU, usPathMTU, usCurrentMTU,
      usMaxPeerPacketReceived;
  uint32_t ulPeerInitialSeqNum, ulPeerSeqNumExpected, ulPeerLastSeqNumRecv, ulPeerHighestSeqRecv,
      ulPeerHighestSeqAccepted, ulPeerLastSeqNumAck, ulNextSeqNum, ulLastSeqNum, ulLastSeqNumAckedByPeer,
      ulFirstOOOSeqNum;
  // size and limit of SWKQ, RWKQ, INBQ, FRCQ, OUTQ, FRGQ, FOUQ, SECR, SECT, RTIQ
  uint32_t queueSizes[20];
  char sPeerPermanentId[32];
  SilSockAddress sPOPAddress, sPeerAddress, sSourceAddress;
  uint32_t ulRcvDataBuffered, ulTxDataBuffered, ulTimeToLive, ulPriority;
  uint64_t ullEstablishedTimeStamp;
  uint32_t ulActivityTimeStamp, ulPeerAddressUpdates, ulTotalAcksReceived, ulTotalDuplicateAcksReceived,
      ulTotalAcksSent, ulTotalWindowProbesReceived, ulTotalWindowProbesSent, ulTotalHeartBeatTx, ulTotalHeartBeatRx,
      ulMaxRemoteDataOutstanding, ulLastPacketTimeStampTx, ulLastPacketTimeStampRx, ulLastRoamTimeStamp,
      ulOutOfOrderTimeStamp, ulLastAckRxTimeStamp, ulBytesOutstanding, ulTerminateHow, ulTerminateReason;
  int32_t nTerminateStatus;
  uint32_t ulConfigureFlags, hSecurityContext, ulSecurityFlags, ulSecurityMessageLength;
  HvxSecBlockParams secBlockParams;
  uint32_t dpLevel, dpClass, ulNewCompressionSettings, ulCompressionType;
  uint16_t usOldCompressionLevel, usCompressionSpeed;
  uint32_t ulCompressionEnabled, ulCompressionDeferredCnt, ulAutoCompressionEnabled;
  uint64_t ullAutoCompressionSpeed;
  uint32_t ulRetransmitWorkFlags;
  uint64_t ullInterfaceSpeed;
  uint32_t qorMaxMessageSize, rtqorMaxMessageSize, ulAutoAck, ulEchoExpiryTimeout, ulMTUProbeEnable,
      ulMTUProbeFrequencyMs, ulSettingDefaultDscpEcn, ulPolicyDefaultDscpEcn;
  char sPermanentIdentifier[32], sPoolPID[32], sRedirectPID[32], sRedirectorPID[32];
  SilSockAddress sRedirectorAddress;
  uint32_t ulPeerBinaryHvxVersion, ulIncompleteConnectionTimeout, ulLastRetxBaseSequence,
      ulFramestoAdvanceCongestionWindow, ulSendCompleteTimeoutMs, ulOutsideThreadLockCount, ulUnnamedSnapshotWord,
      ulLastRtqorRecv;
  HvxMib sHvxMib;
  int32_t peerClockOffsetMs;
  uint32_t addressListLength;  // bytes (28 per entry)
  uint32_t addressListOffset;  // 1292 when present
  uint32_t descriptionLength;
  uint32_t descriptionOffset;
};
static_assert(sizeof(HvxSnapshotFixed) == 1292);
static_assert(offsetof(HvxSnapshotFixed, usWindowMultiplier) == 56);
static_assert(offsetof(HvxSnapshotFixed, ulMaxTotalRetxTimeout) == 92);
static_assert(offsetof(HvxSnapshotFixed, ulHeartBeatTime) == 160);
static_assert(offsetof(HvxSnapshotFixed, ulPeerInitialSeqNum) == 180);
static_assert(offsetof(HvxSnapshotFixed, queueSizes) == 220);
static_assert(offsetof(HvxSnapshotFixed, sPeerPermanentId) == 300);
static_assert(offsetof(HvxSnapshotFixed, sSourceAddress) == 388);
static_assert(offsetof(HvxSnapshotFixed, ullEstablishedTimeStamp) == 432);
static_assert(offsetof(HvxSnapshotFixed, nTerminateStatus) == 512);
static_assert(offsetof(HvxSnapshotFixed, secBlockParams) == 532);
static_assert(offsetof(HvxSnapshotFixed, ullAutoCompressionSpeed) == 592);
static_assert(offsetof(HvxSnapshotFixed, ullInterfaceSpeed) == 604);
static_assert(offsetof(HvxSnapshotFixed, sPermanentIdentifier) == 644);
static_assert(offsetof(HvxSnapshotFixed, sRedirectorAddress) == 772);
static_assert(offsetof(HvxSnapshotFixed, ulUnnamedSnapshotWord) == 824);
static_assert(offsetof(HvxSnapshotFixed, sHvxMib) == 832);
static_assert(offsetof(HvxSnapshotFixed, peerClockOffsetMs) == 1272);
static_assert(offsetof(HvxSnapshotFixed, descriptionOffset) == 1288);

constexpr uint32_t kHvxSnapshotFixedSize = sizeof(HvxSnapshotFixed);

// The record as query class 4 exports it: the snapshot's fields, then the
// fields the snapshot leaves out.
struct __attribute__((packed)) HvxConnectionExport {
  HvxSnapshotFixed fields;
  uint8_t sInterfaceInfo[836];
  uint8_t sThroughputSample[40];
  uint32_t ulWorkItemId, hPreviousSecurityContext, ulEntityTextKind, ulEntityText12345Kind, ulLastReleasedAck,
      ulAckedFrameCredit, ulLastLossTime, ulWindowAtLastLoss, ulCreateParam1, ulCreateParam2, ulCreateTime;
  uint32_t addressCount;  // entries of the server's address list
  uint8_t reserved[4432 - 1292 - 836 - 40 - 48];
};
static_assert(sizeof(HvxConnectionExport) == 4432);

// The fixed part from the record (the address-list and description fields 0).
void hvxFillSnapshot(HvxConnection* record, HvxSnapshotFixed* out);
void hvxFillExport(HvxConnection* record, HvxConnectionExport* out);

// 0, or 0x80000007 when the buffer was too small; *size in: the buffer's
// size, out: the bytes produced or needed.
Status hvxBuildSnapshot(HvxConnection* record, void* buffer, uint32_t* size);
uint32_t hvxGetConnectionStatistics(uint32_t handle, void* buffer, uint32_t size);
uint32_t hvxGetConnectionMib(uint32_t handle, void* buffer);

}  // namespace krv::hvx
