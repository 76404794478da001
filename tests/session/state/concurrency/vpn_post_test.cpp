// The VPN connection state changed from another thread: the change runs on
// the engine thread while the caller waits.
#include <gtest/gtest.h>

#include <atomic>

#include "session/state/vpn_connection_state.h"
#include "core/heap.h"
#include "tests/fixtures/fake_session_core.h"

namespace vpn_post_test {

TEST(VpnConnectionState, PostedChangesRunOnTheEngineThread) {
  ASSERT_EQ(heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast), kStatusSuccess);
  vpnConnectionStateResetForTesting();
  std::atomic<int> onEngine{0};
  {
    krv::testing::FakeSessionCore rpc(krv::testing::FakeSessionCore::Rpc::Thread);
    setVpnConnectionHooks({[&] { onEngine += rpcIsCurrentThread() ? 1 : 0; }, {}});
    vpnPostConnectionState(kVpnStateUp);
    EXPECT_EQ(vpnConnectionStateWord(), kVpnStateUp);
    EXPECT_EQ(onEngine.load(), 1);
  }
  {
    // Before an engine thread exists the change runs on the caller.
    krv::testing::FakeSessionCore none(krv::testing::FakeSessionCore::Rpc::Refuse);
    vpnPostConnectionState(kVpnStateDown);
    EXPECT_EQ(vpnConnectionStateWord(), kVpnStateDown);
  }
  vpnConnectionStateResetForTesting();
  EXPECT_TRUE(heapIsEmpty(utilityHeap()));
  heapsDestroy();
}

}  // namespace vpn_post_test
