#include "proxy/rpc_tcp/rpc_tcp_flow_control.h"

namespace vpn::proxy {

uint32_t rpcTcpSendRoom(const RpcTcpFlowControlValues& values, uint32_t window) {
  uint32_t inFlight =
      values.s_nextSendSeqNumber + values.s_pendingSendQueueBytes - values.s_nextRecvAckNumber;
  return inFlight > window ? 0 : window - inFlight;
}

RpcTcpFlowControl::RpcTcpFlowControl() { palLockInit(&lock_); }

bool RpcTcpFlowControl::updateFlowState(uint32_t flowOnWord) {
  RtLockGuard guard(lock_);
  return updateFlowStateLocked(flowOnWord);
}

bool RpcTcpFlowControl::updateFlowStateLocked(uint32_t flowOnWord) {
  bool off = flowOnWord == 0;
  if (off == v_.flowOff) {
    return false;
  }
  v_.flowOff = off;
  if (off) {
    ++v_.flowOffCount;
  }
  return true;
}

bool RpcTcpFlowControl::reserveSend(uint32_t n, uint32_t window) {
  RtLockGuard guard(lock_);
  return reserveSendLocked(n, window);
}

bool RpcTcpFlowControl::reserveSendLocked(uint32_t n, uint32_t window) {
  if (v_.sendBlocked) {
    return false;
  }
  if (v_.flowOff || n > rpcTcpSendRoom(v_, window)) {
    v_.s_lastFailedSendWindowsReservation = n;
    return false;
  }
  v_.s_pendingSendQueueBytes += n;
  return true;
}

void RpcTcpFlowControl::releasePending(uint32_t n) {
  RtLockGuard guard(lock_);
  releasePendingLocked(n);
}

void RpcTcpFlowControl::releasePendingLocked(uint32_t n) {
  v_.s_pendingSendQueueBytes = n > v_.s_pendingSendQueueBytes ? 0 : v_.s_pendingSendQueueBytes - n;
}

RpcTcpSendOffsets RpcTcpFlowControl::takeSendOffsets(uint32_t n) {
  RtLockGuard guard(lock_);
  return takeSendOffsetsLocked(n);
}

RpcTcpSendOffsets RpcTcpFlowControl::takeSendOffsetsAndRelease(uint32_t n, uint32_t released) {
  RtLockGuard guard(lock_);
  releasePendingLocked(released);
  return takeSendOffsetsLocked(n);
}

RpcTcpSendOffsets RpcTcpFlowControl::takeSendOffsetsLocked(uint32_t n) {
  RpcTcpSendOffsets out{v_.s_nextSendSeqNumber, v_.s_nextRecvCompleteSeqNumber};
  v_.s_nextSendSeqNumber += n;
  v_.s_nextSendAckNumber = v_.s_nextRecvCompleteSeqNumber;
  return out;
}

bool RpcTcpFlowControl::ackDue(uint32_t threshold) const {
  RtLockGuard guard(lock_);
  return ackDueLocked(threshold);
}

bool RpcTcpFlowControl::ackDueLocked(uint32_t threshold) const {
  return v_.s_nextRecvCompleteSeqNumber - v_.s_nextSendAckNumber >= threshold;
}

Status RpcTcpFlowControl::acceptReceive(uint32_t offset, uint32_t n, uint32_t ack, uint32_t backlogLimit) {
  RtLockGuard guard(lock_);
  if (offset != v_.s_nextRecvPendingSeqNumber) {
    return static_cast<Status>(0x80000006u);
  }
  // Offsets are 32-bit sequence numbers: a consumed offset at or ahead of
  // the received one means nothing waits (the difference would wrap).
  uint32_t waiting = offset - v_.s_nextRecvCompleteSeqNumber;
  if (static_cast<int32_t>(waiting) < 0) {
    waiting = 0;
  }
  if (uint64_t{waiting} + n > backlogLimit) {
    return kStatusNoMemory;
  }
  v_.s_nextRecvPendingSeqNumber = offset + n;
  uint32_t backlog = v_.s_nextRecvPendingSeqNumber - v_.s_nextRecvCompleteSeqNumber;
  if (backlog > v_.largestReceiveBacklog) {
    v_.largestReceiveBacklog = backlog;
  }
  if (ack - v_.s_nextRecvAckNumber > v_.s_nextSendSeqNumber - v_.s_nextRecvAckNumber) {
    return static_cast<Status>(0x80000006u);
  }
  v_.s_nextRecvAckNumber = ack;
  return 0;
}

bool RpcTcpFlowControl::consume(uint32_t k, uint32_t threshold) {
  RtLockGuard guard(lock_);
  uint32_t before = v_.s_nextRecvCompleteSeqNumber - v_.s_nextSendAckNumber;
  v_.s_nextRecvCompleteSeqNumber += k;
  uint32_t after = v_.s_nextRecvCompleteSeqNumber - v_.s_nextSendAckNumber;
  return before < threshold && after >= threshold;
}

bool RpcTcpFlowControl::resumeCheck(uint32_t window) {
  RtLockGuard guard(lock_);
  return resumeCheckLocked(window);
}

bool RpcTcpFlowControl::resumeCheckLocked(uint32_t window) {
  uint32_t refused = v_.s_lastFailedSendWindowsReservation;
  if (v_.sendBlocked || v_.flowOff || refused == 0 || refused > rpcTcpSendRoom(v_, window)) {
    return false;
  }
  v_.s_lastFailedSendWindowsReservation = 0;
  return true;
}

RpcTcpFlowControl::PassEnd RpcTcpFlowControl::passEndLocked(uint32_t window, uint32_t threshold) {
  PassEnd out;
  out.ackDue = ackDueLocked(threshold);
  out.resume = resumeCheckLocked(window);
  return out;
}

void RpcTcpFlowControl::setSendBlocked(bool blocked) {
  RtLockGuard guard(lock_);
  v_.sendBlocked = blocked;
}

RpcTcpFlowControlValues RpcTcpFlowControl::snapshot() const {
  RtLockGuard guard(lock_);
  return v_;
}

}  // namespace vpn::proxy
