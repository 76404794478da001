// The device's reconnect on the engine thread with the timer service in
// virtual time: a soft drop opens again within [T, T + T/10).
#include "orchestration/conductor/rpc_session_parts_impl.h"
#include "net/devinfo/device_attributes.h"
#include "session/connect/session_connect.h"
#include "session/state/connection_state.h"
#include "tests/session/rpc/rpc_fixture.h"

namespace device_reconnect_test {

using rpc_fixture::onEngine;
using rpc_fixture::RpcThreadTest;

class DeviceReconnectTest : public RpcThreadTest {
 protected:
  void SetUp() override {
    RpcThreadTest::SetUp();
    sessionConnectResetForTesting();
    connectionStateResetForTesting();
    start();
    installDeviceConnectHooks();
  }
  void TearDown() override {
    onEngine([] {
      if (ClientDevice* d = clientCurrentDevice()) sessionAddConnectRef(d, 0);  // cancels a scheduled reconnect
    });
    stopAll();
    devInfoReset();  // the inventory that each connect of the current device sends
    RpcThreadTest::TearDown();
    sessionConnectResetForTesting();
    connectionStateResetForTesting();
  }
  size_t opens() {
    size_t n = 0;
    for (const auto& d : tunnel_.dispatched()) n += d.code == 0x2000 ? 1 : 0;
    return n;
  }
};

TEST_F(DeviceReconnectTest, ASoftDropOpensAgainWithinTheRetryWindow) {
  sessionConnectSettings().reconnectRetryTimeoutMs = 30'000;
  onEngine([] {
    ClientDevice* d = clientCurrentDevice();
    d->connectRefCount = 1;
    setSessionCoreReady(true);
    sessionDisconnect(d, 7, false, true);  // soft: reconnect later
  });
  const uint64_t dropped = nowMs();
  advanceMs(29'980);
  onEngine([] {});
  EXPECT_EQ(opens(), 0u);
  uint64_t openedAt = 0;
  while (nowMs() - dropped < 33'100 && openedAt == 0) {
    advanceMs(20);
    onEngine([] {});  // the posted expiry has run
    if (opens() > 0) openedAt = nowMs();
  }
  ASSERT_NE(openedAt, 0u) << "no reconnect within T + T/10";
  EXPECT_GE(openedAt - dropped, 30'000u);
  EXPECT_LT(openedAt - dropped, 33'000u + 20);  // one timer cycle of granularity
}

TEST_F(DeviceReconnectTest, ReasonSixtyEightReconnectsAfterOneMillisecond) {
  onEngine([] {
    ClientDevice* d = clientCurrentDevice();
    d->connectRefCount = 1;
    setSessionCoreReady(true);
    sessionDisconnect(d, 68, false, true);
  });
  advanceMs(20);
  onEngine([] {});
  EXPECT_EQ(opens(), 1u);
}

}  // namespace device_reconnect_test
