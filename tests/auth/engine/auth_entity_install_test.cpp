// The engine installs the real entity table when no other is installed, and
// the console-user watcher's calls reach it through the engine's services.
#include <gtest/gtest.h>

#include "auth/auth_entity_services.h"
#include "auth/engine/auth_entity_table.h"
#include "auth/engine/auth_thread.h"
#include "auth/engine/bind_machine.h"
#include "auth/engine/keyx_machine.h"
#include "services/auth/auth_services.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/toss_test.h"

namespace auth_entity_install_test {

class AuthEntityInstallTest : public krv::testing::TossTest {
 protected:
  krv::testing::ConfigTestEnv config_;
};

TEST_F(AuthEntityInstallTest, EngineInstallsTheTableAndTheWatcherReachesIt) {
  ASSERT_FALSE(authEntityTableInstalled());
  ASSERT_EQ(authCreateThread(), kStatusSuccess);
  startToss();
  EXPECT_EQ(&authEntityTable(), static_cast<AuthEntityTableServices*>(&authEntityTableInstance()));
  EXPECT_EQ(authMachineMakers().keyExchange, &authMakeKeyExchangeTreeCtx);
  // What the console-user watcher calls.
  EXPECT_EQ(authEntityOnUserAtDesktop(501, u"alice"), kStatusSuccess);
  const uint32_t id = authEntityFindByKey(501);
  ASSERT_EQ(id, 0u);
  EXPECT_EQ(authEntityOnUserAtTray(501), kStatusSuccess);
  EXPECT_EQ(authEntityTableInstance().authEntityGetPresence(id), static_cast<uint32_t>(kAuthPresenceAtTray));
  authEntityMarkLoggedOff(id);
  EXPECT_TRUE(authEntityTableInstance().authEntityIsLoggedOff(id));
  authShutdown();
  EXPECT_FALSE(authEntityTableInstalled());
  EXPECT_EQ(authMachineMakers().keyExchange, nullptr);
  EXPECT_EQ(authEntityTableInstance().authEntityUserCount(), 0u);  // shut down: every record gone
}

}  // namespace auth_entity_install_test
