// Two results of the diagnostic tests:
//
// TCPTestResult records one connection attempt of the TCP-connect test: the
// target, the address used, when the attempt started and how long the
// connection took. It passes when the connection's far end answered; when
// the tunnel completed the connection without the gateway's word on the
// server its status is "Unknown", never a pass.
//
// TracerouteTestResult records one traceroute: the run's configuration and
// one TracerouteHop per hop limit reached, with the answering address and
// name and the round-trip time of each echo request. It is informational
// unless the target name could not be resolved. The web-resource result
// holds an IPv4 and an IPv6 traceroute and embeds their details.
//
// Targets, addresses, host names and error texts reach the details escaped
// for HTML. Neither class adds JSON keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/model/diagnostic_test_result.h"
#include "diagnostics/model/ping_test_result.h"
#include "support/text/date.h"

namespace krv::diagnostics {

class TCPTestResult : public DiagnosticTestResult {
 public:
  explicit TCPTestResult(const DiagnosticTestParameters& parameters) : DiagnosticTestResult(parameters) {}
  explicit TCPTestResult(DecodingTag tag) : DiagnosticTestResult(tag) {}

  std::optional<support::Date> startTime;  // when the attempt started
  std::optional<double> connectTime;       // seconds until connected; absent when no connection was made
  std::optional<std::string> ipAddress;    // the address connected to, after name resolution
  std::optional<std::string> targetHost;   // the host name or address given to the test
  std::optional<int64_t> port;
  // Connected as far as the device saw, but without the gateway's word that
  // the server answered.
  bool connectOutcomeUnknown = false;

  // "Pass" with "TCP_PASS" when connected, "Unknown" with "TCP_UNKNOWN" when
  // the outcome is unknown, else "Fail" with "TCP_FAIL"; then createDetails.
  void evaluateStatus() override;
  void createDetails();
};

// One hop of a traceroute.
struct TracerouteHop {
  std::optional<int64_t> hopLimit;               // the hop limit of this hop's echo requests
  std::optional<std::string> remoteHostAddress;  // who answered; absent when nobody did
  std::vector<EchoResponsePacket> echoResponses;  // one per echo request; no response codes
  std::optional<std::string> remoteHostName;     // the answering address's name, when found
};

class TracerouteTestResult : public DiagnosticTestResult {
 public:
  explicit TracerouteTestResult(const DiagnosticTestParameters& parameters) : DiagnosticTestResult(parameters) {}
  explicit TracerouteTestResult(DecodingTag tag) : DiagnosticTestResult(tag) {}

  std::optional<PingTestType> pingTestType;
  std::optional<std::string> tracerouteTarget;  // the address or name actually traced
  std::vector<TracerouteHop> hops;              // in the order added
  std::optional<int64_t> maxHops;
  std::optional<int64_t> echoRequestsPerHop;
  std::optional<int64_t> echoRequestTimeoutInMillis;
  std::optional<int64_t> testTimeoutInMillis;
  std::optional<bool> nameResolutionFailed;

  // Appends the hop of the traceroute probe's hop record, which offers
  // hopLimit (unsigned 32-bit), remoteHostAddress and remoteHostName
  // (optional texts) and echoResponseRttsInMicros (a list of numbers).
  template <class ProbeHop>
  void addTracerouteHop(const ProbeHop& hop) {
    std::vector<double> rtts;
    for (const auto& rtt : hop.echoResponseRttsInMicros) rtts.push_back(static_cast<double>(rtt));
    addTracerouteHop(static_cast<uint32_t>(hop.hopLimit), hop.remoteHostAddress, hop.remoteHostName, rtts);
  }
  // The same from the record's fields: when any time is not a whole number
  // the hop gets no echo records; otherwise one per time: an answer for 0
  // or more (shown in whole ms, rounded: a sub-millisecond hop answered),
  // absent for a negative time.
  void addTracerouteHop(uint32_t hopLimit, const std::optional<std::string>& remoteHostAddress,
                        const std::optional<std::string>& remoteHostName,
                        const std::vector<double>& echoResponseRttsInMicros);

  // "Fail" with "TRACEROUTE_FAILED_NAME_RESOLUTION" when the name could not
  // be resolved, else "Info" with "TRACE_INFO"; then createDetails.
  void evaluateStatus() override;
  void createDetails();
};

}  // namespace krv::diagnostics
