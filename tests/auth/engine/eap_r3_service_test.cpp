#include "auth/engine/eap_r3_service.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/auth/engine/auth_engine_fixture.h"

namespace eap_r3_service_test {

class EapR3ServiceTest : public auth_engine_fixture::AuthEngineTest {
 protected:
  void TearDown() override {
    eapR3ServiceStop();
    eapR3QueueDeinit();
    AuthEngineTest::TearDown();
  }
  size_t readyFor(uint32_t binding) {
    size_t n = 0;
    for (const auto& l : auth_engine_fixture::machineLog())
      if (l == "binding " + std::to_string(binding) + " ZANSERV_READY") ++n;
    return n;
  }
};

TEST_F(EapR3ServiceTest, QueuedMessagesAreHandledBeforeTheShutdown) {
  const uint32_t a = newBinding();
  const uint32_t b = newBinding();
  ASSERT_EQ(eapR3QueueInit(), kStatusSuccess);
  // More than the limit while no thread runs: all are queued, the excess counted.
  for (uint32_t i = 0; i < kEapR3QueueLimit + 2; ++i) {
    RequestBlock* m = eapR3AllocMessage(64, kEapR3Readiness, i % 2 ? b : a);
    ASSERT_NE(m, nullptr);
    ASSERT_GE(eapR3PostMessage(m), 0);
  }
  EXPECT_EQ(eapR3Overflows(), 2u);
  RequestBlock* first = nullptr;
  ASSERT_EQ(eapR3PeekMessage(&first), kStatusSuccess);
  EXPECT_EQ(eapR3Head(first)->context, a);
  RequestBlock* ignored = eapR3AllocMessage(16, 99, a);  // unknown kinds are ignored
  ASSERT_GE(eapR3PostMessage(ignored), 0);
  ASSERT_EQ(eapR3ServiceThread(), kStatusSuccess);
  eapR3ServiceStop();  // kind 44 goes behind everything queued
  RequestBlock* left = nullptr;
  EXPECT_NE(eapR3TakeMessage(&left), kStatusSuccess);
  drain();
  EXPECT_EQ(readyFor(a), kEapR3QueueLimit / 2 + 1);
  EXPECT_EQ(readyFor(b), kEapR3QueueLimit / 2 + 1);
}

}  // namespace eap_r3_service_test
