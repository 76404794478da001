// The gateway's side of RPC TCP: it terminates the client's proxied TCP
// connections and re-originates each through a GatewayTcpOrigin (a kernel
// socket in the servers' namespace, or an in-memory peer in tests).
//
// Its codec is its own, written from the wire format: payloads start with an
// 8-byte head (u16 family, u16 connector group or status, u32 flow id),
// numbers little-endian, addresses and ports in network order inside 12- or
// 24-byte address blocks. The server answers a create request (62) with a
// create response (63), carries data (66) both ways with send offsets and
// acknowledgements, maps disconnects (67) to shutdowns or resets, ends flows
// on close requests (64), answers status requests (74) with 75, and counts
// the unknown-flow notices (60) it receives.
//
// Flow control towards the client: at most `window` bytes unacknowledged by
// the client are in flight; the rest waits for the client's acknowledgements.
// Data from the client is acknowledged once `ackThreshold` consumed bytes
// have gathered since the last acknowledgement. Data counts as consumed when
// it is handed to the origin, or (ackWhenWritten) when the origin reports it
// written. Towards the origin: once `originBuffer` bytes wait for the
// client's window, originData asks the origin to stop reading, and the
// origin is resumed when half of that has drained.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "core/status.h"

namespace krv::gateway {

constexpr uint16_t kGwRpcTcpNotice = 60;
constexpr uint16_t kGwRpcTcpCreate = 62;
constexpr uint16_t kGwRpcTcpCreateResponse = 63;
constexpr uint16_t kGwRpcTcpClose = 64;
constexpr uint16_t kGwRpcTcpData = 66;
constexpr uint16_t kGwRpcTcpDisconnect = 67;
constexpr uint16_t kGwRpcTcpAcceptRequest = 68;
constexpr uint16_t kGwRpcTcpAcceptResponse = 69;
constexpr uint16_t kGwRpcTcpStatusRequest = 74;
constexpr uint16_t kGwRpcTcpStatusResponse = 75;
// A data message's payload before its bytes: the 8-byte head, send offset,
// acknowledgement and length.
constexpr size_t kGwRpcTcpDataHeadLength = 18;

struct GwTcpEndpoint {
  uint16_t family = 0;  // 2 or 23; 0 none
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;  // host order
  bool operator==(const GwTcpEndpoint&) const = default;
};

struct GwCreateRequest {
  uint16_t family = 0;
  uint16_t connectorGroup = 0;
  uint32_t flowId = 0;
  uint32_t processId = 0;
  GwTcpEndpoint local, remote;
  std::map<uint16_t, std::vector<uint8_t>> tlvs;  // by id (last wins)
};

// Checks and reads a create request; kStatusCheckFailed when it is short or
// its TLVs run past the payload.
Status gwDecodeCreateRequest(const uint8_t* p, size_t n, GwCreateRequest* out);
std::vector<uint8_t> gwEncodeCreateResponse(uint32_t flowId, uint16_t status, const GwTcpEndpoint* server,
                                            uint16_t segmentLimit);
std::vector<uint8_t> gwEncodeData(uint32_t flowId, uint32_t sendOffset, uint32_t ack, const uint8_t* data,
                                  uint16_t n);
std::vector<uint8_t> gwEncodeDisconnect(uint32_t flowId, bool reset);
std::vector<uint8_t> gwEncodeStatusResponse(uint32_t flowId, uint16_t status);

// The real connection behind a flow.
class GatewayTcpOrigin {
 public:
  virtual ~GatewayTcpOrigin() = default;
  // Opens the connection; the outcome comes back through originConnected.
  virtual void connect(uint32_t flowId, const GwTcpEndpoint& remote) = 0;
  virtual void send(uint32_t flowId, const uint8_t* data, size_t n) = 0;
  // Orderly shutdown of the sending side, or a reset.
  virtual void shutdown(uint32_t flowId, bool reset) = 0;
  virtual void close(uint32_t flowId) = 0;
  // Reading may go on again after originData returned false.
  virtual void resume(uint32_t flowId) { (void)flowId; }
  // The client accepted (status 0, its flow id given) or refused an accept
  // request: the origin ties the accepted connection to the flow or closes it.
  virtual void acceptAnswered(uint32_t acceptId, uint32_t flowId, uint16_t status) {
    (void)acceptId;
    (void)flowId;
    (void)status;
  }
};

struct GatewayRpcTcpOptions {
  uint32_t window = 65536;        // "A_RPC_TcpFlowSendWindowSize" of the server side
  uint32_t ackThreshold = 4096;   // "A_RPC_TcpFlowUnackedReceiveWindowMax"
  uint32_t chunk = 1372;          // largest data per message to the client
  uint16_t segmentLimit = 0;      // TLV 7 of create responses (0: none)
  bool refuseCreates = false;     // answer every create with 0x8001
  bool delayCreateResponses = false;  // answer creates only through releaseCreateResponses
  bool ackWhenWritten = false;    // consumed means written by the origin (originConsumed)
  size_t originBuffer = 256 * 1024;  // origin bytes held before the origin is paused
};

// The wire code a create response carries for an origin's connect failure:
// refused 0x800B, network unreachable 0x8018, host unreachable 0x8019, else
// 0x8001.
uint16_t gwCreateFailureCode(Status status);

// Accept request (68) for a connection the gateway accepted for the device's
// endpoint `device`, from `peer`, on the gateway's endpoint `server`.
std::vector<uint8_t> gwEncodeAcceptRequest(uint32_t acceptId, const GwTcpEndpoint& device, const GwTcpEndpoint& peer,
                                           const GwTcpEndpoint& server);
struct GwAcceptResponse {
  uint16_t family = 0;
  uint16_t status = 0;
  uint32_t flowId = 0;
  uint32_t processId = 0;
  GwTcpEndpoint local, remote;
  uint32_t acceptId = 0;
  std::map<uint16_t, std::vector<uint8_t>> tlvs;
};
Status gwDecodeAcceptResponse(const uint8_t* p, size_t n, GwAcceptResponse* out);

class GatewayRpcTcpServer {
 public:
  using Sink = std::function<void(uint16_t type, std::vector<uint8_t> payload)>;
  GatewayRpcTcpServer(GatewayTcpOrigin& origin, Sink sink, GatewayRpcTcpOptions options = {});

