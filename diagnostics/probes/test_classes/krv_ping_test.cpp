#include "diagnostics/probes/test_classes/krv_ping_test.h"

#include <cerrno>
#include <map>
#include <utility>

#include "diagnostics/probes/test_classes/probe_test_support.h"
#include "system_vpn/tunnel_udp_session.h"

namespace krv::diagnostics {
namespace {

using diags::icmp::EchoResponse;
using diags::icmp::PingTest;

using PingCodeTable = std::map<uint16_t, PingErrorResponseCode>;

constexpr uint16_t icmpKey(uint8_t type, uint8_t code) { return static_cast<uint16_t>(type << 8 | code); }

// Built once, before any test runs; read without locking. Where a key
// repeats, the first row holds.
const PingCodeTable& ipv4PingCodes() {
  static const PingCodeTable table = {
      {icmpKey(3, 0), PingErrorResponseCode::DestinationNetUnreachable},
      {icmpKey(3, 1), PingErrorResponseCode::DestinationHostUnreachable},
      {icmpKey(3, 2), PingErrorResponseCode::DestinationProtocolUnreachable},
      {icmpKey(3, 3), PingErrorResponseCode::DestinationPortUnreachable},
      {icmpKey(3, 5), PingErrorResponseCode::BadRoute},
      {icmpKey(3, 7), PingErrorResponseCode::BadDestination},
      {icmpKey(11, 0), PingErrorResponseCode::TtlExpiredTransit},
      {icmpKey(11, 1), PingErrorResponseCode::TtlExpiredReassembly},
      {icmpKey(12, 0), PingErrorResponseCode::BadOption},
      {icmpKey(12, 1), PingErrorResponseCode::BadOptionLength},
  };
  return table;
}

const PingCodeTable& ipv6PingCodes() {
  static const PingCodeTable table = {
      {icmpKey(1, 2), PingErrorResponseCode::DestinationNetUnreachable},
      {icmpKey(1, 3), PingErrorResponseCode::DestinationHostUnreachable},
      {icmpKey(1, 4), PingErrorResponseCode::DestinationPortUnreachable},
      {icmpKey(1, 0), PingErrorResponseCode::BadRoute},
      {icmpKey(1, 6), PingErrorResponseCode::BadDestination},
      {icmpKey(3, 0), PingErrorResponseCode::TtlExpiredTransit},
      {icmpKey(3, 1), PingErrorResponseCode::TtlExpiredReassembly},
      {icmpKey(4, 0), PingErrorResponseCode::BadOption},
      {icmpKey(4, 1), PingErrorResponseCode::BadOptionLength},
      {icmpKey(4, 2), PingErrorResponseCode::BadOptionLength},
      {icmpKey(1, 1), PingErrorResponseCode::FailedToComplete},
  };
  return table;
}

// Built when the program starts, as the tables must be before any test.
[[maybe_unused]] const bool pingCodeTablesBuilt = (ipv4PingCodes(), ipv6PingCodes(), true);

}  // namespace

PingErrorResponseCode pingResponseCode(uint16_t family, uint8_t type, uint8_t code) {
  const PingCodeTable& table = family == kSilFamilyIpv4 ? ipv4PingCodes() : ipv6PingCodes();
  const auto it = table.find(icmpKey(type, code));
  return it == table.end() ? PingErrorResponseCode::FailedToComplete : it->second;
}

std::shared_ptr<KRVPingTest> KRVPingTest::initWithTestParameters(const KRVPingTestParameters* parameters) {
  if (!parameters) return nullptr;
  std::shared_ptr<KRVPingTest> test(new KRVPingTest());
  test->hostName_ = parameters->hostName;
  test->testParameters_.m_icmpPayloadSize = 56;
  test->testParameters_.m_numAttempts = parameters->numAttempts;
  test->testParameters_.m_hopLimit = 64;
  test->testParameters_.m_echoTimeout = parameters->echoTimeoutInMillis;
  test->testParameters_.m_intraEchoDelay = 500;
  test->testParameters_.m_testTimeout = -1;
  test->testParameters_.m_tunnelMode = 0;
  return test;
}

void KRVPingTest::start() {
  postToMainQueue([self = shared_from_this()] {
    if (self->state_.load() != 0) return;
    self->resolveHostName();
  });
}

void KRVPingTest::resolveHostName() {
  if (!hostName_) {
    complete(missingHostAddressError(), nullptr);
    return;
  }
  if (const std::optional<SilAddress> address = numericHostAddress(*hostName_)) {
    state_ = 2;
    testParameters_.m_remoteHostAddress = *address;
    startPingTest();
    return;
  }
  state_ = 1;
  testParameters_.m_remoteHostName = *hostName_;
  tunnelDns_ = KRVTunnelDns::create();
  if (!tunnelDns_) {
    complete(hostNotResolvedError(), nullptr);
    return;
  }
  const std::weak_ptr<KRVPingTest> weak = weak_from_this();
  lookUpProbeTarget(tunnelDns_, *hostName_, [weak](std::optional<SilAddress> first) {
    const auto self = weak.lock();
    if (!self || self->state_.load() != 1) return;
    if (!first) {
      self->complete(hostNotResolvedError(), nullptr);
      return;
    }
    self->state_ = 2;
    self->testParameters_.m_remoteHostAddress = *first;
    self->startPingTest();
  });
}

void KRVPingTest::startPingTest() {
  pingTest_ = diags::icmp::PingTest::create(testParameters_);
  if (!pingTest_) {
    complete(netext::posixProviderError(EINVAL), nullptr);
    return;
  }
  state_ = 3;
  const std::weak_ptr<KRVPingTest> weak = weak_from_this();
  pingTest_->start([weak](const PingTest::TestResults& results) {
    if (const auto self = weak.lock()) self->complete(errorForEngineStatus(results.status), &results);
  });
}

void KRVPingTest::complete(const netext::OptionalError& error, const PingTest::TestResults* results) {
  if (state_.exchange(4) == 4) return;
  const std::shared_ptr<KRVPingTestDelegate> delegate = delegate_.lock();
  if (!delegate) return;
  testResults_ = results;
  delegate->pingTestComplete(*this, results ? this : nullptr, error);
  testResults_ = nullptr;
}

void KRVPingTest::cancelWithTimeout(bool timedOut) {
  postToMainQueue([self = shared_from_this(), timedOut] { self->cancelOnMainQueue(timedOut); });
}

void KRVPingTest::cancelOnMainQueue(bool timedOut) {
  switch (state_.load()) {
    case 3:
      pingTest_->cancel(timedOut ? kStatusTimeout : kStatusCancelled);
      break;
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

void KRVPingTest::getTestResults(PingTestResult& result) const {
  if (testResults_) transferPingResults(*testResults_, result);
}

void transferPingResults(const PingTest::TestResults& results, PingTestResult& result) {
  for (const EchoResponse& echo : results.echoResponses) {
    if (echo.status < 0) {
      result.addPingPacketWithRttInMillis(-1, PingErrorResponseCode::TimedOut);
    } else if (echo.isEchoReply()) {
      result.addPingPacketWithRttInMicros(echo.roundTripTimeUs, PingErrorResponseCode::Success);
    } else {
      result.addPingPacketWithRttInMillis(-1, pingResponseCode(silFamily(echo.remoteAddress), echo.icmpType,
                                                               echo.icmpCode));
    }
  }
  result.setSummaryStatsWithMinRttInMillis(
      static_cast<int32_t>(results.minRtt), static_cast<int32_t>(results.avgRtt), static_cast<int32_t>(results.maxRtt),
      static_cast<int64_t>(results.echoResponses.size()) - results.numEchoReplies);
}

}  // namespace krv::diagnostics
