// The one test double of the Authorizer: it succeeds until the test makes it
// fail with a status, and counts the references it created and freed (a save
// must free what it created). Header only.
#pragma once

#include <atomic>

#include "platform/authorization/authorizer.h"

namespace krv::testing {

class FakeAuthorizer final : public platform::Authorizer {
 public:
  int32_t createAuthorization(platform::AuthorizationReference* out) override {
    if (failWith.load() != platform::kAuthorizationSuccess) return failWith.load();
    *out = static_cast<platform::AuthorizationReference>(++created);
    return platform::kAuthorizationSuccess;
  }
  void freeAuthorization(platform::AuthorizationReference) override { ++freed; }

  std::atomic<int32_t> failWith{platform::kAuthorizationSuccess};
  std::atomic<int> created{0};
  std::atomic<int> freed{0};
};

}  // namespace krv::testing
