// The flow-control record of one RPC TCP flow: the send window towards the
// server, the order and acknowledgement checks of server data, the
// acknowledgement threshold of consumed data and the flow on/off state.
//
// Offsets and counts are 32-bit and wrap modulo 2^32; every difference is
// taken in that arithmetic, so a stream longer than 4 GiB needs no special
// case. One lock guards the record: the TCP endpoint's thread (reservations,
// consumed bytes) and the flow's work pass (sends, receives, resume checks)
// both update it, and it is held only for the arithmetic.
#pragma once

#include <cstdint>

#include "core/platform_core.h"
#include "core/status.h"

namespace vpn::proxy {

// Server data received and not yet consumed by the application, at most:
// 2 MiB, or the flow's window when that is larger. The server may keep its
// whole window unacknowledged, and on a long path the window scales with the
// tunnel's (32 MiB for 256 KiB scaled by 128): a fixed 2 MiB reset the flows
// of a server that kept to its window.
constexpr uint32_t kRpcTcpReceiveBacklogLimit = 2u * 1024 * 1024;
inline uint32_t rpcTcpReceiveBacklogLimit(uint32_t window) {
  return window > kRpcTcpReceiveBacklogLimit ? window : kRpcTcpReceiveBacklogLimit;
}

struct RpcTcpFlowControlValues {
  bool sendBlocked = false;
  bool flowOff = false;
  uint32_t flowOffCount = 0;
  uint32_t s_lastFailedSendWindowsReservation = 0;
  uint32_t s_pendingSendQueueBytes = 0;
  uint32_t s_nextSendSeqNumber = 0;
  uint32_t s_nextRecvAckNumber = 0;
  uint32_t s_nextSendAckNumber = 0;
  uint32_t s_nextRecvPendingSeqNumber = 0;
  uint32_t s_nextRecvCompleteSeqNumber = 0;
  uint32_t largestReceiveBacklog = 0;
};

// Room in a window of `window` bytes: window - in flight, 0 when in flight
// (sent + reserved - acknowledged) is above it.
uint32_t rpcTcpSendRoom(const RpcTcpFlowControlValues& values, uint32_t window);

// What a data or acknowledgement message carries.
struct RpcTcpSendOffsets {
  uint32_t sendOffset;
  uint32_t acknowledgement;
};

class RpcTcpFlowControl {
 public:
  RpcTcpFlowControl();
  RpcTcpFlowControl(const RpcTcpFlowControl&) = delete;
  RpcTcpFlowControl& operator=(const RpcTcpFlowControl&) = delete;

  // Takes over the session's flow-on word (0: off). True when the flow's
  // on/off state changed; a change from on to off counts one flow-off.
  bool updateFlowState(uint32_t flowOnWord);

  // Reserves n bytes of the window for a segment of the application. Send
  // blocked: refused, nothing recorded. Flow off or not enough room: n is
  // recorded as the refused reservation. Accepted: n joins the pending bytes.
  bool reserveSend(uint32_t n, uint32_t window);
  // Gives reserved bytes back (sent as messages, dropped, or the work item
  // could not be made); never below 0.
  void releasePending(uint32_t n);

  // For a data message of n bytes (n = 0: an acknowledgement): the send
  // offset before advancing it by n and the consumed count, which becomes the
  // last acknowledged value.
  RpcTcpSendOffsets takeSendOffsets(uint32_t n);
  // takeSendOffsets(n) and releasePending(released) in one step: the last
  // message of a segment moves its bytes from reserved to sent at once.
  RpcTcpSendOffsets takeSendOffsetsAndRelease(uint32_t n, uint32_t released);
  // Consumed bytes not yet acknowledged to the server reach `threshold`.
  bool ackDue(uint32_t threshold) const;

  // Checks a server data message of n bytes at `offset` carrying `ack`:
  // 0 when it is the next expected byte and the acknowledgement lies between
  // the last one and what was sent; else 0x80000006. A message that would
  // bring the bytes received and not consumed above 2 MiB (a server that
  // ignores the window; the bound is `backlogLimit`) gets 0x80000001 and
  // changes nothing. An in-order
  // message advances the expected offset (and the largest backlog), a valid
  // acknowledgement becomes the acknowledged offset.
  Status acceptReceive(uint32_t offset, uint32_t n, uint32_t ack,
                       uint32_t backlogLimit = kRpcTcpReceiveBacklogLimit);

  // The application consumed k bytes of server data. True when the
  // unacknowledged amount crosses `threshold` with this call (below before,
  // at or above after): an acknowledgement has become due.
  bool consume(uint32_t k, uint32_t threshold);

  // End of a work pass: when the flow is neither blocked nor off and a
  // refused reservation fits the room, clears it and returns true (the
  // caller then lets the endpoint offer its held data again).
  bool resumeCheck(uint32_t window);
  // ackDue(threshold) and resumeCheck(window) together, as a work pass ends
  // (passEndLocked below).
  struct PassEnd {
    bool ackDue = false;
    bool resume = false;
  };

  void setSendBlocked(bool blocked);

  RpcTcpFlowControlValues snapshot() const;

  // The record's lock, which its owner may also use for its own few words
  // (so that an offered segment is reserved and queued under one lock, and a
  // pass ends under one), and the calls made with it held.
  RtLock& lock() const { return lock_; }
  bool updateFlowStateLocked(uint32_t flowOnWord);
  bool reserveSendLocked(uint32_t n, uint32_t window);
  PassEnd passEndLocked(uint32_t window, uint32_t threshold);

 private:
  void releasePendingLocked(uint32_t n);
  RpcTcpSendOffsets takeSendOffsetsLocked(uint32_t n);
  bool resumeCheckLocked(uint32_t window);
  bool ackDueLocked(uint32_t threshold) const;

  mutable RtLock lock_;
  RpcTcpFlowControlValues v_;
};

}  // namespace vpn::proxy
