// The transport half of the test gateway: the server side of the tunnel
// protocol's connections, with no socket, thread or clock of its own. The
// gateway's loop hands it every datagram and the time, asks it when its next
// timer is due, and sends what it puts out. It answers a client's Sync with
// an Established frame (the same bytes again for a resent Sync), checks every
// frame (client flag, source id, frame check with the identifier from the
// client's Sync), delivers Data in order to the responders, acknowledges
// cumulatively with unsequenced frames, resends its own sequenced frames until
// acknowledged (200 ms doubling up to 3 s, transmission count raised),
// answers heartbeats, answers Mortis with PostMortem, sends Abort frames on
// request, and answers a frame of a connection it does not hold (a client of
// the gateway's previous run) with an Abort of reason 69.
//
// Single-threaded: the owner calls it from one thread (the gateway's loop).
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/status.h"
#include "testing/gateway/gateway_config.h"
#include "testing/gateway/responders.h"

struct HvxReceivedFrame;

namespace krv::gateway {

// Where a datagram came from, or goes: the peer's socket address and the
// gateway socket it arrived on (an index the owner gives out).
struct GatewayPeer {
  sockaddr_storage address{};
  socklen_t length = 0;
  uint32_t socket = 0;
  // The address the datagram was sent to (family 0 when unknown): answers
  // leave from it, so a gateway on a wildcard address answers from the
  // address its client talks to whichever interface carries the answer.
  sockaddr_storage local{};
};

class GatewayOutput {
 public:
  virtual ~GatewayOutput() = default;
  virtual void sendDatagram(const GatewayPeer& to, std::vector<uint8_t> bytes) = 0;
};

struct GatewayCounters {
  uint64_t datagramsIn = 0;
  uint64_t framesDropped = 0;      // refused by the checks: malformed, no client flag, bad check, wrong source
  uint64_t unknownConnection = 0;  // naming no client of this gateway
  uint64_t unknownConnectionAborts = 0;  // of them, answered with an Abort of reason 69
  uint64_t syncs = 0;
  uint64_t establishedSent = 0;    // first answers to a Sync
  uint64_t establishedResent = 0;  // the same bytes again for a resent Sync
  uint64_t dataIn = 0;             // sequenced Data frames accepted by the checks
  uint64_t delivered = 0;          // of them, delivered in order
  uint64_t deliveredBytes = 0;
  uint64_t duplicates = 0;
  uint64_t outOfOrder = 0;         // held until the gap before them filled
  uint64_t beyondWindow = 0;       // too far ahead to hold
  uint64_t acksSent = 0;
  uint64_t acksIn = 0;             // unsequenced frames from clients (acknowledgements, heartbeats)
  uint64_t heartbeatsIn = 0;
  uint64_t dataOut = 0;            // first transmissions of the gateway's sequenced Data frames
  uint64_t retransmits = 0;
  uint64_t mortisIn = 0;
  uint64_t postMortemsSent = 0;
  uint64_t abortsIn = 0;
  uint32_t lastAbortReasonIn = 0;  // the reason of the last Abort a client sent
  uint64_t abortsSent = 0;
  uint64_t unsupportedFrames = 0;  // types whose exchange this gateway does not play yet
  uint64_t bindingRefused = 0;     // payloads the binding responder would not open
  uint64_t controlErrors = 0;      // malformed control-data blocks
  uint64_t fragmentsIn = 0;        // pieces of frames the clients sent in pieces
  uint64_t fragmentedFramesIn = 0; // of those frames, made whole again
  uint64_t fragmentsOut = 0;       // pieces of the gateway's frames above the client's MTU
  uint64_t mortisSent = 0;         // closes the gateway began (closeAll)
  uint64_t postMortemsIn = 0;
  uint64_t clientMoves = 0;        // checked frames of a client from a new address (answers follow it)
  uint64_t heartbeatsSent = 0;     // sendHeartbeat
  uint64_t addressAbortsSent = 0;  // sendAddressAbort
  // Selective acknowledgement, compression and pacing.
  uint64_t sacksSent = 0;          // bitmaps sent for a client's frames out of order
  uint64_t sacksIn = 0;            // a client's bitmaps
  uint64_t sackResends = 0;        // frames resent because a client's bitmap asked for them
  uint64_t tailGapsSeen = 0;       // a client's bare acknowledgements showing frames lost behind the last held
  // How long the client's frames stood missing: each gap at the expected
  // frame from when the gateway first knew of it (a later frame or a bare
  // acknowledgement ahead) until the frame came, in total and how many took
  // longer than 200 ms; and resends that came in order with no gap known
  // (the client's timer resent them: nothing told the gateway to ask).
  uint64_t gapsRepaired = 0;
  uint64_t gapRepairMs = 0;
  uint64_t gapsRepairedSlowly = 0;
  uint64_t resentUnasked = 0;
  uint64_t compressedIn = 0;       // a client's compressed payloads, inflated
  uint64_t compressedOut = 0;      // payloads the gateway sent compressed
  uint64_t decompressErrors = 0;   // a client's compressed payloads that did not inflate exactly
  uint64_t xoffsIn = 0;            // a client asked the gateway to pause its RPC data
  uint64_t staleEstablishedSent = 0;  // sendStaleEstablished
  uint64_t interfaceChangesSent = 0;  // sendInterfaceChange
  // Echo responder and path-MTU drop.
  uint64_t echoRequestsIn = 0;
  uint64_t echoResponsesSent = 0;
  uint64_t largestEchoIn = 0;       // bytes of the longest Echo request answered
  uint64_t droppedAsTooLong = 0;    // datagrams above dropDatagramsAbove
  // Tampering.
  uint64_t tamperedOut = 0;         // sealed frames sent with a flipped byte (tamperSealedFrames)
};

class GatewayTransport {
 public:
  // The responders and the output outlive the transport.
  GatewayTransport(const GatewayConfig& config, const GatewayResponders& responders, GatewayOutput& output);
  ~GatewayTransport();
  GatewayTransport(const GatewayTransport&) = delete;
  GatewayTransport& operator=(const GatewayTransport&) = delete;

