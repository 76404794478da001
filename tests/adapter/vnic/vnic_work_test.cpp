// The virtual adapter's work items and connection states against a
// recording host.
#include <gtest/gtest.h>

#include "adapter/vnic/vnic_work.h"
#include "services/session/session_services.h"
#include "tests/adapter/vnic/vnic_work_fixture.h"

namespace vnic_work_test {

using namespace krv::vnic;
using vnic_work_fixture::VnicWorkTest;

TEST_F(VnicWorkTest, ConnectBringsTheAdapterUpInOrder) {
  connectUp();
  EXPECT_EQ(host.calls(), (std::vector<std::string>{"connect", "vnic up", "local proxy", "processing"}));
  EXPECT_FALSE(vnicIsIdle());
  EXPECT_EQ(vnicConnectDisconnect(false, true), 0);
  EXPECT_EQ(vnicConnectionState(), kVnicDown);
  EXPECT_TRUE(vnicIsIdle());
  const std::vector<std::string> calls = host.calls();
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"release reconnect", "vnic down"}));
}

TEST_F(VnicWorkTest, RefusedConnectDisallowsConnectsUntilADisconnect) {
  host.connectStatus = kStatusCancelled;
  VnicCompletion first;
  vnicPostWork(kVnicWorkConnect, false, &first);
  EXPECT_EQ(first.wait(), kStatusCancelled);
  EXPECT_EQ(vnicConnectionState(), kVnicRefused);
  EXPECT_EQ(host.count("state 00 151"), 1u);

  host.connectStatus = 0;
  VnicCompletion second;
  vnicPostWork(kVnicWorkConnect, false, &second);
  EXPECT_EQ(second.wait(), kStatusInvalidState);
  EXPECT_EQ(host.count("connect"), 1u);

  EXPECT_EQ(vnicConnectDisconnect(false, false), 0);
  EXPECT_EQ(host.count("release"), 0u) << "a refused adapter had nothing applied";
  EXPECT_EQ(host.count("vnic down"), 0u);
  connectUp();
}

TEST_F(VnicWorkTest, OtherConnectFailuresLeaveTheAdapterDown) {
  host.connectStatus = kStatusFail;
  VnicCompletion done;
  vnicPostWork(kVnicWorkConnect, false, &done);
  EXPECT_EQ(done.wait(), kStatusFail);
  EXPECT_EQ(vnicConnectionState(), kVnicDown);
  EXPECT_TRUE(vnicIsIdle());
}

TEST_F(VnicWorkTest, ConnectFollowedAtOnceByDisconnect) {
  // A first connect that fails holds the thread while the two are queued.
  host.connectStatus = kStatusFail;
  host.holdNextConnect();
  vnicPostWork(kVnicWorkConnect, false, nullptr);
  host.waitHeld();
  EXPECT_FALSE(vnicIsIdle()) << "an operation is in flight while the state is down";
  VnicCompletion connect;
  VnicCompletion disconnect;
  vnicPostWork(kVnicWorkConnect, false, &connect);
  vnicPostWork(kVnicWorkDisconnect, false, &disconnect);
  host.release();
  EXPECT_EQ(connect.wait(), kStatusFail);
  EXPECT_EQ(disconnect.wait(), kStatusInvalidState);
  EXPECT_EQ(host.count("connect"), 1u);
  EXPECT_TRUE(vnicIsIdle());
}

TEST_F(VnicWorkTest, UpdatesOnlyWhileConnectingOrUp) {
  VnicCompletion early;
  vnicPostWork(kVnicWorkUpdateRoutes, false, &early);
  EXPECT_EQ(early.wait(), kStatusInvalidState);
  EXPECT_EQ(host.count("update"), 0u);

  connectUp();
  VnicCompletion update;
  vnicPostWork(kVnicWorkUpdateRoutes, false, &update);
  EXPECT_EQ(update.wait(), 0);
  EXPECT_EQ(host.count("update"), 1u);
}

// Waits until every item posted before has run: an item of unknown kind
// runs without touching anything.
void drainWork() {
  VnicCompletion barrier;
  vnicPostWork(0, false, &barrier);
  EXPECT_EQ(barrier.wait(), kStatusInvalidArg);
}

