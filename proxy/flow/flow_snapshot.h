// The 856-byte record of one flow that the flow table's enumeration writes
// (FlowTable::enumerateFlows) and the diagnostics dump prints as the lines of
// flowTable.txt. The flow entry fills the header; the proxy part is filled
// by the flow's contexts (the TCP endpoint, the RPC and local TCP contexts)
// or, for the datagram policy of an RPC-carried flow, by the policy engine.
// Plain data with fixed sizes; texts are NUL-terminated.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/ip/address.h"

namespace vpn::proxy {

// The TCP endpoint's part and the carrying proxy's part of a TCP flow.
struct FlowSnapshotTcp {
  uint8_t s_isValid;
  uint8_t s_isPassive;
  uint8_t s_receiveSocketEventEnabled;
  uint8_t s_isSendFinPending;
  char s_tcpState[32];
  char s_socketState[32];
  uint32_t s_mss;
  uint32_t s_snd_una, s_snd_nxt, s_snd_wnd, s_snd_up, s_snd_iss, s_snd_wl1, s_snd_wl2, s_snd_last_ack,
      s_snd_last_wnd;
  uint64_t s_snd_data_segments, s_snd_rtx_segments, s_snd_ctrl_segments, s_snd_data_bytes;
  uint32_t s_rcv_wnd_max, s_rcv_wnd, s_rcv_nxt, s_rcv_up, s_rcv_irs, s_rcv_wnd_update_next;
  uint64_t s_rcv_data_segments, s_rcv_ctrl_segments, s_rcv_error_segments, s_rcv_data_bytes;
  union {
    struct {
      SilSockAddress s_localAddress;
      char s_sendState[32];
      char s_recvState[32];
    } s_local;
    struct {
      uint32_t s_state;
      uint32_t s_krsLocal;
      uint32_t s_acceptId;
      uint32_t s_lastFailedSendWindowsReservation;
      uint64_t s_pendingSendQueueBytes;
      uint32_t s_nextSendSeqNumber;
      uint32_t s_nextRecvAckNumber;
      uint32_t s_nextSendAckNumber;
      uint32_t s_nextRecvPendingSeqNumber;
      uint32_t s_nextRecvCompleteSeqNumber;
      uint32_t reserved;
      uint64_t s_startTime;
      uint64_t s_startSystemUpTime;
      uint64_t s_sendSegments;
      uint64_t s_sendBytes;
      uint64_t s_receiveSegments;
      uint64_t s_receiveBytes;
    } s_rpc;
  };
};

// The service parameters of a datagram policy.
struct FlowSnapshotServiceParameters {
  uint64_t addressObject;
  uint64_t expiryTime;
  uint32_t dscpEcn;
  uint32_t fecDynamicEncodingRate;
  uint32_t fecMaxK;
  uint32_t fecMaxN;
  uint32_t fecParityCoalesceTimeOut;
  uint32_t fecReceiveTimeOut;
  uint32_t fecToken;
  uint32_t qosPriority;
  uint8_t fecEnableRTQOR;
  uint8_t fecEncoderBandwidthOptimization;
  uint8_t isDefault;
  uint8_t TcpForceFlush;
  uint8_t UdpForceFlush;
  uint8_t reserved[3];
};

// The datagram part of a UDP, ICMP or other flow.
struct FlowSnapshotDatagram {
  uint8_t s_isValid;
  union {
    struct {
      SilSockAddress s_localAddress;
    } s_local;
    struct {
      uint32_t s_datagramPolicyId;
      uint32_t s_policyType;
      uint8_t s_isAcked;
      uint8_t s_isMicrosoftDns;
      SilSockAddress s_localAddr;
      SilSockAddress s_remoteAddr;
      SilSockAddress s_firstRemoteDnsAddr;
      char s_firstRemoteDnsName[256];
      FlowSnapshotServiceParameters s_serviceParameters;
    } s_rpc;
  };
};

constexpr size_t kFlowSnapshotProxyPartSize = 424;

struct FlowSnapshot {
  uint32_t s_flowId;
  uint32_t s_spewId;
  uint64_t s_pid;
  uint64_t s_startTick;
  uint64_t s_lastUsedTick;
  uint8_t protocol;            // the dump prints the TCP part only for 6
  char s_protocol[32];
  SilSockAddress s_localAddress;
  SilSockAddress s_remoteAddress;
  char s_remoteHostName[256];
  uint64_t s_bytesSent;
  uint64_t s_bytesReceived;
  uint8_t s_isPassive;
  uint8_t s_isTls;
  uint32_t s_policyResult;
  uint32_t s_proxyType;
  uint64_t s_osContext;
  uint8_t datagramPartFilled;  // 1 when s_datagram was filled last
  union {
    FlowSnapshotTcp s_tcp;
    FlowSnapshotDatagram s_datagram;
    uint8_t raw[kFlowSnapshotProxyPartSize];
  };
};

static_assert(sizeof(FlowSnapshotTcp) <= kFlowSnapshotProxyPartSize);
static_assert(sizeof(FlowSnapshotDatagram) <= kFlowSnapshotProxyPartSize);
static_assert(offsetof(FlowSnapshot, s_tcp) == 856 - kFlowSnapshotProxyPartSize);
static_assert(sizeof(FlowSnapshot) == 856);

}  // namespace vpn::proxy
