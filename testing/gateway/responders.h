// The exchanges a test gateway plays above its transport. The transport
// (gateway_transport.h) keeps each client's connection: it checks, orders and
// acknowledges frames and resends its own; what the frames carry goes to the
// responders installed for it, one interface per exchange. A responder runs
// on the gateway's loop thread and answers through the session it is given.
// Where none is installed the exchange is simply not played.
//
// Each exchange's issue adds its responder: the binding (authentication),
// RPC messages (session), control items (server list, settings pushes),
// real-time frames (RTQOR, forward error correction) and the origination of
// tunnelled flows into the corp namespace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/status.h"

struct HvxControlItem;

namespace krv::gateway {

// One client's connection as a responder sees it.
class GatewaySession {
 public:
  virtual ~GatewaySession() = default;
  // The client's connection id (its frames' source id), as stored.
  virtual uint32_t clientId() const = 0;
  // The client's permanent identifier from its Sync (32 bytes).
  virtual const uint8_t* clientIdentity() const = 0;
  // Queues a payload for one sequenced Data frame to the client; it leaves as
  // the client's window allows and is resent until acknowledged. A payload
  // that begins with a control-data block sets `controlBlock`.
  // kStatusInvalidArg for an empty payload or one that no frame can carry;
  // kStatusHvxConnectionEnding once the connection is closing.
  virtual Status sendData(const uint8_t* payload, size_t length, bool controlBlock = false) = 0;

  // --- real-time frames (forward error correction) ---
  // Sends one whole real-time (RTQOR) frame to the client, unsequenced and
  // never resent. A transport that does not carry real-time frames refuses
  // with 0x80000000.
  virtual Status sendRealtime(const uint8_t* frame, size_t length) {
    (void)frame, (void)length;
    return kStatusFail;
  }
  // The gateway's own connection id on this session (the destination of the
  // client's frames), over which the integrity of the gateway's real-time
  // frames is computed; 0 when the transport does not say.
  virtual uint32_t gatewayId() const { return 0; }
  // The largest payload one Data frame carries to the client whole, not cut
  // into fragments (the client's MTU less the frame header and what the
  // binding adds); 0 when the transport does not say.
  virtual size_t largestPayload() { return 0; }

  // --- the binding's own messages (authentication) ---
  // Queues one sequenced Data frame whose binding-message block is `header`
  // (the security header as the client's binding reads it) and which carries
  // no payload; it is resent until acknowledged like any Data frame.
  // kStatusInvalidArg for an empty header or one no frame can carry; a
  // transport that does not carry binding messages refuses with 0x80000000.
  virtual Status sendBindingMessage(const uint8_t* header, size_t length) {
    (void)header, (void)length;
    return kStatusFail;
  }

  // --- binding messages made at framing time (signed or encrypted) ---
  // As sendBindingMessage, the header being made by `make` once the frame
  // has its sequence number (messages are encrypted and signed under it).
  // An empty header drops the frame's message.
  virtual Status sendBindingMessageAt(std::function<std::vector<uint8_t>(uint32_t sequence)> make) {
    (void)make;
    return kStatusFail;
  }
};

// What a received frame's protection is checked against: its sequence
// number and the record the frame check gives (the sender's connection id,
// the length, type and protected flags, and the binding block's head).
struct GatewayFrameFacts {
  uint32_t sequence = 0;
  const uint8_t* protection = nullptr;
  size_t protectionLength = 0;
};

// The gateway's half of the client's binding: it opens every received Data
// payload before delivery and seals every payload before it is framed.
class BindingResponder {
 public:
  virtual ~BindingResponder() = default;
  // A received frame's binding-message block (null when absent) and its
  // payload, opened in place: on success the first *length bytes are what is
  // delivered (never more than came). A failure drops the frame (it is still
  // acknowledged: the transport received it).
  virtual Status openFrame(GatewaySession& session, const uint8_t* bindingMessage, size_t bindingLength,
                           uint8_t* payload, size_t* length) = 0;
  // A payload about to be framed; a failure keeps it from being sent.
  virtual Status sealFrame(GatewaySession& session, std::vector<uint8_t>* payload) = 0;

