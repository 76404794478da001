// FreeRADIUS as the tests' EAP server: a self-contained configuration written
// into a temporary folder (radiusd.conf with one client of a random secret,
// a users file, eap with gtc and mschapv2, NT-domain stripping for realms
// and mschap, pap; log and run folders there; the package's dictionaries),
// "freeradius -f" on a free loopback port, ready once it holds that port
// (another port is tried when another process took it first; the wait is
// the test wait bound, a watchdog), stopped with SIGTERM (SIGKILL after
// 5 s). One instance per test program.
//
// Without the package (scripts/bootstrap installs it) the tests skip with a
// message; under CI (CI set) they fail.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/temp_dir.h"

namespace krv::testing {

class FreeRadiusFixture {
 public:
  struct User {
    std::string name;
    std::string password;
  };
  // The program's instance, started on first use (null when FreeRADIUS is
  // missing or did not start; why() says so).
  static FreeRadiusFixture* shared();
  static const std::string& why();

  // EAP-TLS and PEAP: an instance per TLS maximum ("1.2", "1.3") and
  // default EAP type, with tls-common on the given PEM files' contents (the
  // server's chain, its key, the CAs of client certificates), TLS 1.2 at
  // least, fragments of 1024 bytes, and peap with an inner-tunnel server
  // (mschapv2, gtc). Started on first use.
  struct TlsSetup {
    std::string serverChainPem;
    std::string serverKeyPem;
    std::string clientCaPem;
    std::string maxVersion = "1.2";
    std::string defaultEapType = "tls";  // what the server proposes first
  };
  static FreeRadiusFixture* sharedTls(const TlsSetup& setup);

  uint16_t port() const { return port_; }
  const std::string& secret() const { return secret_; }
  const std::string& logPath() const { return logPath_; }
  ~FreeRadiusFixture();

 private:
  FreeRadiusFixture() = default;
  bool start(std::string& error);
  bool startOnce(std::string& error, bool* portTaken);
  TempDir dir_;
  uint16_t port_ = 0;
  std::string secret_;
  std::string logPath_;
  int pid_ = -1;
  bool withTls_ = false;
  TlsSetup tls_;
};

// The users every test program's server knows.
inline constexpr const char* kRadiusUser = "alice";
inline constexpr const char* kRadiusPassword = "Wonder!and1";

}  // namespace krv::testing

// Skips (or, under CI, fails) a test when the server is not there.
#define KRV_REQUIRE_FREERADIUS(server)                                                      \
  auto* server = ::krv::testing::FreeRadiusFixture::shared();                               \
  if (!server) {                                                                            \
    if (std::getenv("CI")) FAIL() << "FreeRADIUS: " << ::krv::testing::FreeRadiusFixture::why(); \
    GTEST_SKIP() << "FreeRADIUS: " << ::krv::testing::FreeRadiusFixture::why();             \
  }