  // One received datagram; its bytes may be changed in place.
  void onDatagram(uint8_t* bytes, size_t length, const GatewayPeer& from, uint64_t nowMs);
  // Runs the timers due at nowMs: delayed acknowledgements, resends, the
  // forgetting of closed connections.
  void onTimer(uint64_t nowMs);
  // When onTimer next has work; UINT64_MAX for none.
  uint64_t nextTimerMs() const;

  // Sends an Abort (both checks valid) to every client and forgets them.
  void abortAll(uint32_t reason, uint32_t status, uint64_t nowMs);
  // Queues a Mortis to every client behind the data queued for it (numbered
  // in sequence, resent until answered); each is forgotten on its PostMortem.
  void closeAll(uint32_t reason, uint32_t status, uint64_t nowMs);
  // --- one client's orderly close (the settings responder's end of an
  // identifier exchange); kStatusNotFound for an unknown client.
  Status closeClient(uint32_t clientId, uint32_t reason, uint32_t status, uint64_t nowMs);
  // Queues a payload to one client, as its session's sendData does; an
  // urgent one (a name server's answer) ahead of the RPC data waiting for
  // the client's window, uncompressed.
  Status sendData(uint32_t clientId, const uint8_t* payload, size_t length, uint64_t nowMs, bool urgent = false);
  // Sends one control item (a type without the top bit and its 16-bit
  // value: XOFF 1, XON 2, peer MTU 5...) to one client in a frame of its own.
  Status sendControlItem(uint32_t clientId, uint16_t type, uint16_t value, uint64_t nowMs);
  // Queues one binding message (a security header) to one client, as its
  // session's sendBindingMessage does.
  Status sendBindingMessage(uint32_t clientId, const uint8_t* header, size_t length, uint64_t nowMs);

  // --- the client's path: roaming, power-down and the server's addresses ---
  // An unsequenced heartbeat to one client; with powerDown the gateway
  // announces that it powers down (flag 0x0020).
  Status sendHeartbeat(uint32_t clientId, bool powerDown, uint64_t nowMs);
  // An Abort that passes only its own check (source id 0, sealed with
  // another identity): reason 69 "this address is gone", 71 "try the next".
  Status sendAddressAbort(uint32_t clientId, uint32_t reason, uint64_t nowMs);
  // One control record with a value (a type with the top bit: the point of
  // presence 0x8008...) to one client in a frame of its own, behind the
  // frames that wait for the client's window or (`ahead`) before them.
  Status sendControlRecord(uint32_t clientId, uint16_t type, const std::vector<uint8_t>& value, uint64_t nowMs,
                           bool ahead = false);
  // Echo and path MTU: datagrams longer than `bytes` are dropped from now on (0: none).
  void setDropDatagramsAbove(uint32_t bytes) { config_.dropDatagramsAbove = bytes; }

