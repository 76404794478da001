// Local networking in the bed: the gateway pushes a policy that sends
// everything into the tunnel, with or without a rule turning local
// networking on. With it, the daemon keeps the subnet of dev's uplink off
// utun0 (the include routes are cut around it) while corp and the rest of
// the world go through the tunnel; with local networking off, the uplink's
// subnet is claimed by the tunnel like everything else.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/tunnel_bed_e2e_fixture.h"

namespace krv::e2e {
namespace {

// A host on dev's uplink A subnet (10.201.1.0/24) other than the gateway.
constexpr const char* kLocalNetHost = "10.201.1.77";
// A host behind the gateway outside every local subnet.
constexpr const char* kLocalNetFarHost = "10.201.5.1";

std::string localNetworkingPolicy(bool localNetworking) {
  return std::string("<policy name=\"lan\">") +
         "<rule name=\"local printing\" priority=\"5\"><states><any/></states><actions><lclprint>" +
         (localNetworking ? "true" : "false") +
         "</lclprint></actions></rule>"
         "<rule name=\"routes\" priority=\"10\"><states><any/></states><actions><allow><addrs>"
         "<addr><remaddr><ip>10.201.3.0</ip><prefix>24</prefix></remaddr></addr>"
         "</addrs></allow></actions></rule></policy>";
}

class LocalNetworkingE2eTest : public TunnelBedE2eTest {
 protected:
  // Connects alice with the policy pushed from the start: the devices `ip
  // route get` picks for the local host, the far host and corp.
  void connectWithPolicy(bool localNetworking, std::string* local, std::string* far, std::string* corp,
                         ConnectedPrograms* programs) {
    testing::writeTextFile(files_.file("lan.xml"), localNetworkingPolicy(localNetworking));
    ASSERT_NO_FATAL_FAILURE(startConnected(programs, {"--push-policy", files_.file("lan.xml")}));
    *local = routeDevice(kLocalNetHost);
    *far = routeDevice(kLocalNetFarHost);
    *corp = routeDevice(testing::kBedCorpAddress);
  }
};

TEST_F(LocalNetworkingE2eTest, WithLocalNetworkingTheUplinksSubnetStaysOffTheTunnel) {
  ConnectedPrograms programs;
  std::string local, far, corp;
  ASSERT_NO_FATAL_FAILURE(connectWithPolicy(true, &local, &far, &corp, &programs));
  EXPECT_EQ(local, "upa") << ipJson("route show").dump();
  EXPECT_EQ(far, "utun0") << ipJson("route show").dump();
  EXPECT_EQ(corp, "utun0");
  stopAndCheckPrograms(*programs.daemon, *programs.gateway);
}

TEST_F(LocalNetworkingE2eTest, WithoutLocalNetworkingTheTunnelClaimsTheUplinksSubnet) {
  ConnectedPrograms programs;
  std::string local, far, corp;
  ASSERT_NO_FATAL_FAILURE(connectWithPolicy(false, &local, &far, &corp, &programs));
  EXPECT_EQ(local, "utun0") << ipJson("route show").dump();
  EXPECT_EQ(far, "utun0");
  EXPECT_EQ(corp, "utun0");
  stopAndCheckPrograms(*programs.daemon, *programs.gateway);
}

}  // namespace
}  // namespace krv::e2e
