// The network monitor's choice of the active interface over played paths:
// networkDidChange for every path, then at most one of the two interface
// calls and only when the active interface changed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reporting/collect/network_monitor.h"
#include "tests/reporting/collect/recording_monitor_delegate.h"
#include "tests/fixtures/fake_network_path_source.h"

namespace krv::reporting {
namespace {

using Type = NetworkInterfaceType;

NetworkPath path(std::vector<NetworkPathInterface> interfaces) {
  NetworkPath p;
  p.status = interfaces.empty() ? NetworkPathStatus::unsatisfied : NetworkPathStatus::satisfied;
  p.availableInterfaces = std::move(interfaces);
  return p;
}

class NetworkMonitorTest : public ::testing::Test {
 protected:
  NetworkMonitorTest()
      : shared_(std::make_shared<testing::FakeNetworkPathSource::Shared>()),
        monitor_(testing::FakeNetworkPathSource::factory(shared_)),
        delegate_(std::make_shared<testing_support::RecordingMonitorDelegate>()) {
    monitor_.setDelegate(delegate_);
  }
  std::shared_ptr<testing::FakeNetworkPathSource::Shared> shared_;
  NetworkMonitor monitor_;
  std::shared_ptr<testing_support::RecordingMonitorDelegate> delegate_;
};

TEST_F(NetworkMonitorTest, TheActiveInterfaceIsReportedOnlyWhenItChanges) {
  monitor_.start();
  monitor_.start();
  EXPECT_EQ(shared_->starts.load(), 1);
  const NetworkPathInterface loopback{"lo", 1, Type::loopback};
  const NetworkPathInterface tun{"utun0", 9, Type::other};
  const NetworkPathInterface wired{"eth0", 2, Type::wiredEthernet};
  const NetworkPathInterface wifi{"wlan0", 3, Type::wifi};
  const NetworkPathInterface cellular{"wwan0", 4, Type::cellular};
  const struct {
    NetworkPath path;
    std::vector<std::string> calls;
  } steps[] = {
      {path({loopback, tun}), {"change"}},                      // nothing usable, nothing active before
      {path({loopback, wired}), {"change", "active 2"}},
      {path({wired, wifi}), {"change"}},                        // the same active interface
      {path({cellular, wifi}), {"change", "active 4"}},         // cellular listed first wins
      {path({tun}), {"change", "cleared"}},
      {path({}), {"change"}},
  };
  for (const auto& step : steps) {
    shared_->deliver(step.path);
    EXPECT_EQ(delegate_->take(), step.calls);
  }
  // After a stop and start the same interface is reported again.
  shared_->deliver(path({wifi}));
  EXPECT_EQ(delegate_->take(), (std::vector<std::string>{"change", "active 3"}));
  monitor_.stop();
  EXPECT_EQ(shared_->cancels.load(), 1);
  EXPECT_TRUE(delegate_->take().empty());  // the delegate is not told of the stop
  monitor_.start();
  shared_->deliver(path({wifi}));
  EXPECT_EQ(delegate_->take(), (std::vector<std::string>{"change", "active 3"}));
}

TEST_F(NetworkMonitorTest, AGoneDelegateIsNotCalled) {
  monitor_.start();
  delegate_.reset();
  shared_->deliver(path({{"eth0", 2, Type::wiredEthernet}}));
  EXPECT_FALSE(monitor_.delegate());
}

TEST(NetworkPathNamesTest, TypesAndStatusesHaveTheirLogNames) {
  EXPECT_STREQ(interfaceTypeName(Type::wiredEthernet), "wiredEthernet");
  EXPECT_STREQ(interfaceTypeName(Type::cellular), "cellular");
  EXPECT_STREQ(pathStatusName(NetworkPathStatus::unsatisfied), "unsatisfied");
}

}  // namespace
}  // namespace krv::reporting
