// Smoke.
#include <gtest/gtest.h>

#include "tests/sil/sock/connection_socket_fixture.h"

namespace {
using namespace SILSock;
using krv::testing::LoopbackListener;

class StreamSocketIo : public krv::testing::ConnectionSocketTest {};

TEST_F(StreamSocketIo, ConnectSendReceiveClose) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  auto c = connectTo(listener);
  ASSERT_NE(c.socket, nullptr);
  EXPECT_EQ(c.socket->currentState(), kConnConnected);
  std::vector<uint8_t> data = krv::testing::patternBytes(100000);
  CCompletionContext* sent = completion();
  EXPECT_EQ(c.socket->send(buffer(data), nullptr, sent), kStatusSilPending);
  auto got = krv::testing::peerReadExactly(c.peer, data.size());
  EXPECT_EQ(got, data);
  ASSERT_TRUE(recorder().waitCompleted(sent));
  EXPECT_EQ(recorder().status(sent), kStatusSuccess);
  EXPECT_EQ(recorder().bytes(sent), data.size());
  std::vector<uint8_t> back(4096);
  ASSERT_TRUE(krv::testing::peerWriteAll(c.peer, "hello", 5));
  uint64_t n = 0;
  EXPECT_EQ(c.socket->receive(buffer(back), nullptr, nullptr, &n), kStatusSuccess);
  EXPECT_EQ(n, 5u);
  closeAndRelease(c.socket);
}

}  // namespace