  // A message from the client (header already read).
  void onClientMessage(uint16_t type, const uint8_t* payload, size_t n);
  // From the origin.
  // `server`, when given, is the connection's own end at the gateway: the
  // server-side endpoint the create response reports.
  void originConnected(uint32_t flowId, Status status, const GwTcpEndpoint* server = nullptr);
  // False once the flow holds originBuffer bytes or more: the origin stops
  // reading until resume.
  bool originData(uint32_t flowId, const uint8_t* data, size_t n);
  // n bytes handed over by send reached the real connection (ackWhenWritten).
  void originConsumed(uint32_t flowId, size_t n);
  // Asks the client to accept a connection (68); the answer (69) goes to the
  // origin's acceptAnswered, and with status 0 the flow exists from then on.
  void offerAccept(uint32_t acceptId, const GwTcpEndpoint& device, const GwTcpEndpoint& peer,
                   const GwTcpEndpoint& server);
  void originClosed(uint32_t flowId, bool reset);
  // Sends the create responses held back by delayCreateResponses.
  void releaseCreateResponses();

  uint64_t notices() const;
  uint64_t malformed() const;
  uint64_t statusRequests() const;
  uint64_t acceptsRefused() const;
  size_t openFlows() const;

 private:
  struct Flow {
    bool connected = false;
    bool respondWhenConnected = true;
    uint32_t sendOffset = 0;    // next byte to the client
    uint32_t clientAck = 0;     // bytes the client consumed
    uint32_t expected = 0;      // next byte from the client
    uint32_t consumed = 0;      // bytes from the client the origin took
    uint32_t lastAckSent = 0;   // our consumed count the client knows
    bool originPaused = false;
    GwTcpEndpoint server;       // reported in the create response
    // Origin bytes beyond the window: those from waitingAt on.
    std::vector<uint8_t> waiting;
    size_t waitingAt = 0;
    size_t waitingBytes() const { return waiting.size() - waitingAt; }
    bool eofWaiting = false;
    bool resetWaiting = false;
  };
  void pump(uint32_t flowId, Flow& f);
  void ackIfDue(uint32_t flowId, Flow& f);
  void emit(uint16_t type, std::vector<uint8_t> payload);

  GatewayTcpOrigin& origin_;
  Sink sink_;
  GatewayRpcTcpOptions options_;
  mutable std::recursive_mutex mu_;
  std::map<uint32_t, Flow> flows_;
  std::vector<uint32_t> heldCreates_;
  std::map<uint32_t, bool> offeredAccepts_;
  uint64_t notices_ = 0, malformed_ = 0, statusRequests_ = 0, acceptsRefused_ = 0;
};

}  // namespace krv::gateway
