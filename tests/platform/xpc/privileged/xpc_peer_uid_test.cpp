#include <gtest/gtest.h>

#include "tests/platform/xpc/xpc_listener_support.h"

namespace krv::platform::xpc {
namespace xpc_peer_uid_test {

using namespace listener_support;

constexpr int kNobody = 65534;

TEST(XpcListenerPrivileged, RefusesAPeerOfAnotherUid) {
  ASSERT_EQ(::geteuid(), 0u) << "this test needs root to start a peer as another user";
  TempRoot root;
  ListenerOptions options{root.path + "/run/service.sock", ::getuid(), selfExecutable()};
  Outcomes outcomes;
  auto listener = Listener::start(options, outcomes.onAccept(), outcomes.onRefused());
  ASSERT_NE(listener, nullptr);
  // Open the folders up so that only the peer check stands in the way.
  ASSERT_EQ(::chmod(root.path.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root.path + "/run").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(options.socketPath.c_str(), 0666), 0);
  const pid_t child = forkPeer(options.socketPath, kNobody);
  outcomes.waitForOutcomes(1);
  EXPECT_TRUE(outcomes.accepted.empty());
  ASSERT_EQ(outcomes.refused.size(), 1u);
  EXPECT_EQ(outcomes.refused[0], PeerCheck::WrongUid);
  EXPECT_EQ(outcomes.refusedPeers[0].uid, static_cast<uid_t>(kNobody));
  EXPECT_EQ(reap(child), 0);
}

}  // namespace xpc_peer_uid_test
}  // namespace krv::platform::xpc
