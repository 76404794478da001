#include "platform/authorization/authorizer.h"

#include <gtest/gtest.h>

#include "tests/fixtures/fake_authorizer.h"

namespace authorizer_test {

using namespace krv::platform;

// The control socket's peer check is the authorization: the real one always
// succeeds, each time with a reference of its own.
TEST(Authorizer, TheRealOneAlwaysSucceedsWithoutAPrompt) {
  AuthorizerImpl authorizer;
  AuthorizationReference first = 0;
  AuthorizationReference second = 0;
  EXPECT_EQ(authorizer.createAuthorization(&first), kAuthorizationSuccess);
  EXPECT_EQ(authorizer.createAuthorization(&second), kAuthorizationSuccess);
  EXPECT_NE(first, 0u);
  EXPECT_NE(first, second);
  authorizer.freeAuthorization(first);
  EXPECT_EQ(authorizer.createAuthorization(nullptr), kAuthorizationDenied);
}

TEST(Authorizer, TheProcessOneIsTheRealOneUnlessReplaced) {
  EXPECT_NE(dynamic_cast<AuthorizerImpl*>(processAuthorizer().get()), nullptr);
  auto fake = std::make_shared<krv::testing::FakeAuthorizer>();
  fake->failWith = kAuthorizationCanceled;
  setProcessAuthorizer(fake);
  AuthorizationReference reference = 7;
  EXPECT_EQ(processAuthorizer()->createAuthorization(&reference), kAuthorizationCanceled);
  EXPECT_EQ(reference, 7u);  // left alone on failure
  setProcessAuthorizer(nullptr);
  EXPECT_NE(dynamic_cast<AuthorizerImpl*>(processAuthorizer().get()), nullptr);
}

}  // namespace authorizer_test
