// Authorizer: the authorization that a save of a VPN profile asks for before
// it writes to the system's VPN configuration store (a reference created
// with no rights, no environment and user interaction allowed, handed to the
// store and freed afterwards).
//
// On this platform the store is the provider host's control socket, whose
// peer check (the installed application's user and executable) is the
// authorization: AuthorizerImpl always succeeds and never prompts an
// administrator. The one test double, tests/fixtures/fake_authorizer.h,
// fails on request.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace krv::platform {

// The statuses of an authorization's creation.
inline constexpr int32_t kAuthorizationSuccess = 0;
inline constexpr int32_t kAuthorizationDenied = -60005;
inline constexpr int32_t kAuthorizationCanceled = -60006;

// A created authorization; 0 is none.
using AuthorizationReference = uint64_t;

class Authorizer {
 public:
  virtual ~Authorizer() = default;
  // kAuthorizationSuccess with a new reference in `out`, or the failure
  // status (and `out` left alone).
  virtual int32_t createAuthorization(AuthorizationReference* out) = 0;
  virtual void freeAuthorization(AuthorizationReference reference) = 0;
};

class AuthorizerImpl final : public Authorizer {
 public:
  int32_t createAuthorization(AuthorizationReference* out) override;
  void freeAuthorization(AuthorizationReference reference) override;

 private:
  std::mutex mu_;
  AuthorizationReference next_ = 1;
};

// The process's authorizer: AuthorizerImpl unless another is installed
// (null restores it).
std::shared_ptr<Authorizer> processAuthorizer();
void setProcessAuthorizer(std::shared_ptr<Authorizer> authorizer);

}  // namespace krv::platform
