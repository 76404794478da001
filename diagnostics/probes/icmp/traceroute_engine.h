// The traceroute engine: finds the routers on the path to one address with
// ICMP echo requests of rising hop limits, a fixed number per hop limit,
// inside or outside the tunnel. It hands every echo outcome to its caller as
// it arrives, keeps them all in a table by hop limit and echo number, notices
// the lowest hop limit at which the destination itself answers (an echo
// reply or a destination unreachable) and reports once with the table cut
// there.
//
// It owns a test time-out timer, one ICMP echo session and one hop-limit
// sequence (hop_limit_sequence.h), and shares with the ping engine the
// per-echo record, the payload pattern, the state machine and the way a test
// finishes (probe_engine_run.h). Traces: category 199, level 8, events
// 44041-44051. The traceroute test class (KRVTracerouteTest) drives it.
//
// Threads as for the ping engine; answers of different hop limits may arrive
// interleaved, since several hop limits can be in flight at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/probes/icmp/ping_engine.h"

namespace diags::icmp {

class TracerouteTest : public krvco::noncopyable {
 public:
  struct TestParameters {
    std::string remoteHostName;      // only for the traces
    SilAddress remoteHostAddress{};  // family 2 or 23
    uint16_t icmpPayloadSize = 56;
    uint32_t numAttempts = 3;        // echo requests per hop limit
    uint8_t minHopLimit = 1;
    uint8_t maxHopLimit = 30;        // not below minHopLimit
    int64_t echoTimeout = 0;         // ms; must not be negative
    int64_t minInterEchoDelay = -1;
    int64_t maxInterEchoDelay = -1;
    int64_t minInterHopLimitDelay = -1;
    int64_t maxInterHopLimitDelay = -1;
    int64_t testTimeout = -1;        // ms; negative: no test timer
    int tunnelMode = 0;              // 0 inside the tunnel, other values outside
  };

  struct TestResults {
    Status status = kStatusPending;
    // hops[i]: the outcomes for hop limit minHopLimit + i, by echo number;
    // an echo without an outcome holds an empty record (status 2).
    std::vector<std::vector<EchoResponse>> hops;
    int64_t testDuration = -1;
  };

  using CompletionCallback = std::function<void(const TestResults&)>;
  // (hop limit, echo number, status, responder, ICMP type, ICMP code,
  // payload, payload size, round-trip time in microseconds).
  using EchoResponseCallback =
      std::function<void(uint8_t hopLimit, uint32_t number, Status status, const SilAddress& from, uint8_t type,
                         uint8_t code, const void* payload, uint16_t payloadSize, int64_t roundTripTimeUs)>;

  virtual ~TracerouteTest() = default;
  // Runs the test: `onEchoResponse` (required) sees every outcome before it
  // is stored; `completion` is called exactly once with the final table.
  virtual void start(CompletionCallback completion, EchoResponseCallback onEchoResponse) = 0;
  virtual void cancel(Status status) = 0;

  static std::shared_ptr<TracerouteTest> create(const TestParameters& parameters);
};

}  // namespace diags::icmp
