// What a test gateway is told at start: where it listens, what it announces
// in its Established frames, how it paces acknowledgements and resends, the
// impairment of its traffic, and what later exchanges need (accounts and
// pushed settings). Filled by the tests directly or by krv-testgw's options.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "testing/gateway/realtime_echo_options.h"
#include "testing/impairment/impairment_plan.h"

namespace krv::gateway {

constexpr uint16_t kGatewayDefaultPort = 5008;
constexpr uint16_t kGatewayDefaultOptions = 0x42;  // fragments allowed (0x40) and roaming (0x02)

struct GatewayAccount {
  std::string user;
  std::string password;
  std::string domain;
  // --- the authentication conversation (krv-testgw --auth) ---
  bool passwordExpired = false;  // a right logon is told to change the password first
  bool fastReconnectOnly = false;  // let in by its fast-reconnect token alone
};

struct GatewayConfig {
  // "ADDR:PORT" or "[ADDR]:PORT"; port 0 takes a free port.
  std::vector<std::string> listen{"0.0.0.0:5008", "[::]:5008"};
  uint8_t identity[32] = {};  // the gateway's permanent identifier; all zero by default

  // The Established frame's tail.
  uint16_t window = 64;             // both windows; also the most frames the gateway keeps unacknowledged
  // The window multiplier pushed to each client ("A_QOR_ZAN_WindowMultiplier",
  // a transport settings record in control item 0x8006) with the gateway's
  // first frame after the client's first payload, once the client takes
  // control items; from then on the gateway's own windows scale by it too
  // (1: nothing pushed, the windows stay as negotiated).
  uint16_t windowMultiplier = 1;
  // Base windows pushed with the multiplier ("A_QOR_ZAN_ReceiveWindow" and
  // "A_QOR_ZAN_TransmitWindow", 0: none). A client takes them only before
  // its Sync, so they stay in its settings store for its next connection,
  // whose Sync asks for them (the gateway's own `window` must reach them).
  uint16_t pushedWindow = 0;
  uint16_t mtu = 1400;
  uint16_t heartbeatSeconds = 30;
  uint8_t heartbeatMultiple = 3;
  uint16_t options = kGatewayDefaultOptions;
  uint16_t capabilities = 0;
  uint16_t minRetransmitCount = 10;
  uint16_t maxTotalRetransmitMinutes = 1440;
  uint16_t minRetransmitTimeout = 600;
  uint16_t lifeTimeoutMinutes = 0;
  uint16_t inactivityTimeoutMinutes = 0;
  uint16_t delayAckMs = 100;        // announced, and the gateway's own acknowledgement delay

  // The gateway's resends of its sequenced frames: the first after this
  // long, each later one after twice the previous wait, at most the cap.
  uint32_t retransmitInitialMs = 200;
  uint32_t retransmitMaxMs = 3000;

  // Connection ids and initial sequence numbers come from a generator with
  // this seed; a nonzero fixed value replaces the draw (tests that pin the
  // bytes of an Established frame).
  uint64_t seed = 0;  // 0: seeded from the system's random source
  uint32_t fixedConnectionId = 0;
  uint32_t fixedInitialSequence = 0;

  // A 4-byte trailer on every Data payload, both ways, for a client whose
  // null binding carries its compression marker in one.
  bool markerTrailer = false;

  // --- reliable delivery and compression ---
  // Selective acknowledgements: with this on the gateway sends one (an
  // unsequenced frame with the bitmap of the frames missing, sized from the
  // negotiated window) when a client's frames arrive out of order. A
  // client's own bitmaps are always honoured: the frames it asks for go
  // again at once.
  bool selectiveAck = true;
  // Data payloads compressed both ways (needs markerTrailer, which carries
  // the marker): 0 none, 1 each payload on a fresh stream, 2 streaming;
  // raw deflate with these window bits and level (0: the library's
  // default), as the client's settings say.
  uint8_t compression = 0;
  uint8_t compressionWindowBits = 9;
  uint8_t compressionLevel = 0;

  // Impairment of received (up) and sent (down) datagrams.
  testing::ImpairmentPlan impairment;
  int64_t silenceAfterMs = -1;  // the gateway stops answering this long after start; -1: never
  // Echo and path MTU: received datagrams longer than this are dropped, as a
  // path with that MTU (less the IP and UDP headers) would; 0: none.
  uint32_t dropDatagramsAbove = 0;

  bool echoRpc = false;   // every RPC payload is sent back as it came
  bool recordRpc = false; // the built-in RPC responder keeps every payload (tests read them)
  bool logFrames = false; // one line per frame on stderr

  // For later exchanges: the accounts accepted and the settings pushed.
  std::vector<GatewayAccount> accounts;
  std::vector<std::string> pushAddresses;  // "A/P"
  std::vector<std::string> pushRoutes;     // "A/P"
  std::vector<std::string> pushDns;
  std::vector<std::string> pushDomains;

  // --- real-time flows ---
  // On: the built-in real-time echo (realtime_echo_responder.h) takes the
  // clients' RTQOR frames, unless a test installs its own responder.
  bool echoRealtime = false;
  RealtimeEchoOptions realtimeEcho;

  // --- the server's own addresses ---
  // "A:P" entries the gateway announces to each client, after the settings
  // push, as the server address list of its connection (the transport
  // setting 0x801); a client with such a list follows its interfaces.
  std::vector<std::string> pushServerAddresses;

  // --- numbered session settings ---
  // (identifier, text) pairs the settings push carries besides the
  // addresses and DNS servers: the server's numbered settings, e.g. the
  // reconnect delay base (1054) or fatal reasons made soft (1202).
  std::vector<std::pair<uint16_t, std::string>> pushSettings;
};

}  // namespace krv::gateway
