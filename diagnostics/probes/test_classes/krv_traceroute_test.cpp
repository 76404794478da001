#include "diagnostics/probes/test_classes/krv_traceroute_test.h"

#include <cerrno>
#include <new>
#include <utility>

#include "diagnostics/probes/test_classes/probe_test_support.h"
#include "system_vpn/tunnel_udp_session.h"
#include "net/packet/dns_name.h"

namespace krv::diagnostics {

using diags::icmp::EchoResponse;
using diags::icmp::TracerouteTest;

// --- hops and the name cache -------------------------------------------------------------------

std::unique_ptr<KRVTracerouteHop> KRVTracerouteHop::initWithHopLimit(uint8_t hopLimit) {
  return std::unique_ptr<KRVTracerouteHop>(new (std::nothrow) KRVTracerouteHop(hopLimit));
}

bool KRVTracerouteDnsCache::addAddressEntry(const std::string& address) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  if (state_ != 0 || dnsCache_.count(address) != 0) return false;
  dnsCache_[address] = std::nullopt;
  ++outstandingRequests_;
  return true;
}

std::optional<std::string> KRVTracerouteDnsCache::getAddressEntry(const std::string& address) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  const auto it = dnsCache_.find(address);
  return it == dnsCache_.end() ? std::nullopt : it->second;
}

bool KRVTracerouteDnsCache::hasAddressEntry(const std::string& address) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  return dnsCache_.count(address) != 0;
}

void KRVTracerouteDnsCache::completeAddressEntry(const std::string& address, const std::vector<std::string>* hostNames) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  --outstandingRequests_;
  if (hostNames && !hostNames->empty()) dnsCache_[address] = hostNames->front();
  if (state_ == 1 && outstandingRequests_ == 0 && cacheCompleteCallback_) {
    const std::function<void()> callback = std::move(cacheCompleteCallback_);
    cacheCompleteCallback_ = nullptr;
    callback();
  }
}

void KRVTracerouteDnsCache::signalForCompletion(std::function<void()> callback) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  state_ = 1;
  cacheCompleteCallback_ = std::move(callback);
  if (outstandingRequests_ == 0 && cacheCompleteCallback_) {
    const std::function<void()> run = std::move(cacheCompleteCallback_);
    cacheCompleteCallback_ = nullptr;
    run();
  }
}

// --- the test ------------------------------------------------------------------------------------

std::shared_ptr<KRVTracerouteTest> KRVTracerouteTest::initWithTestParameters(
    const KRVTracerouteTestParameters* parameters) {
  if (!parameters) return nullptr;
  std::shared_ptr<KRVTracerouteTest> test(new KRVTracerouteTest());
  test->remoteHostName_ = parameters->remoteHostName;
  TracerouteTest::TestParameters& p = test->testParameters_;
  p.icmpPayloadSize = 56;
  p.numAttempts = parameters->numAttempts;
  p.minHopLimit = 1;
  p.maxHopLimit = parameters->maxHopLimit;
  p.echoTimeout = parameters->echoTimeoutInMillis;
  p.minInterEchoDelay = 100;
  p.maxInterEchoDelay = 100;
  p.minInterHopLimitDelay = 100;
  p.maxInterHopLimitDelay = -1;
  p.testTimeout = parameters->testTimeoutInMillis;
  p.tunnelMode = 0;
  test->tunnelDns_ = KRVTunnelDns::create();
  return test;
}

void KRVTracerouteTest::start() {
  postToMainQueue([self = shared_from_this()] {
    if (self->state_.load() != 0) return;
    self->resolveHostName();
  });
}

void KRVTracerouteTest::resolveHostName() {
  if (!remoteHostName_) {
    complete(missingHostAddressError(), nullptr);
    return;
  }
  if (const std::optional<SilAddress> address = numericHostAddress(*remoteHostName_)) {
    state_ = 2;
    testParameters_.remoteHostAddress = *address;
    startTracerouteTest();
    return;
  }
  state_ = 1;
  testParameters_.remoteHostName = *remoteHostName_;
  if (!tunnelDns_) {
    complete(hostNotResolvedError(), nullptr);
    return;
  }
  const std::weak_ptr<KRVTracerouteTest> weak = weak_from_this();
  lookUpProbeTarget(tunnelDns_, *remoteHostName_, [weak](std::optional<SilAddress> first) {
    const auto self = weak.lock();
    if (!self || self->state_.load() != 1) return;
    if (!first) {
      self->complete(hostNotResolvedError(), nullptr);
      return;
    }
    self->state_ = 2;
    self->testParameters_.remoteHostAddress = *first;
    self->startTracerouteTest();
  });
}

