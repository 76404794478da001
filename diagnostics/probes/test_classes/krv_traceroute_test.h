// KRVTracerouteTest: one traceroute for the diagnostics' traceroute test. It
// resolves its target like the ping test class, drives the traceroute engine
// (diags::icmp::TracerouteTest) inside the tunnel, looks up the name of every
// responding hop address through its tunnel DNS resolver while the engine
// runs, and tells its delegate once, after every started look-up has ended.
// During that call the delegate may have the test turn the engine's per-hop
// echo lists into KRVTracerouteHop records of its TracerouteTestResult.
//
// KRVTracerouteDnsCache holds the names found and runs the completion when
// the last look-up is done; it serialises the engine's thread, the
// resolver's queue and the main queue with its own recursive lock, under
// which the completion (and so the delegate, and its transfer) runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/model/tcp_and_traceroute_results.h"
#include "diagnostics/probes/dns/krv_tunnel_dns.h"
#include "diagnostics/probes/icmp/traceroute_engine.h"
#include "system_vpn/provider_error.h"

namespace krv::diagnostics {

struct KRVTracerouteTestParameters {
  std::optional<std::string> remoteHostName;
  uint32_t numAttempts = 3;
  uint8_t maxHopLimit = 30;
  uint32_t echoTimeoutInMillis = 2000;
  uint32_t testTimeoutInMillis = 120000;
};

// One responder at one hop limit.
class KRVTracerouteHop {
 public:
  explicit KRVTracerouteHop(uint8_t hopLimit) : hopLimit(hopLimit) {}
  static std::unique_ptr<KRVTracerouteHop> initWithHopLimit(uint8_t hopLimit);
  // One echo: its round-trip time in microseconds (0 for an answer within
  // a microsecond), -1 when no reply came.
  void addPacket(int64_t roundTripTimeUs) { echoResponseRttsInMicros.push_back(roundTripTimeUs); }

  const uint8_t hopLimit;
  std::optional<std::string> remoteHostAddress;
  std::vector<int64_t> echoResponseRttsInMicros;
  std::optional<std::string> remoteHostName;
};

// The names of the responders, by address text.
class KRVTracerouteDnsCache {
 public:
  // A new address while collecting: stored as pending, one look-up more;
  // false otherwise.
  bool addAddressEntry(const std::string& address);
  // The name found; none while pending, when none was found or for an
  // unknown address.
  std::optional<std::string> getAddressEntry(const std::string& address);
  bool hasAddressEntry(const std::string& address);
  // One look-up less; the first name is kept. Runs the completion, under
  // the lock, when it was requested and this was the last look-up.
  void completeAddressEntry(const std::string& address, const std::vector<std::string>* hostNames);
  // Stops collecting; runs `callback` now (under the lock) when no look-up
  // is outstanding, else when the last one ends.
  void signalForCompletion(std::function<void()> callback);

 private:
  std::recursive_mutex mutex_;
  std::map<std::string, std::optional<std::string>> dnsCache_;  // none: pending or not found
  int32_t outstandingRequests_ = 0;
  int64_t state_ = 0;  // 0 collecting, 1 completion requested
  std::function<void()> cacheCompleteCallback_;
};

class KRVTracerouteTest;

// The engine's table into the result record: per hop limit (from
// `minHopLimit`) one hop per responder, each with its echoes' times in
// microseconds (-1 without an answer) and the responder's name from
// `names` when given. What getTestResults does.
void transferTracerouteResults(const diags::icmp::TracerouteTest::TestResults& results, uint32_t minHopLimit,
                               KRVTracerouteDnsCache* names, TracerouteTestResult& result);

class KRVTracerouteTestDelegate {
 public:
  virtual ~KRVTracerouteTestDelegate() = default;
  // `results`: the test, whose getTestResults may be called during this call
  // only (and on the calling thread), or null without engine results.
  virtual void tracerouteTestComplete(KRVTracerouteTest& test, KRVTracerouteTest* results,
                                      const netext::OptionalError& error) = 0;
};

class KRVTracerouteTest : public std::enable_shared_from_this<KRVTracerouteTest> {
 public:
  // Null without parameters. Creates the test's resolver, which opens its
  // reverse session at once.
  static std::shared_ptr<KRVTracerouteTest> initWithTestParameters(const KRVTracerouteTestParameters* parameters);

  void setDelegate(std::weak_ptr<KRVTracerouteTestDelegate> delegate) { delegate_ = std::move(delegate); }
  void start();
  void cancelWithTimeout(bool timedOut);
  // Valid only during the delegate's call.
  void getTestResults(TracerouteTestResult& result) const;

  int32_t state() const { return state_.load(); }
  const diags::icmp::TracerouteTest::TestParameters& engineParameters() const { return testParameters_; }

  // Every echo outcome the engine reports: starts the name look-up of a new
  // responder while the cache collects. Runs on the engine's thread.
  static void onEchoResponse(uint8_t hopLimit, uint32_t number, Status status, const SilAddress& from, uint8_t type,
                             uint8_t code, const void* payload, uint16_t payloadSize, int64_t roundTripTime,
                             const std::shared_ptr<KRVTracerouteTest>& test);

 private:
  KRVTracerouteTest() = default;

  void resolveHostName();
  void startTracerouteTest();
  void complete(const netext::OptionalError& error, const diags::icmp::TracerouteTest::TestResults* results);
  void cancelOnMainQueue(bool timedOut);

  std::atomic<int32_t> state_{0};
  diags::icmp::TracerouteTest::TestParameters testParameters_;
  std::shared_ptr<diags::icmp::TracerouteTest> tracerouteTest_;
  const diags::icmp::TracerouteTest::TestResults* testResults_ = nullptr;
  std::weak_ptr<KRVTracerouteTestDelegate> delegate_;
  std::optional<std::string> remoteHostName_;
  std::shared_ptr<KRVTunnelDns> tunnelDns_;
  std::shared_ptr<KRVTracerouteDnsCache> dnsCache_;  // set before the engine starts, then only read
};

}  // namespace krv::diagnostics
