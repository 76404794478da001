#include "extension/dump/engine/object_dump.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "transport/fec/fec_counters.h"
#include "transport/engine/hvx_snapshot.h"
#include "util/dump/dump_printers.h"
#include "policy/apps/app_inventory.h"
#include "services/policy/policy_services.h"
#include "session/device_identifier/device_identifier_unit.h"
#include "session/status/session_snapshot.h"
#include "core/heap.h"

namespace {

using krv::hvx::HvxSnapshotFixed;

constexpr uint32_t kFirstSnapshotBuffer = 32764;
constexpr uint32_t kSnapshotSlack = 512;
constexpr int kSnapshotRetries = 8;

template <class T>
T loadAt(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::string fixedText(const void* field, size_t size) {
  const char* text = static_cast<const char*>(field);
  return std::string(text, strnlen(text, size));
}

SilSockAddress sockOf(const SilAddress& address) {
  SilSockAddress s{};
  std::memcpy(&s, &address, sizeof address);
  return s;
}

// --- type 1: the client record ----------------------------------------------------------

struct RtaName {
  const char* name;
  size_t index;
};
#define KRV_RTA(field) {#field, offsetof(RtaStatistics, field) / sizeof(uint64_t)}
constexpr RtaName kRtaPrintOrder[] = {
    KRV_RTA(FECFlowSpecCreated),     KRV_RTA(FECFlowSpecDeleted),
    KRV_RTA(FECReceiveDataPackets),  KRV_RTA(FECReceiveParityPackets),
    KRV_RTA(FECReceiveDataAndParityPackets), KRV_RTA(FECRecoveredPackets),
    KRV_RTA(FECDecodeSuccesses),     KRV_RTA(FECSendDataPackets),
    KRV_RTA(FECSendParityPackets),   KRV_RTA(FECSendCoalescedDataAndParityPackets),
    KRV_RTA(FECCoalescesTimouts),    KRV_RTA(RTQORFlowSpecCreated),
    KRV_RTA(RTQORFlowSpecDeleted),   KRV_RTA(RTQORReceivePackets),
    KRV_RTA(RTQORSendPackets),       KRV_RTA(FECBlockIdWraps),
    KRV_RTA(FECDecodeFailures),      KRV_RTA(FECMTUExceeded),
    KRV_RTA(FECOutOfWindowDiscards), KRV_RTA(FECRedundantParityDiscards),
    KRV_RTA(FECMaxEncodeTime),       KRV_RTA(FECMaxDecodeTime),
    KRV_RTA(FECAverageEncodeTime),   KRV_RTA(FECAverageDecodeTime),
    KRV_RTA(TotalPeerSendPackets),   KRV_RTA(TotalReceivePackets),
};
#undef KRV_RTA

constexpr const char* kReputationNames[8] = {"cacheHits",      "cacheMisses",     "cacheWaits",
                                             "cachePurgePending", "cachePurgeFull", "wfpAbandonWaits",
                                             "reputationRequests", "noRepForFlow"};

// One "label: a; b; c" line over the first `count` entries of an adapter
// list (never more than the list holds).
template <typename PrintEntry>
void printList(DumpTextWriter w, void* c, const char* label, uint32_t count, PrintEntry printEntry) {
  dumpWriteText(w, c, label);
  for (uint32_t i = 0; i < std::min(count, kVnicMaxAddresses); ++i) {
    if (i != 0) dumpWriteText(w, c, "; ");
    printEntry(i);
  }
  dumpWriteText(w, c, "\r\n");
}

void printU32(DumpTextWriter w, void* c, const char* format, uint32_t value) {
  if (value != 0) dumpPrintf(w, c, format, value);
}

void printClient(DumpTextWriter w, void* c, const uint8_t* record) {
  SnapshotSessionRecord r;
  std::memcpy(&r, record, sizeof r);
  ClientRecordStats s;
  std::memcpy(&s, r.stats, sizeof s);
  printU32(w, c, "zan->Devices: %u\r\n", r.devices);
  printU32(w, c, "zan->RoamEnabled: %u\r\n", r.roamEnabled);
  printU32(w, c, "zan->GlobalConnState: %u\r\n", r.globalConnState);
  printU32(w, c, "zan->GlobalBypassTraffic: %u\r\n", r.globalBypassTraffic);
  printU32(w, c, "zan->PolicyBypassTraffic: %u\r\n", r.policyBypassTraffic);
  dumpPrintf(w, c, "zan->vpnMode: %s\r\n", vpnModeName(r.vpnMode));
  printU32(w, c, "zan->filterMulticast: %u\r\n", r.filterMulticast);
  printU32(w, c, "zan->BestBandwidth: %u\r\n", r.bestBandwidth);
  printU32(w, c, "zan->VpnDisableBestBandwidth: %u\r\n", r.vpnDisableBestBandwidth);
  printU32(w, c, "zan->stats.RoamRenew: %u\r\n", s.roamRenew);
  printU32(w, c, "zan->stats.RoamRenewError: %u\r\n", s.roamRenewError);
  printU32(w, c, "zan->stats.RoamInterfaceChangeSignal: %u\r\n", s.roamInterfaceChangeSignal);
  for (const RtaName& n : kRtaPrintOrder) {
    const uint64_t v = s.rta[n.index];
    if (v != 0) dumpPrintf(w, c, "zan->stats.Rta.%s: %llu\r\n", n.name, static_cast<unsigned long long>(v));
  }
  for (size_t i = 0; i < 8; ++i) {
    if (s.reputation[i] != 0) dumpPrintf(w, c, "zan->stats.Reputation.%s: %u\r\n", kReputationNames[i], s.reputation[i]);
  }
}

// --- type 2: a device record --------------------------------------------------------------

void printDevice(DumpTextWriter w, void* c, const uint8_t* record) {
  auto* r = new SnapshotDeviceRecord;
  std::memcpy(r, record, sizeof *r);
  printU32(w, c, "dev->HvxHandle: %u\r\n", r->hvxHandle);
  printU32(w, c, "dev->RpcDevice: %u\r\n", r->rpcDevice);
  printU32(w, c, "dev->spewIndex: %u\r\n", r->spewIndex);
  dumpPrintf(w, c, "dev->state: %s\r\n", deviceStateName(r->state).c_str());
  printU32(w, c, "dev->ConnectDiagnostic: %u\r\n", r->connectDiagnostic);
  printU32(w, c, "dev->DisconnectReason: %u\r\n", r->disconnectReason);
  printU32(w, c, "dev->AuthMode: %u\r\n", r->authMode);
  const VnicConfigInfo& v = r->vnicConfig;
  printList(w, c, "dev->vnicConfig.ip: ", v.ipCount, [&](uint32_t i) { dumpIpPrefix(w, c, v.ip[i]); });
  printList(w, c, "dev->vnicConfig.dns: ", v.dnsCount, [&](uint32_t i) {
    const SilSockAddress s = sockOf(v.dns[i]);
    dumpSockAddress(w, c, &s);
  });
  printList(w, c, "dev->vnicConfig.wins: ", v.winsCount, [&](uint32_t i) { dumpSockAddress(w, c, &v.wins[i]); });
  printList(w, c, "dev->vnicConfig.dns6: ", v.dns6Count, [&](uint32_t i) {
    const SilSockAddress s = sockOf(v.dns6[i]);
    dumpSockAddress(w, c, &s);
  });
  dumpWriteText(w, c, "dev->vnicConfig.dhcp4Options: ");
  dumpHexBytes(w, c, v.dhcp4Options, std::min(v.dhcp4OptionsLength, kVnicMaxDhcpOptionBytes));
  dumpWriteText(w, c, "\r\n");
  dumpWriteText(w, c, "dev->vnicConfig.dhcp6Options: ");
  dumpHexBytes(w, c, v.dhcp6Options, std::min(v.dhcp6OptionsLength, kVnicMaxDhcpOptionBytes));
  dumpWriteText(w, c, "\r\n");
  if (silFamily(r->gwsAddress) != 0) {
    dumpWriteText(w, c, "dev->GwsAddress: ");
    dumpSocketAddress(w, c, &r->gwsAddress);
    dumpWriteText(w, c, "\r\n");
  }
  // u16 unused, protocol major and minor, version major, minor and build
  uint16_t version[6];
  std::memcpy(version, r->serverVersion, sizeof version);
  dumpPrintf(w, c, "dev->serverVersion: %d.%d.%d protocol %d.%d\r\n", version[3], version[4], version[5], version[1],
             version[2]);
  const std::pair<const char*, uint64_t> stamps[] = {
      {"dev->timestamps.LastConnectInitiated: ", r->lastConnectInitiated},
      {"dev->timestamps.LastSettingsReceived: ", r->lastSettingsReceived},
      {"dev->timestamps.LastPolicyReceived: ", r->lastPolicyReceived},
      {"dev->timestamps.LastConnectCompleted: ", r->lastConnectCompleted},
      {"dev->timestamps.LastDisconnect: ", r->lastDisconnect}};
  for (const auto& [label, seconds] : stamps) {
    if (seconds == 0) continue;
    dumpWriteText(w, c, label);
    dumpTimestamp(w, c, seconds);
    dumpWriteText(w, c, "\r\n");
  }
  delete r;
}

// --- type 7: a tunnel connection's statistics ---------------------------------------------

enum class QorFormat : uint8_t { Dec, Hex, Signed, Dec64, Text32, Socket };

struct QorField {
  const char* name;
  uint32_t offset;  // in the statistics block
  uint8_t width;
  QorFormat format;
};

constexpr uint32_t kMib = offsetof(HvxSnapshotFixed, sHvxMib);
constexpr uint32_t kQueues = offsetof(HvxSnapshotFixed, queueSizes);
constexpr uint32_t kSec = offsetof(HvxSnapshotFixed, secBlockParams);

#define F(field, fmt) {#field, offsetof(HvxSnapshotFixed, field), sizeof(HvxSnapshotFixed::field), QorFormat::fmt}
#define SEC(field) {"secBlockParams." #field, kSec + offsetof(krv::hvx::HvxSecBlockParams, field), 4, QorFormat::Dec}
#define MIB(field, fmt) \
  {"sHvxMib." #field, kMib + offsetof(krv::hvx::HvxMib, field), sizeof(krv::hvx::HvxMib::field), QorFormat::fmt}
#define QUEUE(name, index) {#name ".size", kQueues + (index) * 8, 4, QorFormat::Dec}, \
                           {#name ".maxSize", kQueues + (index) * 8 + 4, 4, QorFormat::Dec}

// The "Qor->" lines in print order.
constexpr QorField kQorFields[] = {
    F(ulNCDestinationAddress, Dec), F(ulNCSourceAddress, Dec), F(ulSignature, Hex), F(usNCState, Dec),
    F(usOptions, Hex), F(ulWorkMask, Hex), F(ulFlags, Hex), F(ulFlags2, Hex),
    F(ulWindowSizeTx, Dec), F(ulWindowSizeRx, Dec), F(ulCurrentWindowTx, Dec), F(ulMaxScalableWindowTx, Dec),
    F(ulMaxScalableWindowRx, Dec), F(usWindowMultiplier, Dec),
    F(usNCInactivityTimeoutMinutes, Dec), F(usNCRequestedInactivityTimeout, Dec), F(usNCLifeTimeoutMinutes, Dec),
    F(usNCRequestedLifeTimeout, Dec), F(usPeerWindowSizeTx, Dec), F(usPeerWindowSizeRx, Dec),
    F(usHVXFragmentationCount, Dec), F(usPeerDelayedAck, Dec), F(usPeerHeartBeatTime, Dec), F(usPeerMinRetries, Dec),
    F(usMinPeerRetransmitTime, Dec), F(usPeerHeartBeatMultiple, Dec), F(usPeerRetransmitTimeInit, Dec),
    F(usPeerRetransmitMax, Dec), F(usPeerRetransmitTotal, Dec), F(usHvxSyncRetransmitTime, Dec),
    F(usPeerUnreachableTime, Dec), F(ulMaxTotalRetxTimeout, Dec), F(usMinRetransmitCount, Dec),
    F(usNCDelayAckTime, Dec),
    F(SampledRTT, Dec), F(SmoothedRTT, Dec), F(RTTVariance, Dec), F(BaseRetransmitTimeout, Dec),
    F(RetransmitBackoff, Dec), F(RetransmitTimeout, Dec), F(MinRetransmitTimeout, Dec), F(MaxRetransmitTimeout, Dec),
    F(RetransmitSampleTime, Dec), F(RetransmitTimeoutCount, Dec), F(LastRetransmitCount, Dec),
    F(LastFrameCount, Dec), F(SmoothedInterframeDelay, Dec), F(ulRetransmitTime, Dec), F(ulUnreachableTime, Dec),
    F(ulSendCompleteTimeoutMs, Dec), F(ulHeartBeatTime, Dec), F(usHeartBeatMultiple, Dec),
    F(usSettingMTU, Dec), F(usLocalMTU, Dec), F(usCurrentLocalMTU, Dec), F(usPeerMTU, Dec), F(usPathMTU, Dec),
    F(usCurrentMTU, Dec), F(usMaxPeerPacketReceived, Dec),
    F(ulPeerInitialSeqNum, Dec), F(ulPeerSeqNumExpected, Dec), F(ulPeerLastSeqNumRecv, Dec),
    F(ulPeerHighestSeqRecv, Dec), F(ulPeerHighestSeqAccepted, Dec), F(ulPeerLastSeqNumAck, Dec),
    F(ulNextSeqNum, Dec), F(ulLastSeqNum, Dec), F(ulLastSeqNumAckedByPeer, Dec), F(ulFirstOOOSeqNum, Dec),
    QUEUE(sNCSendWorkRequest, 0), QUEUE(sNCReceivedWorkRequest, 1), QUEUE(sNCFramesInBandControl, 2),
    QUEUE(sNCFramesReceived, 3), QUEUE(sNCFramesReceivedOutOfOrder, 4), QUEUE(sNCFragmentFramesReceived, 5),
    QUEUE(sNCFramesOutstanding, 6), QUEUE(sNCReceiveSecurityQueue, 7), QUEUE(sNCSendSecurityQueue, 8),
    F(sPeerPermanentId, Text32), F(sPOPAddress, Socket), F(sPeerAddress, Socket),
    F(ulRcvDataBuffered, Dec), F(ulTxDataBuffered, Dec), F(ulTimeToLive, Dec), F(ulPriority, Dec),
    F(ullEstablishedTimeStamp, Dec64), F(ulActivityTimeStamp, Dec), F(ulPeerAddressUpdates, Dec),
    F(ulTotalAcksReceived, Dec), F(ulTotalDuplicateAcksReceived, Dec), F(ulTotalAcksSent, Dec),
    F(ulTotalWindowProbesReceived, Dec), F(ulTotalWindowProbesSent, Dec), F(ulTotalHeartBeatTx, Dec),
    F(ulTotalHeartBeatRx, Dec), F(ulMaxRemoteDataOutstanding, Dec), F(ulLastPacketTimeStampTx, Dec),
    F(ulLastPacketTimeStampRx, Dec), F(ulLastRoamTimeStamp, Dec), F(ulOutOfOrderTimeStamp, Dec),
    F(ulLastAckRxTimeStamp, Dec), F(ulBytesOutstanding, Dec), F(ulTerminateHow, Dec), F(ulTerminateReason, Dec),
    F(nTerminateStatus, Dec),
    F(ulConfigureFlags, Hex), F(hSecurityContext, Dec), F(ulSecurityFlags, Hex), F(ulSecurityMessageLength, Dec),
    SEC(cbIntegrityCheck), SEC(cbEncBlock), SEC(cbEncPadBlock), SEC(cbEncFooter), SEC(cbEncMac),
    SEC(cbCtrModeEncBlock), SEC(cbCtrModeEncMac), F(dpLevel, Dec), F(dpClass, Dec),
    F(ulNewCompressionSettings, Dec), F(ulCompressionType, Dec), F(usOldCompressionLevel, Dec),
    F(usCompressionSpeed, Dec), F(ulCompressionEnabled, Dec), F(ulCompressionDeferredCnt, Dec),
    F(ulAutoCompressionEnabled, Dec), F(ullAutoCompressionSpeed, Dec64), F(ulRetransmitWorkFlags, Dec),
    F(ullInterfaceSpeed, Dec64), F(qorMaxMessageSize, Dec), F(rtqorMaxMessageSize, Dec), F(ulAutoAck, Dec),
    F(ulEchoExpiryTimeout, Dec), F(ulMTUProbeEnable, Dec), F(ulMTUProbeFrequencyMs, Dec),
    F(ulSettingDefaultDscpEcn, Dec), F(ulPolicyDefaultDscpEcn, Dec),
    F(sSourceAddress, Socket), F(sPermanentIdentifier, Text32), F(sPoolPID, Text32), F(sRedirectPID, Text32),
    F(sRedirectorPID, Text32), F(sRedirectorAddress, Socket),
    F(ulPeerBinaryHvxVersion, Hex), F(ulIncompleteConnectionTimeout, Dec), F(ulLastRetxBaseSequence, Dec),
    F(ulFramestoAdvanceCongestionWindow, Dec), F(ulLastRtqorRecv, Dec), F(peerClockOffsetMs, Signed),
    QUEUE(sRTQORTxWorkRequestQueue, 9), F(ulOutsideThreadLockCount, Dec),
    MIB(ulForwarding, Dec), MIB(ulDefaultTTL, Dec), MIB(ulInReceives, Dec), MIB(ulInHdrErrors, Dec),
    MIB(ulInAddrErrors, Dec), MIB(ulForwDatagrams, Dec), MIB(ulInUnknownProtos, Dec), MIB(ulInDiscards, Dec),
    MIB(ulInRecvDiscards, Dec), MIB(ulInDelivers, Dec), MIB(ulOutRequests, Dec), MIB(ulOutDiscards, Dec),
    MIB(ulOutNoRoutes, Dec), MIB(ulReasmTimeout, Dec), MIB(ulReasmReqds, Dec), MIB(ulReasmOKs, Dec),
    MIB(ulReasmFails, Dec), MIB(ulFragOKs, Dec), MIB(ulFragFails, Dec), MIB(ulFragCreates, Dec),
    MIB(ulRoutingDiscards, Dec), MIB(ullBytesOut, Dec64), MIB(ullBytesIn, Dec64), MIB(ulDuplicateFramesIn, Dec),
    MIB(ullDuplicateBytesIn, Dec64), MIB(ulRetransmitFramesIn, Dec), MIB(ulOutOfOrderFramesIn, Dec),
    MIB(ulDroppedFramesIn, Dec), MIB(ulRetransmitFramesOut, Dec), MIB(ullRetransmitBytesOut, Dec64),
    MIB(ulInSyncFrames, Dec), MIB(ulInEstablishedFrames, Dec), MIB(ulInDataFrames, Dec), MIB(ulInAbortFrames, Dec),
    MIB(ulInMortisFrames, Dec), MIB(ulInPostMortemFrames, Dec), MIB(ulInFragmentFrames, Dec),
    MIB(ulOutSyncFrames, Dec), MIB(ulOutEstablishedFrames, Dec), MIB(ulOutDataFrames, Dec),
    MIB(ulOutAbortFrames, Dec), MIB(ulOutMortisFrames, Dec), MIB(ulOutPostMortemFrames, Dec),
    MIB(ulOutFragmentFrames, Dec), MIB(ulInEchoRequests, Dec), MIB(ulInEchoResponses, Dec),
    MIB(ulOutEchoRequests, Dec), MIB(ulOutEchoResponses, Dec), MIB(ulInBroadCastFrames, Dec),
    MIB(ulOutBroadCastFrames, Dec), MIB(ullOutCompressedBytes, Dec64), MIB(ullOutCompressibleBytes, Dec64),
    MIB(ulOutCompressedFrames, Dec), MIB(ullInDecompressedBytes, Dec64), MIB(ullInDecompressibleBytes, Dec64),
    MIB(ulInCompressedFrames, Dec), MIB(ulBlockedConnections, Dec), MIB(ulSecsConnected, Dec),
    MIB(ulDeferredReleases, Dec), MIB(ulDeferredReleasesComplete, Dec), MIB(ulDisconnectsUp, Dec),
    MIB(ulDisconnectsCB, Dec), MIB(ulCreateConnections, Dec), MIB(ulConnectionsSignalled, Dec),
    MIB(ulConnectionsSignalledCB, Dec), MIB(ulConnectionsSignalledCBStale, Dec), MIB(ulSsiBinds, Dec),
    MIB(ulSsiReleases, Dec), MIB(ulGetPids, Dec), MIB(ulGetPidsCB, Dec), MIB(ullInRTQORBytes, Dec64),
    MIB(ullOutRTQORBytes, Dec64), MIB(ulInRTQORPackets, Dec), MIB(ulOutRTQORPackets, Dec),
    MIB(sendCompleteTimeoutsRecover, Dec), MIB(sendCompleteTimeouts, Dec), MIB(rtqorDiscardFrames, Dec),
    MIB(rtqorSecurityRejects, Dec), MIB(rtqorSecurityNoKeys, Dec), MIB(rtqorHeaderErrors, Dec),
    MIB(rtqorExtHeaderErrors, Dec), MIB(rtqorUnassociatedFrames, Dec),
};
#undef F
#undef SEC
#undef MIB
#undef QUEUE

uint64_t loadWidth(const uint8_t* p, uint8_t width) {
  switch (width) {
    case 2: return loadAt<uint16_t>(p);
    case 4: return loadAt<uint32_t>(p);
    default: return loadAt<uint64_t>(p);
  }
}

void printQorField(DumpTextWriter w, void* c, const QorField& f, const uint8_t* block) {
  const uint8_t* p = block + f.offset;
  switch (f.format) {
    case QorFormat::Text32: {
      if (p[0] == 0) return;
      dumpPrintf(w, c, "Qor->%s: ", f.name);
      dumpWriteText(w, c, fixedText(p, 32).c_str());
      dumpWriteText(w, c, "\r\n");
      return;
    }
    case QorFormat::Socket: {
      const SilSockAddress a = loadAt<SilSockAddress>(p);
      dumpPrintf(w, c, "Qor->%s: ", f.name);
      dumpSocketAddress(w, c, &a);
      dumpWriteText(w, c, "\r\n");
      return;
    }
    default: break;
  }
  const uint64_t v = loadWidth(p, f.width);
  if (v == 0) return;
  switch (f.format) {
    case QorFormat::Hex: dumpPrintf(w, c, "Qor->%s: 0x%x\r\n", f.name, static_cast<unsigned>(v)); break;
    case QorFormat::Signed:
      dumpPrintf(w, c, "Qor->%s: %ld\r\n", f.name, static_cast<long>(static_cast<int32_t>(static_cast<uint32_t>(v))));
      break;
    case QorFormat::Dec64: dumpPrintf(w, c, "Qor->%s: %llu\r\n", f.name, static_cast<unsigned long long>(v)); break;
    default: dumpPrintf(w, c, "Qor->%s: %lu\r\n", f.name, static_cast<unsigned long>(v)); break;
  }
}

// `block` is the statistics block of `length` bytes (at least the fixed part).
void printConnection(DumpTextWriter w, void* c, const uint8_t* block, size_t length) {
  for (const QorField& f : kQorFields) printQorField(w, c, f, block);
  const HvxSnapshotFixed* fixed = reinterpret_cast<const HvxSnapshotFixed*>(block);
  const uint32_t listLength = loadAt<uint32_t>(reinterpret_cast<const uint8_t*>(&fixed->addressListLength));
  const uint32_t listOffset = loadAt<uint32_t>(reinterpret_cast<const uint8_t*>(&fixed->addressListOffset));
  if (listLength >= sizeof(SilSockAddress) && listOffset <= length && listLength <= length - listOffset) {
    dumpWriteText(w, c, "Qor->addressList: ");
    for (uint32_t i = 0; i < listLength / sizeof(SilSockAddress); ++i) {
      if (i != 0) dumpWriteText(w, c, ";");
      const SilSockAddress a = loadAt<SilSockAddress>(block + listOffset + i * sizeof(SilSockAddress));
      dumpSocketAddress(w, c, &a);
    }
    dumpWriteText(w, c, "\r\n");
  }
  const uint32_t failoverLength = loadAt<uint32_t>(reinterpret_cast<const uint8_t*>(&fixed->descriptionLength));
  const uint32_t failoverOffset = loadAt<uint32_t>(reinterpret_cast<const uint8_t*>(&fixed->descriptionOffset));
  if (failoverLength >= sizeof(DumpFailoverRecord) && failoverOffset <= length &&
      failoverLength <= length - failoverOffset) {
    dumpFailoverList(w, c, reinterpret_cast<const DumpFailoverRecord*>(block + failoverOffset),
                     static_cast<int32_t>(failoverLength / sizeof(DumpFailoverRecord)));
  }
}

// --- the small records --------------------------------------------------------------------

void printProcess(DumpTextWriter w, void* c, const uint8_t* r) {
  printU32(w, c, "proc->processId: %u\r\n", loadAt<uint32_t>(r + 8));
  dumpWriteText(w, c, "proc->imageId: ");
  dumpHexId16(w, c, r + 12);
  dumpWriteText(w, c, "\r\n");
}

void printWideField(DumpTextWriter w, void* c, const char* label, const char16_t* text, size_t capacity) {
  dumpWriteText(w, c, label);
  dumpUtf16Text(w, c, text, dumpUtf16Length(text, capacity));
  dumpWriteText(w, c, "\r\n");
}

void printApplication(DumpTextWriter w, void* c, const uint8_t* r) {
  const uint32_t processCount = loadAt<uint32_t>(r + 8);
  const uint32_t id = loadAt<uint32_t>(r + 12);
  auto* image = new AppProcessImage;
  std::memcpy(image, r + 16, sizeof *image);
  printU32(w, c, "app->fingerprintId: %u\r\n", id);
  dumpWriteText(w, c, "app->imageId: ");
  dumpHexId16(w, c, image->key);
  dumpWriteText(w, c, "\r\n");
  printU32(w, c, "app->activeProcessCount: %u\r\n", processCount);
  printWideField(w, c, "app->fingerprint.processName: ", image->identifier, std::size(image->identifier));
  printWideField(w, c, "app->fingerprint.friendlyName: ", image->name, std::size(image->name));
  printWideField(w, c, "app->fingerprint.processPath: ", image->path, std::size(image->path));
  printWideField(w, c, "app->fingerprint.versionString: ", image->version, std::size(image->version));
  printU32(w, c, "app->fingerprint.appVersionHigh: %u\r\n", static_cast<uint32_t>(image->versionHigh));
  printU32(w, c, "app->fingerprint.appVersionLow: %u\r\n", static_cast<uint32_t>(image->versionLow));
  printU32(w, c, "app->fingerprint.platform: %u\r\n", static_cast<uint32_t>(image->kind));
  printWideField(w, c, "app->fingerprint.publisher: ", image->extra, std::size(image->extra));
  delete image;
}

void printIdentifier(DumpTextWriter w, void* c, const uint8_t* record) {
  const PidSnapshotRecord r = loadAt<PidSnapshotRecord>(record);
  printU32(w, c, "pid->HvxHandle: %u\r\n", r.hvxHandle);
  printU32(w, c, "pid->RpcDevice: %u\r\n", r.rpcDevice);
  dumpPrintf(w, c, "pid->State %s\r\n", pidProviderStateName(r.state));
  if (silFamily(r.gwsAddress) != 0) {
    dumpWriteText(w, c, "pid->GwsAddress: ");
    dumpSocketAddress(w, c, &r.gwsAddress);
    dumpWriteText(w, c, "\r\n");
  }
}

void printAlertChannel(DumpTextWriter w, void* c, const uint8_t* record) {
  const AlertChannelRecord r = loadAt<AlertChannelRecord>(record);
  printU32(w, c, "alert->id: %u\r\n", r.id);
  dumpWriteText(w, c, "alert->Open.Tag: ");
  dumpHexBytes(w, c, r.tag, sizeof r.tag);
  dumpWriteText(w, c, "\r\n");
  printU32(w, c, "alert->Control: %u\r\n", r.control);
  printU32(w, c, "alert->Open.Winstation: %u\r\n", r.winstation);
  printU32(w, c, "alert->Open.SupportedMessages: %u\r\n", r.supportedMessages);
  printU32(w, c, "alert->QueueFull: %u\r\n", r.queueFull);
}

void printEntity(DumpTextWriter w, void* c, const uint8_t* r, size_t size) {
  printU32(w, c, "entity->RpcDevice: %u\r\n", loadAt<uint32_t>(r + 8));
  printU32(w, c, "entity->entityID: %u\r\n", loadAt<uint32_t>(r + 12));
  dumpWriteText(w, c, "entity->authIdentity: ");
  dumpWriteText(w, c, fixedText(r + sizeof(SnapshotUserRecordHead), size - sizeof(SnapshotUserRecordHead)).c_str());
  dumpWriteText(w, c, "\r\n");
}

// The smallest size of a record of the type that has a printer.
size_t layoutSize(uint32_t type) {
  switch (type) {
    case kObjectRecordClient: return sizeof(SnapshotSessionRecord);
    case kObjectRecordDevice: return sizeof(SnapshotDeviceRecord);
    case kObjectRecordProcess: return krv::policy::kAppSnapshotProcessSize;
    case kObjectRecordApplication: return krv::policy::kAppSnapshotImageSize;
    case kObjectRecordConnection: return 8 + sizeof(HvxSnapshotFixed);
    case kObjectRecordIdentifier: return sizeof(PidSnapshotRecord);
    case kObjectRecordAlertChannel: return sizeof(AlertChannelRecord);
    case kObjectRecordEntity: return sizeof(SnapshotUserRecordHead);
    default: return 8;
  }
}

void printRecord(DumpTextWriter w, void* c, uint32_t type, const uint8_t* r, size_t size) {
  switch (type) {
    case kObjectRecordClient: printClient(w, c, r); break;
    case kObjectRecordDevice: printDevice(w, c, r); break;
    case kObjectRecordProcess: printProcess(w, c, r); break;
    case kObjectRecordApplication: printApplication(w, c, r); break;
    case kObjectRecordConnection: printConnection(w, c, r + 8, size - 8); break;
    case kObjectRecordDeviceInformation: dumpDeviceCapabilities(w, c, r + 8, size - 8); break;
    case kObjectRecordIdentifier: printIdentifier(w, c, r); break;
    case kObjectRecordAlertChannel: printAlertChannel(w, c, r); break;
    case kObjectRecordEntity: printEntity(w, c, r, size); break;
    default: break;
  }
}

}  // namespace

int dumpObjectRecords(DumpTextWriter w, void* c, uint8_t* buffer, size_t length) {
  if (buffer == nullptr) return 0;
  size_t offset = 0;
  while (offset + 8 <= length) {
    uint8_t* record = buffer + offset;
    const uint32_t type = loadAt<uint32_t>(record);
    const uint32_t size = loadAt<uint32_t>(record + 4);
    if (type == kObjectRecordEnd) break;
    // A record must hold its header, lie inside the buffer and cover its layout.
    if (size < 8 || size > length - offset || size < layoutSize(type)) break;
    if (type == 3 || type == 4 || type == 12) {
      offset += size;
      continue;
    }
    if (type > 12) {
      dumpPrintf(w, c, "Unknown object type %d\r\n", static_cast<int>(type));
    } else {
      printRecord(w, c, type, record, size);
    }
    dumpWriteText(w, c, "\r\n");
    std::memset(record, 0, sizeof(uint32_t));
    offset += size;
  }
  return 0;
}

int dumpObjectTableFrom(const ObjectSnapshotFunction& snapshot, DumpTextWriter w, void* c) {
  uint32_t capacity = kFirstSnapshotBuffer;
  auto* buffer = static_cast<uint8_t*>(heapAlloc(utilityHeap(), capacity, 0));
  if (buffer == nullptr) return 0;
  uint32_t needed = snapshot(buffer, capacity);
  for (int retry = 0; needed > capacity && retry < kSnapshotRetries; ++retry) {
    heapFree(buffer);
    capacity = needed + kSnapshotSlack;
    buffer = static_cast<uint8_t*>(heapAlloc(utilityHeap(), capacity, 0));
    if (buffer == nullptr) return 0;
    needed = snapshot(buffer, capacity);
  }
  dumpObjectRecords(w, c, buffer, std::min(needed, capacity));
  heapFree(buffer);
  return 1;
}

int dumpObjectTable(DumpTextWriter w, void* c) {
  return dumpObjectTableFrom([](uint8_t* b, uint32_t n) { return sessionSnapshot(b, n, kSnapshotFull); }, w, c);
}
