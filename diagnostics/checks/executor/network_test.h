// NetworkTest and DiagnosticTest: what the test executor needs of every test
// it runs. The executor calls summary(), execute(), (for a diagnostics test)
// getResult(), then summary() again on its serial queue, one test at a time;
// cancel() (with a summary() for the log) comes from whichever thread asks
// for the cancellation, possibly while execute() runs, so each test guards
// what cancel() touches. execute() returns only once the test is over; a test
// reports its outcome only through its result, never by a status or throw.
//
// NetworkTestFactory builds the tests of a run from the server's settings;
// the executor owns one (BuiltNetworkTestFactory in production, a scripted
// one in tests). NetworkTestLimits holds the time limits that tests shorten.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "reporting/model/tessaru_connection_state.h"

namespace krv::support {
class KRVURLSessionConfiguration;
}  // namespace krv::support

namespace krv::diagnostics {

class BandwidthTestResult;
class BandwidthTestSettings;
class DiagnosticTestParameters;
class DiagnosticTestResult;

// The tunnel connection state handed to every test of a run; absent when the
// engine's number is outside the eight known states.
using TestConnectionState = std::optional<reporting::TessaruConnectionState>;

class NetworkTest {
 public:
  virtual ~NetworkTest() = default;
  virtual void execute(TestConnectionState tessaruState) = 0;
  virtual void cancel() = 0;
  virtual std::string summary() = 0;
};

class DiagnosticTest : public NetworkTest {
 public:
  // Lets the result evaluate its final status, then returns the result the
  // test created at construction.
  virtual std::shared_ptr<DiagnosticTestResult> getResult() = 0;
  // The test's own time limit in seconds (the executor does not read it).
  virtual int64_t timeoutSec() const = 0;
};

// Time limits of the executor and its tests, in milliseconds of the process
// clock (monotonic). Tests shorten them; production uses the defaults.
struct NetworkTestLimits {
  uint64_t settlingDelayMs = 15000;     // after a timed-out or cancelled bandwidth run
  uint64_t queuedTestDelayMs = 1000;    // before the queued request after a run
  uint64_t settlingWaitMs = 20000;      // a bandwidth test's bound on its settling wait
  uint64_t requestTimeoutMs = 60000;    // an HTTP request of the bandwidth run
  uint64_t httpTestTimeoutMs = 30000;   // the HTTP test's attempt
  uint64_t longTestTimeoutMs = 120000;  // the web-resource test as a whole
};

class NetworkTestFactory {
 public:
  virtual ~NetworkTestFactory() = default;
  // The three tests of a bandwidth run; each shares `result` with the others.
  virtual std::shared_ptr<NetworkTest> makeLatencyTest(const support::KRVURLSessionConfiguration& config,
                                                       const std::string& serverURL,
                                                       const BandwidthTestSettings& settings,
                                                       const std::shared_ptr<BandwidthTestResult>& result) = 0;
  virtual std::shared_ptr<NetworkTest> makeDownloadTest(const support::KRVURLSessionConfiguration& config,
                                                        const std::string& serverURL,
                                                        const BandwidthTestSettings& settings,
                                                        const std::shared_ptr<BandwidthTestResult>& result,
                                                        uint32_t activeAdapterIndex) = 0;
  virtual std::shared_ptr<NetworkTest> makeUploadTest(const support::KRVURLSessionConfiguration& config,
                                                      const std::string& serverURL,
                                                      const BandwidthTestSettings& settings,
                                                      const std::shared_ptr<BandwidthTestResult>& result,
                                                      uint32_t activeAdapterIndex) = 0;
  // The test of one configured entry whose type is known (not "unknown");
  // null when no test of that type can be made.
  virtual std::shared_ptr<DiagnosticTest> makeDiagnosticTest(const DiagnosticTestParameters& parameters,
                                                             std::optional<uint32_t> activeAdapterIndex) = 0;
};

}  // namespace krv::diagnostics
