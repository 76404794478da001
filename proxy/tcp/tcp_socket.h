// The user-space TCP endpoint's interface to its owner.
//
// A TcpSocket is one TCP connection that the endpoint terminates: an
// application's connection on the device that the endpoint accepted
// (Passive), or one the endpoint opened towards the device for its owner
// (Active). Its owner, a TcpSocketEvents object (an RPC TCP flow or the local
// proxy's TCP flow context), moves the bytes on: it takes received segments
// with socketReceiveEvent and hands the endpoint send buffers to send.
//
// Every TcpSocket operation only queues work on the flow's own work queue and
// reports its outcome later through TcpSocketEvents, so an owner sees the
// events of one flow one at a time and in order, and may call back into the
// socket from inside an event. The shared pointer passed to an operation is
// the one the queued work keeps: the flow lives at least until its work ran.
#pragma once

#include <cstdint>
#include <memory>

#include "core/status.h"
#include "base/ip/address.h"

struct PacketInfo;

namespace vpn::proxy {

class TcpRecvBufferImpl;
class TcpSendBuffer;
class TcpSocket;
class FlowEntry;
struct FlowKey;

// Owner to endpoint (the accept's parameters or the connect's): the MSS the
// endpoint announces, the headroom each receive buffer reserves in front of
// the TCP header, and a value the endpoint only traces. Endpoint to owner:
// the MSS the owner chunks its sends by, the flow's IP + TCP header size (40
// IPv4, 60 IPv6, else 0) and 0.
struct VPN_FLOW_PARAMS {
  uint32_t mss;
  uint32_t headerSize;
  uint32_t value3;
};
static_assert(sizeof(VPN_FLOW_PARAMS) == 12);

struct AcceptCompleteData {
  VPN_FLOW_PARAMS params;
  Status status;
};
static_assert(sizeof(AcceptCompleteData) == 16);

// Implemented by the owner of a flow. Called from the flow's work items,
// never with a lock of the endpoint held.
class TcpSocketEvents {
 public:
  virtual ~TcpSocketEvents() = default;
  // An Active flow's connect completed (0) or failed.
  virtual void socketConnectCompleteEvent(const VPN_FLOW_PARAMS* params, Status status) = 0;
  // One in-order segment with payload: 0 = taken (the owner frees it later
  // with delete); 0x80000020 = cannot take it now (the endpoint keeps it and
  // delivers nothing more until enableReceiveEvents); else a failure.
  virtual Status socketReceiveEvent(TcpRecvBufferImpl* buffer) = 0;
  // Payload bytes the peer acknowledged (their buffers are freed).
  virtual void socketSendCompleteEvent(uint32_t bytes) = 0;
  // The connection failed; the owner is expected to close the socket.
  virtual void socketErrorEvent(Status status) = 0;
  // The owner's close has been processed.
  virtual void socketCloseCompleteEvent() = 0;
  // The peer sent FIN (false) or RST (true); 0 = the notice was accepted.
  virtual Status socketDisconnectEvent(bool abortive) = 0;
  // The owner's disconnect completed (or ended with an error, RST or close).
  virtual void socketDisconnectCompleteEvent(Status status) = 0;
};

// Copies up to `length` bytes to `destination`; returns the bytes written.
using TcpSendCopyFunction = uint32_t (*)(void* context, uint8_t* destination, uint32_t length);

class TcpSocket {
 public:
  virtual ~TcpSocket() = default;
  TcpSocket() = default;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Each of these queues its work and returns 0; 0x80000009 for an empty
  // pointer (send: the work is dropped unrun), 0x80000001 when the work item
  // cannot be made.
  virtual Status acceptComplete(const std::shared_ptr<TcpSocket>& self, const AcceptCompleteData& data) = 0;
  virtual Status connect(const std::shared_ptr<TcpSocket>& self, const VPN_FLOW_PARAMS& params) = 0;
  // The buffer belongs to the flow from the call on. With throughWorker the
  // work always runs on the "toss-device" worker; otherwise it may run at
  // once on the calling thread.
  virtual Status send(const std::shared_ptr<TcpSocket>& self, TcpSendBuffer* buffer, bool throughWorker) = 0;
  virtual Status disconnect(const std::shared_ptr<TcpSocket>& self, bool abortive) = 0;
  virtual Status close(const std::shared_ptr<TcpSocket>& self) = 0;
  // Queued at the front: resumes delivery after a 0x80000020.
  virtual Status enableReceiveEvents(const std::shared_ptr<TcpSocket>& self) = 0;
  virtual uint32_t getFlowId() const = 0;
  // A send buffer holding a copy of `length` bytes (none for a null source)
  // with room for the flow's headers in front. 0x80000006 for an empty
  // pointer; 0x80000001 when the payload does not fit the largest buffer
  // class or memory is short. Any thread.
  virtual Status allocateSendBuffer(const std::shared_ptr<TcpSocket>& self, const void* source, uint32_t length,
                                    TcpSendBuffer** out) = 0;
  // The same with the bytes written by `copy` (called once, not for length
  // 0); the buffer's length is what it returned.
  virtual Status allocateSendBuffer(const std::shared_ptr<TcpSocket>& self, uint32_t length,
                                    TcpSendCopyFunction copy, void* context, TcpSendBuffer** out) = 0;
};

// What a TCP proxy's registration gives the flows it creates: the write to
// the device and the accept offered to the registered proxy. Implemented by
// the proxy bridge's registration record.
class TcpProxyVpnEvents {
 public:
  virtual ~TcpProxyVpnEvents() = default;
  // The packet goes to the tunnel interface; the callee copies what it needs.
  virtual Status writePacket(const PacketInfo& packet) = 0;
  // A new Passive flow: 0 with *owner set accepts it.
  virtual Status socketAcceptEvent(const std::shared_ptr<TcpSocket>& socket, const SilSockAddress& deviceAddress,
                                   const SilSockAddress& remoteAddress, const VPN_FLOW_PARAMS& params,
                                   TcpSocketEvents** owner) = 0;
};

// What a flow asks of the TCP proxy that created it when it is released.
class TcpProxyFlowContext {
 public:
  virtual ~TcpProxyFlowContext() = default;
  // Removes the flow's entry from the flow table: 0; 0x80000009 when no
  // entry has the key; 0x80000018 when one is still found afterwards.
  virtual Status flowClosed(const FlowKey& key) = 0;
};

// The TCP proxy as the proxy bridge sees it.
class TcpProxyVpnContext {
 public:
  virtual ~TcpProxyVpnContext() = default;
  // A TCP segment of a flow of this proxy's type; the caller keeps its packet.
  virtual Status processPacket(const std::shared_ptr<FlowEntry>& flow, const PacketInfo& packet) = 0;
  // Opens an Active flow towards the device for `owner`.
  virtual Status connect(std::shared_ptr<TcpSocket>* socket, const SilSockAddress& deviceAddress,
                         const SilSockAddress& remoteAddress, TcpSocketEvents* owner) = 0;
  virtual Status flowClosed(const FlowKey& key) = 0;
};

}  // namespace vpn::proxy
