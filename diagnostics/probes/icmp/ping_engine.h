// The ping engine: a series of ICMP echo requests to one address, inside or
// outside the tunnel, reported once as one result record with every answer
// and the statistics (echo replies, error answers, minimum, average and
// maximum round-trip time, loss, duration).
//
// The engine owns a test time-out timer, one ICMP echo session and one echo
// request sequence (echo_request_sequence.h) that paces and sends the
// echoes; it keeps the answers, computes the statistics and calls its
// completion exactly once per accepted start. Every step is traced in
// category 199 at level 8 (probe_events.h). It also defines the per-echo
// record EchoResponse and the echo payload pattern that the traceroute
// engine shares. The ping test class (KRVPingTest) drives it.
//
// start and cancel come from the caller's thread; the time-out from the
// timer service; echo outcomes, the sequence's end and the session's close
// from the session's completion threads. One mutex guards the engine and is
// shared with its sequence; no callback is made with it held. A running test
// keeps itself alive through the callbacks it hands out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/noncopyable.h"
#include "core/status.h"
#include "base/ip/address.h"

namespace diags::icmp {

// One echo's outcome. An empty record (status 2) stands for an echo without
// an outcome in the traceroute table.
struct EchoResponse {
  Status status = kStatusPending;  // negative: the echo failed, the other fields are empty
  SilAddress remoteAddress{};
  uint8_t icmpType = 0;
  uint8_t icmpCode = 0;
  bool payloadMatches = false;  // the reply's payload has the sent length and bytes
  int64_t roundTripTimeUs = -1;  // microseconds; -1 for a failed echo

  // Not negative and an echo reply: IPv4 type 0 code 0, IPv6 type 129 code 0.
  bool isEchoReply() const;
  // Not negative and time exceeded in transit: IPv4 11/0, IPv6 3/0.
  bool isTimeExceeded() const;
  // Not negative and destination unreachable, any code: IPv4 type 3, IPv6 type 1.
  bool isDestinationUnreachable() const;
};

// The record of one outcome: a failure (negative status) keeps its status
// alone; an answer its responder, type, code, round-trip time and whether
// its payload has the length and bytes of `sent`.
EchoResponse echoResponseOf(Status status, const SilAddress& from, uint8_t type, uint8_t code, const void* payload,
                            uint16_t size, int64_t roundTripTimeUs, const std::vector<uint8_t>& sent);

// The echo payload: byte i is 0x20 + (i mod 95), the printable characters
// from the space to '~' over and over.
std::vector<uint8_t> echoPayload(uint16_t size);
// The address as text (empty for another family).
std::string probeAddressText(const SilAddress& address);
// The traces' host description: the address text, then " (" name ")" when
// the name is not empty.
std::string probeHostDescription(const SilAddress& address, const std::string& hostName);

class PingTest : public krvco::noncopyable {
 public:
  struct TestParameters {
    std::string m_remoteHostName;       // only for the traces; may be empty
    SilAddress m_remoteHostAddress{};   // family 2 or 23
    uint16_t m_icmpPayloadSize = 56;
    uint32_t m_numAttempts = 0;
    uint8_t m_hopLimit = 64;
    int64_t m_echoTimeout = 0;          // ms; must not be negative
    int64_t m_intraEchoDelay = 0;       // ms between two echo requests
    int64_t m_testTimeout = -1;         // ms for the whole test; negative: none
    int m_tunnelMode = 0;               // 0 inside the tunnel, other values outside
  };

  struct TestResults {
    Status status = kStatusPending;
    std::vector<EchoResponse> echoResponses;  // in arrival order
    uint32_t numEchoReplies = 0;
    uint32_t numErrorResponses = 0;  // not negative, not an echo reply
    // The echo replies' round-trip times in whole ms, each rounded halves
    // away from zero from its microseconds (the average from theirs).
    int64_t minRtt = -1;
    int64_t avgRtt = -1;
    int64_t maxRtt = -1;
    int64_t testDuration = -1;        // ms from the first echo's start; -1 when the echoes never started
    float packetLossPercent = -1.0f;  // records that are not echo replies; -1 with no record
  };

  using CompletionCallback = std::function<void(const TestResults&)>;

  virtual ~PingTest() = default;
  // Runs the test; `completion` is called exactly once with the final
  // results. Without a callback nothing happens; a second start (or one after
  // cancel) calls the given callback at once with status 0x80000008.
  virtual void start(CompletionCallback completion) = 0;
  // Ends the test with `status` (2 becomes 0x80000002).
  virtual void cancel(Status status) = 0;

  // Empty when the family is not 2 or 23 or the echo time-out is negative
  // (each failed check traced), or when memory is short.
  static std::shared_ptr<PingTest> create(const TestParameters& parameters);
};

}  // namespace diags::icmp