  // --- the compression marker the binding carries ---
  // As openFrameAt, and *marker is the frame's compression marker (0x8:
  // compressed); a binding that carries none gives 0. The transport calls
  // this one.
  virtual Status openMarkedFrame(GatewaySession& session, const GatewayFrameFacts& facts,
                                 const uint8_t* bindingMessage, size_t bindingLength, uint8_t* payload,
                                 size_t* length, uint8_t* marker) {
    *marker = 0;
    return openFrameAt(session, facts, bindingMessage, bindingLength, payload, length);
  }
  // As sealFrame, with the marker to carry; a binding that carries none
  // refuses a nonzero marker.
  virtual Status sealMarkedFrame(GatewaySession& session, std::vector<uint8_t>* payload, uint8_t marker) {
    return marker ? kStatusFail : sealFrame(session, payload);
  }

  // --- keyed bindings: the frame's sequence and associated data ---
  // As openFrame, with the frame's facts.
  virtual Status openFrameAt(GatewaySession& session, const GatewayFrameFacts& facts, const uint8_t* bindingMessage,
                             size_t bindingLength, uint8_t* payload, size_t* length) {
    (void)facts;
    return openFrame(session, bindingMessage, bindingLength, payload, length);
  }
  // Bytes the binding adds to a payload of `length` when it seals it at
  // framing time (sealFrameAt); 0: nothing is sealed then.
  virtual size_t sealOverhead(GatewaySession& session, size_t length) {
    (void)session, (void)length;
    return 0;
  }
  // True while payloads must wait (a re-key the binding started: the
  // client opens what follows its key message under keys the binding does
  // not hold yet); binding messages still go. The transport tries again
  // after each frame it receives.
  virtual bool sealingHeld(GatewaySession& session) {
    (void)session;
    return false;
  }
  // Seals a framed payload in place: its first `length` bytes are the
  // payload, `total` (length + sealOverhead) the bytes it may fill. The
  // facts are those the client's frame check will give.
  virtual Status sealFrameAt(GatewaySession& session, const GatewayFrameFacts& facts, uint8_t* payload, size_t length,
                             size_t total) {
    (void)session, (void)facts, (void)payload, (void)length, (void)total;
    return kStatusFail;
  }
};

// RPC messages: the in-order payloads of the client's Data frames, behind the
// control-data block.
class RpcResponder {
 public:
  virtual ~RpcResponder() = default;
  virtual void onRpcData(GatewaySession& session, const uint8_t* payload, size_t length) = 0;
  // The connection ended (Mortis, Abort, a new Sync in its place).
  virtual void onSessionEnd(GatewaySession& session) { (void)session; }
};

// Control items of the client's Data frames (item 5, 0x8006 to 0x8008, the
// server list), each block checked whole before its first item is handed on.
class ControlResponder {
 public:
  virtual ~ControlResponder() = default;
  virtual void onControlItem(GatewaySession& session, const HvxControlItem& item) = 0;
};

// Real-time (RTQOR) frames of a client and the forward error correction over
// them.
class RealtimeResponder {
 public:
  virtual ~RealtimeResponder() = default;
  virtual void onRealtimeFrame(GatewaySession& session, const uint8_t* frame, size_t length) = 0;
};

// Re-originates the client's tunnelled TCP, UDP and DNS into the corp
// namespace with real sockets and carries the answers back.
class FlowOriginator {
 public:
  virtual ~FlowOriginator() = default;
  // One tunnelled message of a flow, as the RPC layer delivered it.
  virtual void onFlowMessage(GatewaySession& session, uint32_t messageType, const uint8_t* bytes,
                             size_t length) = 0;
  virtual void onSessionEnd(GatewaySession& session) { (void)session; }
};

// The responders of one gateway; null members are not played. The gateway
// does not own them: they outlive it.
struct GatewayResponders {
  BindingResponder* binding = nullptr;
  RpcResponder* rpc = nullptr;
  ControlResponder* control = nullptr;
  RealtimeResponder* realtime = nullptr;
  FlowOriginator* flows = nullptr;
};

}  // namespace krv::gateway