TEST_F(VnicWorkTest, FailedUpdateKeepsForceForTheNext) {
  connectUp();
  host.updateStatus = kStatusFail;
  vnicRequestUpdateRoutes("test", true);
  drainWork();
  EXPECT_EQ(host.count("update force"), 1u);
  host.updateStatus = 0;
  VnicCompletion next;
  vnicPostWork(kVnicWorkUpdateRoutes, false, &next);
  EXPECT_EQ(next.wait(), 0);
  VnicCompletion last;
  vnicPostWork(kVnicWorkUpdateRoutes, false, &last);
  EXPECT_EQ(last.wait(), 0);
  EXPECT_EQ(host.count("update force"), 2u);
  EXPECT_EQ(host.count("update"), 1u) << "a successful update clears the force";
}

// The transport's move asks for a forced update and the interface change
// that came with it for a plain one, before the work runs: the update is
// still forced (the host route must follow the move).
TEST_F(VnicWorkTest, APlainRequestBehindAForcedOneKeepsTheForce) {
  connectUp();
  host.updateStatus = kStatusFail;  // holds nothing: the first update fails and keeps its force
  vnicRequestUpdateRoutes("new source address", true);
  vnicRequestUpdateRoutes("interfaces", false);
  drainWork();
  EXPECT_GE(host.count("update force"), 1u);
  EXPECT_EQ(host.count("update"), 0u) << "a plain request took the force back";
  // A successful update carries the force out and clears it.
  host.updateStatus = 0;
  VnicCompletion last;
  vnicPostWork(kVnicWorkUpdateRoutes, false, &last);
  EXPECT_EQ(last.wait(), 0);
}

TEST_F(VnicWorkTest, PerAppModeWithTheTunnelConnectedPostsNothing) {
  connectUp();
  host.perApp = true;
  vnicRequestUpdateRoutes("interfaces", false);
  host.perApp = false;
  VnicCompletion after;
  vnicPostWork(kVnicWorkUpdateRoutes, false, &after);
  EXPECT_EQ(after.wait(), 0);
  EXPECT_EQ(host.count("update"), 1u);
}

TEST_F(VnicWorkTest, ConnectOrUpdateConnectsWhenDownAndUpdatesWhenUp) {
  // Each connect-or-update posts its connect or update when it runs, behind
  // the barrier posted after it; a second barrier waits for that one too.
  vnicRequestConnectOrUpdate("tunnel established");
  drainWork();
  drainWork();
  EXPECT_EQ(vnicConnectionState(), kVnicUp);
  vnicRequestConnectOrUpdate("Policy Change");
  drainWork();
  drainWork();
  EXPECT_EQ(host.count("connect"), 1u);
  EXPECT_EQ(host.count("update"), 1u);
}

TEST_F(VnicWorkTest, SessionServicesRouteUpdateReachesTheConfiguredAdapter) {
  connectUp();
  ::vnicRequestUpdateRoutes("policy", 0);
  drainWork();
  EXPECT_EQ(host.count("update"), 1u);
}

TEST(VnicWorkStopped, ItemsPostedWhileNotRunningAreCancelled) {
  vnic_work_fixture::RecordingVnicWorkHost host;
  setVnicWorkHost(&host);
  VnicCompletion before;
  vnicPostWork(kVnicWorkConnect, false, &before);
  EXPECT_EQ(before.wait(), kStatusCancelled);
  EXPECT_EQ(vnicConnectDisconnect(false, false), kStatusCancelled);
  EXPECT_EQ(vnicStart(), kStatusInvalidState) << "start needs a configured component";
  setVnicWorkHost(nullptr);
}

TEST(VnicWorkNames, TableOfKinds) {
  EXPECT_STREQ(vnicWorkName(0), "VnicUnknownWork");
  EXPECT_STREQ(vnicWorkName(1), "VnicConnectWork");
  EXPECT_STREQ(vnicWorkName(2), "VnicDisconnectWork");
  EXPECT_STREQ(vnicWorkName(3), "VnicUpdateRoutesWork");
  EXPECT_STREQ(vnicWorkName(4), "VnicConnectOrUpdateWork");
  EXPECT_STREQ(vnicWorkName(5), "");
}

}  // namespace vnic_work_test
