// What the TCP test's suites share: a test whose connection is a scripted
// one and whose policy check answers as told.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "diagnostics/checks/tcp/tcp_test.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/scripted_tcp_connection.h"

namespace krv::diagnostics::testing_support {

// `connection` is the prepared connection until the first attempt takes it,
// then the connection of the latest attempt.
struct TcpTestBed {
  std::shared_ptr<krv::testing::ScriptedTCPConnection> connection =
      std::make_shared<krv::testing::ScriptedTCPConnection>("192.0.2.1", 443);
  std::atomic<int> made{0};
  std::atomic<int> policyAsked{0};
  std::atomic<bool> tunneledOrBlocked{false};
  // What the tunnel says of a connected connection's far end.
  std::atomic<bool> serverAnswered{true};
  std::atomic<int> outcomeAsked{0};

  DiagnosticTestParameters parameters(std::optional<std::string> host = "192.0.2.1",
                                      std::optional<int64_t> port = 443) const {
    DiagnosticTestParameters p;
    p.type = DiagnosticTestType::tcpConnect;
    p.host = std::move(host);
    p.port = port;
    return p;
  }
  TCPTest::Parts parts() {
    return TCPTest::Parts{[this](const std::string& host, int64_t port) -> std::shared_ptr<support::TCPConnection> {
                            // The prepared connection first, then a new one per attempt.
                            if (made++ > 0)
                              connection = std::make_shared<krv::testing::ScriptedTCPConnection>(host, port);
                            return connection;
                          },
                          [this](const std::optional<std::string>&, uint8_t protocol) {
                            ++policyAsked;
                            return protocol == TCPTest::kProtocolTcp && tunneledOrBlocked.load();
                          },
                          [this](support::TCPConnection&) {
                            ++outcomeAsked;
                            return serverAnswered.load();
                          }};
  }
};

}  // namespace krv::diagnostics::testing_support
