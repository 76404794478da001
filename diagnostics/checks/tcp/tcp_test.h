// TCPTest: the diagnostics test of the type "tcp-connect". It opens one TCP
// connection through the tunnel to the configured host and port and records
// how long it took to connect and the address connected to, or the error,
// in its TCPTestResult. It is skipped while the tunnel is connecting or its
// server unreachable when the policy would tunnel or block the host.
//
// The connection through the tunnel is taken by the tunnel on the device's
// side and carried on to the gateway, so its being connected says nothing
// by itself: the verdict is the gateway's (the connection's far end
// answered), "unknown" when the tunnel completed the device's end without
// the gateway's word, and a failure when the gateway refused it.
//
// The connection is closed as soon as its outcome is known, and also on the
// time-out and on cancel, so no attempt outlives its test. Exactly one of
// connected, failed, the time-out and cancel writes the outcome: they all
// decide under the test's lock, and nothing is called out of the test while
// that lock is held. execute() waits at most timeoutSec (on the process
// clock); cancel() never waits.
//
// The connection and the policy check come from Parts (the tunnel's
// connection and KRVPolicyCheck by default; tests hand in scripted ones).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "diagnostics/model/tcp_and_traceroute_results.h"
#include "diagnostics/checks/executor/network_test.h"
#include "shared/dispatch_group.h"
#include "support/http/tcp_connection.h"

namespace krv::diagnostics {

class TCPTest final : public DiagnosticTest {
 public:
  static constexpr int64_t kTimeoutSec = 30;
  static constexpr uint8_t kProtocolTcp = 6;

  struct Parts {
    // A connection to (host, port); null when none can be made.
    std::function<std::shared_ptr<support::TCPConnection>(const std::string&, int64_t)> makeConnection;
    // Whether traffic to the address with the IP protocol would be tunnelled
    // or blocked.
    std::function<bool(const std::optional<std::string>&, uint8_t)> isTunneledOrBlocked;
    // Asked of a connection that reports itself connected: whether its far
    // end answered (the gateway said the server connected). Empty: never
    // known.
    std::function<bool(support::TCPConnection&)> serverAnswered;
  };
  // VPNTunnelTCPConnection (I/O limit 0: its default) with the tunnel's word
  // on its flow, and KRVPolicyCheck.
  static Parts tunnelParts();

  explicit TCPTest(const DiagnosticTestParameters& parameters, Parts parts = tunnelParts(),
                   int64_t timeoutSec = kTimeoutSec);
  ~TCPTest() override;

  void execute(TestConnectionState tessaruState) override;
  void cancel() override;
  std::string summary() override;
  std::shared_ptr<DiagnosticTestResult> getResult() override;
  int64_t timeoutSec() const override { return timeoutSec_; }

 private:
  class Attempt;

  const std::optional<std::string> host_;
  const std::optional<int64_t> port_;
  const Parts parts_;
  const int64_t timeoutSec_;
  const std::shared_ptr<Attempt> attempt_;
};

}  // namespace krv::diagnostics
