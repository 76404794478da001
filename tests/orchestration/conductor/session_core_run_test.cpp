// Phase run of the session core on the engine thread: the configured server
// reaches the current device and the device's connection is opened to it,
// the session core is ready and the state is "connecting".
#include "orchestration/conductor/rpc_session_parts_impl.h"

#include <cstring>
#include <string>

#include "transport/engine/hvx_engine.h"
#include "net/devinfo/device_attributes.h"
#include "session/rpc/rpc_messages.h"
#include "session/connect/session_connect.h"
#include "session/nat64/nat64_discovery.h"
#include "session/server/server_address.h"
#include "session/state/connection_state.h"
#include "tests/session/rpc/rpc_fixture.h"
#include "tests/fixtures/config_test_env.h"
#include "config/named_settings.h"

namespace session_core_run_test {

using rpc_fixture::onEngine;
using rpc_fixture::RpcThreadTest;

class SessionCoreRunTest : public RpcThreadTest {
 protected:
  void SetUp() override {
    RpcThreadTest::SetUp();
    config_.profile->set("Work");
    sessionConnectResetForTesting();
    connectionStateResetForTesting();
    start();
    installDeviceConnectHooks();
    ServerAddressHooks server;
    server.devices = [] { return std::vector<ClientDevice*>{clientCurrentDevice()}; };
    setServerAddressHooks(server);
  }
  void TearDown() override {
    onEngine([] {
      nat64Stop();
      if (ClientDevice* d = clientCurrentDevice()) {
        sessionCloseConnection(d, 50);
        rpcFlushPendingMessages(d);
      }
    });
    stopAll();
    devInfoReset();
    setServerAddressHooks(ServerAddressHooks{});
    RpcThreadTest::TearDown();
    sessionConnectResetForTesting();
    connectionStateResetForTesting();
  }
  // The server text of every open request the tunnel protocol was handed.
  std::vector<std::string> openedServers() {
    std::vector<std::string> out;
    for (const auto& d : tunnel_.dispatched()) {
      if (d.code != krv::hvx::HVX_REQ_OPEN || d.data.size() < sizeof(krv::hvx::HvxOpenParameters)) continue;
      krv::hvx::HvxOpenParameters p;
      std::memcpy(&p, d.data.data(), sizeof p);
      const uint8_t* a = p.serverAddress.m_address.ipv4.addr_b;
      out.push_back(p.serverAddress.m_address.ipv4.addr_family == kSilFamilyIpv4
                        ? std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
                              std::to_string(a[3])
                        : std::string("no address"));
    }
    return out;
  }
  krv::testing::ConfigTestEnv config_;
};

TEST_F(SessionCoreRunTest, TheCurrentDeviceOpensToTheConfiguredServer) {
  const std::string server = " 10.201.0.1\n";
  ASSERT_EQ(krv::configSetGwsAddress(server.data(), static_cast<uint32_t>(server.size())), kStatusSuccess);
  tunnel_.holdOpens = true;
  onEngine([] {
    sessionServerRecord() = SessionServerRecord{};
    sessionStart(true);
    sessionCoreRun();
  });
  EXPECT_EQ(openedServers(), std::vector<std::string>{"10.201.0.1"});
  onEngine([this] {
    EXPECT_TRUE(isSessionCoreReady());
    EXPECT_EQ(device()->connectRefCount, 1u);
    EXPECT_EQ(clientConnectionStateOf(device()), kConnectionStateConnecting);
  });
  // A second run while the open is pending opens nothing more.
  onEngine([] { sessionCoreRun(); });
  EXPECT_EQ(openedServers().size(), 1u);
  // The open's answer is followed by the settings synchronisation (35).
  ASSERT_TRUE(tunnel_.completeHeldOpen(kStatusSuccess, 7));
  onEngine([] {});
  bool synchronised = false;
  for (const auto& d : tunnel_.dispatched()) {
    if ((d.code == 0x2002 || d.code == 0x2003) && d.messages.size() >= 2 && d.messages[0] == 35 && d.messages[1] == 0) {
      synchronised = true;
    }
  }
  EXPECT_TRUE(synchronised);
}

}  // namespace session_core_run_test