void KRVTracerouteTest::startTracerouteTest() {
  tracerouteTest_ = TracerouteTest::create(testParameters_);
  if (!tracerouteTest_) {
    complete(netext::posixProviderError(EINVAL), nullptr);
    return;
  }
  state_ = 3;
  dnsCache_ = std::make_shared<KRVTracerouteDnsCache>();
  const std::weak_ptr<KRVTracerouteTest> weak = weak_from_this();
  tracerouteTest_->start(
      [weak](const TracerouteTest::TestResults& results) {
        const auto self = weak.lock();
        if (!self) return;
        auto copy = std::make_shared<TracerouteTest::TestResults>(results);
        self->dnsCache_->signalForCompletion([weak, copy] {
          if (const auto test = weak.lock()) test->complete(errorForEngineStatus(copy->status), copy.get());
        });
      },
      [weak](uint8_t hopLimit, uint32_t number, Status status, const SilAddress& from, uint8_t type, uint8_t code,
             const void* payload, uint16_t size, int64_t rtt) {
        onEchoResponse(hopLimit, number, status, from, type, code, payload, size, rtt, weak.lock());
      });
}

void KRVTracerouteTest::onEchoResponse(uint8_t, uint32_t, Status status, const SilAddress& from, uint8_t, uint8_t,
                                       const void*, uint16_t, int64_t, const std::shared_ptr<KRVTracerouteTest>& test) {
  if (status < 0 || !test || !test->dnsCache_ || !test->tunnelDns_) return;
  const std::string address = diags::icmp::probeAddressText(from);
  if (address.empty() || !test->dnsCache_->addAddressEntry(address)) return;
  DnsName reverse;
  if (dnsReverseName(reverse, &from) != kStatusSuccess) {
    test->dnsCache_->completeAddressEntry(address, nullptr);
    return;
  }
  test->tunnelDns_->queryWithAddress(reverse.text, [test, address](const std::vector<std::string>& names) {
    test->dnsCache_->completeAddressEntry(address, &names);
  });
}

void KRVTracerouteTest::complete(const netext::OptionalError& error, const TracerouteTest::TestResults* results) {
  if (state_.exchange(4) == 4) return;
  const std::shared_ptr<KRVTracerouteTestDelegate> delegate = delegate_.lock();
  if (!delegate) return;
  testResults_ = results;
  delegate->tracerouteTestComplete(*this, results ? this : nullptr, error);
  testResults_ = nullptr;
}

void KRVTracerouteTest::cancelWithTimeout(bool timedOut) {
  postToMainQueue([self = shared_from_this(), timedOut] { self->cancelOnMainQueue(timedOut); });
}

void KRVTracerouteTest::cancelOnMainQueue(bool timedOut) {
  switch (state_.load()) {
    case 3: {
      // The resolver first ends every outstanding name look-up; then the
      // engine stops, and its completion reports.
      const std::weak_ptr<KRVTracerouteTest> weak = weak_from_this();
      const Status status = timedOut ? kStatusTimeout : kStatusCancelled;
      auto stopEngine = [weak, status] {
        if (const auto self = weak.lock()) self->tracerouteTest_->cancel(status);
      };
      if (tunnelDns_) {
        tunnelDns_->cancel(stopEngine);
      } else {
        stopEngine();
      }
      break;
    }
    case 1:
      if (tunnelDns_) tunnelDns_->cancel();
      tunnelDns_.reset();
      complete(cancelledError(timedOut), nullptr);
      break;
    case 0:
      complete(cancelledError(timedOut), nullptr);
      break;
    default:
      break;
  }
}

void KRVTracerouteTest::getTestResults(TracerouteTestResult& result) const {
  if (testResults_) transferTracerouteResults(*testResults_, testParameters_.minHopLimit, dnsCache_.get(), result);
}

void transferTracerouteResults(const TracerouteTest::TestResults& results, uint32_t minHopLimit,
                               KRVTracerouteDnsCache* names, TracerouteTestResult& result) {
  uint32_t hopLimit = minHopLimit;
  for (const std::vector<EchoResponse>& echoes : results.hops) {
    std::optional<SilAddress> remembered;
    std::unique_ptr<KRVTracerouteHop> hop;
    for (const EchoResponse& echo : echoes) {
      // An echo without an outcome (an empty record, status 2) counts as
      // not answered.
      const bool answered = echo.status >= 0 && echo.status != kStatusPending;
      if (hop && remembered && answered && !sockAddressIpEqual(&echo.remoteAddress, &*remembered)) {
        result.addTracerouteHop(*hop);  // a second responder at this hop limit: a record of its own
        remembered.reset();
        hop.reset();
      }
      if (hop && !remembered && answered) {
        remembered = echo.remoteAddress;
        hop->remoteHostAddress = diags::icmp::probeAddressText(echo.remoteAddress);
      }
      if (!hop) {
        hop = KRVTracerouteHop::initWithHopLimit(static_cast<uint8_t>(hopLimit));
        if (!hop) {
          result.executionError = netext::posixProviderError(ENOMEM).description;
          return;
        }
        if (answered) {
          remembered = echo.remoteAddress;
          const std::string address = diags::icmp::probeAddressText(echo.remoteAddress);
          hop->remoteHostAddress = address;
          if (names) hop->remoteHostName = names->getAddressEntry(address);
        }
      }
      hop->addPacket(answered ? echo.roundTripTimeUs : -1);
    }
    if (hop) result.addTracerouteHop(*hop);
    ++hopLimit;
  }
}

}  // namespace krv::diagnostics
