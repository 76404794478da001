#include "platform/authorization/authorizer.h"

#include <utility>

namespace krv::platform {

int32_t AuthorizerImpl::createAuthorization(AuthorizationReference* out) {
  if (out == nullptr) return kAuthorizationDenied;
  std::lock_guard<std::mutex> g(mu_);
  *out = next_++;
  return kAuthorizationSuccess;
}

void AuthorizerImpl::freeAuthorization(AuthorizationReference) {}

namespace {

struct ProcessAuthorizer {
  std::mutex mu;
  std::shared_ptr<Authorizer> authorizer;
};

ProcessAuthorizer& slot() {
  static ProcessAuthorizer* const process = new ProcessAuthorizer();
  return *process;
}

}  // namespace

std::shared_ptr<Authorizer> processAuthorizer() {
  std::lock_guard<std::mutex> g(slot().mu);
  if (!slot().authorizer) slot().authorizer = std::make_shared<AuthorizerImpl>();
  return slot().authorizer;
}

void setProcessAuthorizer(std::shared_ptr<Authorizer> authorizer) {
  std::lock_guard<std::mutex> g(slot().mu);
  slot().authorizer = std::move(authorizer);
}

}  // namespace krv::platform
