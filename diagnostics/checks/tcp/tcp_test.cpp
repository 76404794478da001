#include "diagnostics/checks/tcp/tcp_test.h"

#include <arpa/inet.h>

#include "diagnostics/probes/policy_check/krv_policy_check.h"
#include "localization/localizations.h"
#include "reporting/model/tessaru_connection_state.h"
#include "support/http/krv_localized_network_error.h"
#include "support/logging/logger.h"
#include "support/tcp/vpn_tunnel_tcp_connection.h"
#include "support/text/date.h"
#include "support/text/text_helpers.h"

namespace krv::diagnostics {

using support::ErrorMessage;
using support::Logger;

// The attempt's state, shared with the connection as its delegate (held
// weakly by the connection, strongly by the test).
class TCPTest::Attempt final : public support::TCPConnectionDelegate {
 public:
  Attempt(std::shared_ptr<TCPTestResult> result, std::function<bool(support::TCPConnection&)> serverAnswered)
      : result(std::move(result)), serverAnswered(std::move(serverAnswered)) {}

  void didConnect(support::TCPConnection& sender, const std::optional<std::string>& remoteAddress) override {
    // Asked before the lock: the connection answers from its own state.
    const bool answered = serverAnswered && serverAnswered(sender);
    std::shared_ptr<support::TCPConnection> connection;
    {
      std::lock_guard g(lock);
      if (done) return;
      if (answered && startTime) {
        result->connectTime =
            support::Date::now().timeIntervalSinceReferenceDate - startTime->timeIntervalSinceReferenceDate;
      }
      result->connectOutcomeUnknown = !answered;
      if (remoteAddress) result->ipAddress = remoteAddress;
      connection = finishLocked();
    }
    end(connection);
  }
  void readyForWrite(support::TCPConnection&) override {}
  void readyForRead(support::TCPConnection&) override {}
  void didFailWithError(support::TCPConnection&, std::optional<support::KRVLocalizedNetworkError> error) override {
    std::shared_ptr<support::TCPConnection> connection;
    {
      std::lock_guard g(lock);
      if (done) return;
      result->executionError = error ? std::optional<std::string>(support::errorDescription(*error)) : std::nullopt;
      connection = finishLocked();
    }
    end(connection);
  }

  // Marks the end and takes the connection out; the caller closes it and
  // leaves the group without the lock.
  std::shared_ptr<support::TCPConnection> finishLocked() {
    done = true;
    leaveGroup = started;
    started = false;
    return std::move(connection);
  }
  void end(const std::shared_ptr<support::TCPConnection>& connection) {
    if (connection) connection->close();
    bool leave = false;
    {
      std::lock_guard g(lock);
      leave = leaveGroup;
      leaveGroup = false;
    }
    if (leave) group.leave();
  }

