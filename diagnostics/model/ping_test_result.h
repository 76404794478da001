// PingTestResult: the result of one ping test: which target was pinged and
// how, the answer or failure of every echo request, the run's statistics,
// and once the test ends a status, a summary code and an HTML details text.
// The ping test fills it while the ping probe reports echo answers
// (addPingPacketWithRttInMillis, then setSummaryStatsWith...) and calls
// evaluateStatus last. The web-resource test holds an IPv4 and an IPv6 ping
// result; a ping result of the test type "web-resource" reports the
// web-resource family of summary codes.
//
// Also PingTestType, PingErrorResponseCode (the echo outcomes the probe
// reports) and EchoResponsePacket (one echo answer), which the traceroute
// result shares. The ping target and the error text reach the details
// escaped for HTML. The class adds no JSON keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/model/diagnostic_test_result.h"

namespace krv::diagnostics {

// Which target of the parameters is pinged (no JSON form).
enum class PingTestType : int64_t {
  Host = 0,  // the test's host name
  IPV4 = 1,  // the test's IPv4 address
  IPV6 = 2,  // the test's IPv6 address
};

// The type of 0, 1 or 2; nothing for any other value.
std::optional<PingTestType> pingTestTypeFromRawValue(int64_t value);

// The outcome of one echo as the probe reports it. Other values may arrive
// and are shown in decimal.
enum class PingErrorResponseCode : int64_t {
  Success = 0,  // an answer
  TimedOut = 1,
  DestinationNetUnreachable = 2,
  DestinationHostUnreachable = 3,
  DestinationProtocolUnreachable = 4,
  DestinationPortUnreachable = 5,
  BadRoute = 6,
  BadDestination = 7,
  TtlExpiredTransit = 8,
  TtlExpiredReassembly = 9,
  BadOption = 10,
  BadOptionLength = 11,
  FailedToComplete = 12,
};

// One echo answer. The time is kept in microseconds as measured and in
// whole milliseconds (rounded, halves away from zero) as shown: a
// sub-millisecond answer shows as 0 ms, never as no answer.
struct EchoResponsePacket {
  std::optional<int64_t> roundTripTimeInMillis;  // absent when the echo gave no valid time
  std::optional<PingErrorResponseCode> responseCode;  // absent in traceroute hops
  std::optional<int64_t> roundTripTimeInMicros;  // as measured, when the probe gave microseconds

  bool operator==(const EchoResponsePacket&) const = default;
};

class PingTestResult : public DiagnosticTestResult {
 public:
  static constexpr int64_t MAXIMUM_ACCEPTABLE_AVERAGE_PING_RTT_IN_MILLIS = 1000;
  static constexpr int64_t MAXIMUM_PACKETS_LOST_BEFORE_WARN = 1;

  explicit PingTestResult(const DiagnosticTestParameters& parameters) : DiagnosticTestResult(parameters) {}
  explicit PingTestResult(DecodingTag tag) : DiagnosticTestResult(tag) {}

  std::optional<PingTestType> pingTestType;
  std::optional<std::string> pingTarget;  // the address or name actually pinged
  std::optional<int64_t> numAttempts;     // echo requests of the run
  std::optional<double> timeout;          // seconds allowed for each echo
  std::optional<double> totalTimeout;     // seconds allowed for the whole test
  std::optional<int64_t> averageRttInMillis;
  std::optional<int64_t> maxRttInMillis;
  std::optional<int64_t> minRttInMillis;
  std::optional<int64_t> packetsLost;
  std::vector<EchoResponsePacket> packets;  // one per echo answer, in arrival order
  bool nameResolutionFailed = false;

  // No echo record, or every one lost.
  bool noResponse() const;
  // An average round trip above 1000 ms.
  bool pingSlow() const;
  // More than one echo lost.
  bool pingLoss() const;

  // Appends one echo record: the time when it is 0 or more (else absent),
  // and the code.
  void addPingPacketWithRttInMillis(int32_t rttInMillis, PingErrorResponseCode responseCode);
  // The same from the probe's microseconds (negative: no time); the shown
  // milliseconds are rounded from them.
  void addPingPacketWithRttInMicros(int64_t rttInMicros, PingErrorResponseCode responseCode);
  // Stores each time that is 0 or more (a negative one leaves its property
  // as it was) and always the lost count.
  void setSummaryStatsWithMinRttInMillis(int32_t minRttInMillis, int32_t averageRttInMillis, int32_t maxRttInMillis,
                                         int64_t packetsLost);
  // The catalogue text of an echo outcome: "" for an answer, the code in
  // decimal for an unknown one.
  static std::string responseCodetoString(PingErrorResponseCode code);

  // Status and summary code (the first row that holds: execution error, no
  // response, loss, slowness, else a pass), then createDetails.
  void evaluateStatus() override;
  // The configuration table, the error, and the statistics with one line per
  // echo, into details.
  void createDetails();
};

}  // namespace krv::diagnostics
