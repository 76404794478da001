// The session core's multicast answer for the proxies, from its copies of
// the pushed settings and the connected server's version.
#include "services/session/session_pushed_settings.h"
#include "services/session/session_services.h"
#include "tests/session/rpc/rpc_fixture.h"

namespace session_multicast_services_test {

using rpc_fixture::RpcThreadTest;

TEST_F(RpcThreadTest, MulticastIsProxiedOnlyOncePushedOnAndWithACurrentServer) {
  configure();
  SessionPushedSettings& pushed = sessionPushedSettings();
  const SessionPushedSettings saved = pushed;

  // Nothing pushed yet: the filtering defaults.
  pushed = SessionPushedSettings{};
  ProxyMulticastSettings s = proxyMulticastSettings();
  EXPECT_FALSE(s.multicastEnabled);
  EXPECT_FALSE(s.linkLocalMulticastAllowed);
  EXPECT_EQ(s.minimumMulticastTtl, 2u);
  EXPECT_FALSE(s.serverMulticastCapable);

  pushed.filterMulticast = 0;
  pushed.filterLinkLocalMulticast = 0;
  pushed.minimumMulticastTtl = 5;
  pushed.serverMulticastCapable = true;
  s = proxyMulticastSettings();
  EXPECT_TRUE(s.multicastEnabled);
  EXPECT_TRUE(s.linkLocalMulticastAllowed);
  EXPECT_EQ(s.minimumMulticastTtl, 5u);
  EXPECT_TRUE(s.serverMulticastCapable);

  pushed.filterMulticast = 1;
  EXPECT_FALSE(proxyMulticastSettings().multicastEnabled);

  pushed = saved;
}

}  // namespace session_multicast_services_test