  std::mutex lock;
  bool done = false;
  bool started = false;
  bool leaveGroup = false;
  std::optional<support::Date> startTime;
  std::shared_ptr<support::TCPConnection> connection;
  const std::shared_ptr<TCPTestResult> result;
  const std::function<bool(support::TCPConnection&)> serverAnswered;
  KRVDispatchGroup group;
};

TCPTest::Parts TCPTest::tunnelParts() {
  return Parts{[](const std::string& host, int64_t port) -> std::shared_ptr<support::TCPConnection> {
                 return support::VPNTunnelTCPConnection::create(host, port, 0);
               },
               [](const std::optional<std::string>& address, uint8_t protocol) {
                 return KRVPolicyCheck::isTunneledOrBlocked(address, protocol);
               },
               [](support::TCPConnection& connection) {
                 auto* tunnel = dynamic_cast<support::VPNTunnelTCPConnection*>(&connection);
                 return tunnel &&
                        tunnel->flowConnectOutcome() == support::TunnelFlowConnectOutcome::kServerAnswered;
               }};
}

namespace {

bool isAddressLiteral(const std::string& host) {
  in6_addr bytes{};
  return ::inet_pton(AF_INET, host.c_str(), &bytes) == 1 || ::inet_pton(AF_INET6, host.c_str(), &bytes) == 1;
}

std::shared_ptr<TCPTestResult> makeResult(const DiagnosticTestParameters& parameters) {
  auto result = std::make_shared<TCPTestResult>(parameters);
  result->targetHost = parameters.host;
  result->port = parameters.port;
  // An address given as the target is the address connected to: nothing
  // is resolved, so a failed attempt is no failed resolution.
  if (parameters.host && isAddressLiteral(*parameters.host)) result->ipAddress = parameters.host;
  return result;
}

}  // namespace

TCPTest::TCPTest(const DiagnosticTestParameters& parameters, Parts parts, int64_t timeoutSec)
    : host_(parameters.host),
      port_(parameters.port),
      parts_(std::move(parts)),
      timeoutSec_(timeoutSec),
      attempt_(std::make_shared<Attempt>(makeResult(parameters), parts_.serverAnswered)) {}

TCPTest::~TCPTest() {
  std::shared_ptr<support::TCPConnection> connection;
  {
    std::lock_guard g(attempt_->lock);
    connection = std::move(attempt_->connection);
  }
  if (connection) connection->close();
}

std::string TCPTest::summary() {
  return "Tcp (" +
         support::TextUtil::formatDictionary(
             {{"host", host_}, {"port", port_ ? std::optional<std::string>(std::to_string(*port_)) : std::nullopt}}) +
         ")";
}

void TCPTest::execute(TestConnectionState tessaruState) {
  const std::shared_ptr<TCPTestResult>& result = attempt_->result;
  if (!host_ || !port_) {
    Logger::error(ErrorMessage::EV_DATAPIPE_HOST_PORT_NOT_SPECIFIED);
    std::lock_guard g(attempt_->lock);
    result->executionError = Localizations::MissingRequiredSettingsForTest();
    return;
  }
  if (tessaruState && reporting::TessaruConnection::isConnectingOrUnreachable(*tessaruState) &&
      parts_.isTunneledOrBlocked && parts_.isTunneledOrBlocked(host_, kProtocolTcp)) {
    Logger::debug(ErrorMessage::EV_DIAGS_TEST_CANCEL, summary());
    {
      std::lock_guard g(attempt_->lock);
      result->executionError = Localizations::CanceledDueToUnreachable();
    }
    cancel();
    return;
  }
  std::shared_ptr<support::TCPConnection> connection;
  {
    std::lock_guard g(attempt_->lock);
    if (attempt_->done) return;
    attempt_->startTime = support::Date::now();
    connection = parts_.makeConnection ? parts_.makeConnection(*host_, *port_) : nullptr;
    if (!connection) {
      result->executionError = Localizations::TestNotRun();
      attempt_->done = true;
      return;
    }
    attempt_->started = true;
    attempt_->group.enter();
    attempt_->connection = connection;
  }
  connection->setTimeout(kTimeoutSec);
  connection->setDelegate(attempt_);
  connection->open();
  if (attempt_->group.wait(static_cast<uint32_t>(timeoutSec_))) return;
  {
    std::lock_guard g(attempt_->lock);
    if (attempt_->done) return;
    result->executionError = Localizations::TestTimedOut();
    result->didTimeOut = true;
    connection = attempt_->finishLocked();
  }
  attempt_->end(connection);
}

void TCPTest::cancel() {
  std::shared_ptr<support::TCPConnection> connection;
  {
    std::lock_guard g(attempt_->lock);
    if (attempt_->done) return;
    connection = attempt_->finishLocked();
  }
  attempt_->end(connection);
}

std::shared_ptr<DiagnosticTestResult> TCPTest::getResult() {
  std::lock_guard g(attempt_->lock);
  attempt_->result->evaluateStatus();
  return attempt_->result;
}

}  // namespace krv::diagnostics
