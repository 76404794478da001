// The authentication engine's services while no engine is installed: the
// answers of a stopped engine.
#include "services/auth/auth_services.h"

#include <gtest/gtest.h>

#include "core/packet_queue.h"

namespace {

TEST(AuthServicesTest, WithNoEngineBindingsAreRefusedAndFramesAreNotTaken) {
  uint32_t bindingId = 99;
  EXPECT_EQ(authNewBinding(1, nullptr, &bindingId, kAuthBindingProtocolHvx, 0, 0, kAuthBindingNoEntity, 0),
            kStatusAuthNotRunning);
  EXPECT_EQ(bindingId, 0u);

  alignas(16) unsigned char memory[64] = {};
  auto* record = reinterpret_cast<AuthEventRecord*>(memory);
  RequestBlock block{};
  int frame = 0;
  uint64_t sequence = 0;
  // Refusals: the tunnel keeps its frames, no completion follows.
  EXPECT_TRUE(failed(authPostRxFrame(1, 1, record, &block, nullptr, 0, 0, nullptr, 0)));
  EXPECT_TRUE(failed(authPostTxFrame(1, 1, record, nullptr, nullptr, 0, &frame, nullptr, 0, nullptr, nullptr, 0, 0,
                                     nullptr, 0)));
  EXPECT_TRUE(failed(authPostRxRtFrame(1, 1, record, &frame, nullptr, 0, 0, 0, &sequence)));
  EXPECT_TRUE(failed(authPostTxRtFrame(1, 1, record, &frame, nullptr, 0, &sequence)));
  EXPECT_EQ(authTxFrameRecordSize(), 0u);

  const uint32_t expected = 0;
  EXPECT_EQ(authVerifyFrameChecksum(1, 1, nullptr, 0, &expected), kStatusFail);
  EXPECT_EQ(authVerifyFrameChecksum(1, 1, nullptr, 0, nullptr), kStatusInvalidArg);
  EXPECT_EQ(authPostSsiRelease(0, 1, 2, 0), kStatusSuccess);
  authPostMsgDeliveryStatus(1, 1, 0, 0, 0);
  authPostNoRedirection(1);
  authPostEvent(108, 1, 0, nullptr);
  EXPECT_EQ(authClearCredentials(), kStatusAuthNoSingleEntity);
  EXPECT_EQ(authPostStatusNotice(0, 0, u"text"), kStatusSuccess);
}

}  // namespace