  // Where the client's frames last came from; false for an unknown client.
  bool clientAddress(uint32_t clientId, GatewayPeer* out) const;

  // --- replays ---
  // An Established frame of an older connection in this one's place (an
  // initial sequence long before the current one, the same ids, identity
  // and check), as a replayed datagram would arrive.
  Status sendStaleEstablished(uint32_t clientId, uint64_t nowMs);
  // An interface-change notification (type 83, 40 bytes) with its three
  // values, checked with the gateway's identity; clients log and drop it.
  Status sendInterfaceChange(uint32_t clientId, uint32_t a, uint32_t b, uint32_t c, uint64_t nowMs);
  // --- real-time frames ---
  // A live client's session (null when unknown or closing), for sends of the
  // real-time responder that no client frame prompted (feedback).
  GatewaySession* session(uint32_t clientId);

  // --- tampering ---
  // The next `frames` Data frames whose payload a keyed binding seals leave
  // with one byte of the sealed payload flipped, their frame check made
  // again over the changed bytes: they pass the transport's checks, and only
  // the record protection can refuse them. The clean frame stays
  // outstanding, so a resend carries it.
  void tamperSealedFrames(uint32_t frames) { tamperLeft_ += frames; }

  std::vector<uint32_t> clientIds() const;
  size_t clientCount() const { return clients_.size(); }
  const GatewayCounters& counters() const { return counters_; }

  // --- when connections began and were aborted ---
  // The transport clock (ms) of each new connection's first Established and
  // of each abortAll, in order: the delays a client waited between them.
  const std::vector<uint64_t>& acceptTimes() const { return acceptTimes_; }
  const std::vector<uint64_t>& abortTimes() const { return abortTimes_; }

  // How long a connection closed by Mortis or Abort is kept to answer resends.
  static constexpr uint64_t kClosedLingerMs = 10'000;

 private:
  class Client;

  void onFrame(uint8_t* bytes, size_t length, const GatewayPeer& from);
  void handleSync(uint8_t* bytes, size_t length, const GatewayPeer& from);
  void handleData(Client& client, const HvxReceivedFrame& frame);
  void deliver(Client& client, uint16_t flags, const uint8_t* binding, size_t bindingLength, uint8_t* payload,
               size_t length, const GatewayFrameFacts& facts);
  void handleMortis(Client& client, const HvxReceivedFrame& frame, const uint8_t* bytes);
  void handleFragment(Client& client, const HvxReceivedFrame& frame, const uint8_t* bytes, size_t length,
                      const GatewayPeer& from);
  void endClient(uint32_t clientId);
  void answerEcho(uint8_t* bytes, size_t length, const GatewayPeer& from);
  uint32_t drawNonzero(uint32_t fixed);
  void send(const GatewayPeer& to, std::vector<uint8_t> bytes);
  void answerUnknownConnection(const uint8_t* bytes, size_t length, const GatewayPeer& from);

  GatewayConfig config_;
  GatewayResponders responders_;
  GatewayOutput& output_;
  std::mt19937_64 rng_;
  uint64_t nowMs_ = 0;
  std::vector<uint64_t> acceptTimes_;
  std::vector<uint64_t> abortTimes_;
  std::unordered_map<uint32_t, std::unique_ptr<Client>> clients_;  // by the client's connection id
  std::unordered_map<uint32_t, uint32_t> byGatewayId_;              // the gateway's id -> the client's
  GatewayCounters counters_;
  uint32_t tamperLeft_ = 0;  // sealed frames still to tamper with
};

// One line describing a frame (type, length, sequence, acknowledgement, ids,
// flags), for --log-frames and test output.
std::string describeGatewayFrame(const uint8_t* bytes, size_t length);

// A transport settings record, the value of control item 0x8006 (the
// client's 0x8006 handling reads it): the value area's length and the entry
// count in the receiver's own order, then each entry's id and length
// (big-endian), then the 32-bit values (big-endian).
std::vector<uint8_t> gatewaySettingsRecord(const std::vector<std::pair<uint32_t, uint32_t>>& entries);
// The transport setting "A_QOR_ZAN_WindowMultiplier".
constexpr uint32_t kGatewaySettingWindowMultiplier = 0x102d;
// The transport settings "A_QOR_ZAN_ReceiveWindow" and "A_QOR_ZAN_TransmitWindow".
constexpr uint32_t kGatewaySettingReceiveWindow = 0x100a;
constexpr uint32_t kGatewaySettingTransmitWindow = 0x1011;

}  // namespace krv::gateway
