// Network namespaces for privileged tests.
//
// A privileged test creates its own uniquely named namespaces (and veth pairs
// between them), runs its traffic only inside them, and removes them when the
// helper goes out of scope. KRV_REQUIRE_PRIVILEGES() at the top of such a test
// skips it with a clear message when the process is not root (outside CI) and
// fails it inside CI (CI=true), where the facility must be present.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/engine_test.h"

namespace krv::testing {

// Empty when namespaces, veth and TUN can be used; otherwise why not.
std::string privilegeProblem();

#define KRV_REQUIRE_PRIVILEGES()                                                           \
  do {                                                                                     \
    const std::string krvProblem_ = ::krv::testing::privilegeProblem();                    \
    if (!krvProblem_.empty()) {                                                            \
      if (::krv::testing::runningInCi()) FAIL() << "privileged test cannot run: " << krvProblem_; \
      GTEST_SKIP() << "privileged test skipped: " << krvProblem_;                          \
    }                                                                                      \
  } while (0)


// Runs a shell command line; returns its exit status (-1 when it could not run).
int runCommand(const std::string& commandLine, std::string* output = nullptr);

class NetNamespace {
 public:
  // Creates "krvt<pid>_<tag><n>" and brings its loopback up.
  explicit NetNamespace(const std::string& tag);
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& name() const { return name_; }
  bool ok() const { return ok_; }
  // What `ip` said when the namespace could not be made.
  const std::string& error() const { return error_; }

  // Runs a command inside the namespace ("ip addr add ..."); returns its status.
  int exec(const std::string& commandLine, std::string* output = nullptr) const;

  // Runs `fn` on a thread that has entered the namespace (sockets created
  // there belong to it); returns after fn returns.
  void runInside(const std::function<void()>& fn) const;

  // Connects this namespace and `peer` with a veth pair and assigns the given
  // addresses with prefix ("10.1.0.1/24"). Returns false on failure.
  bool linkTo(NetNamespace& peer, const std::string& localIfName, const std::string& localAddr,
              const std::string& peerIfName, const std::string& peerAddr);

 private:
  std::string name_;
  std::string error_;
  bool ok_ = false;
};

}  // namespace krv::testing
