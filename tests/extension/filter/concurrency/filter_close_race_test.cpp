// Close reports of the content filter racing the flow table's own end of the
// same flows: each entry is ended once and leaves the table once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/extension/filter/filter_test_support.h"

namespace filter_close_race_test {

using namespace filtertest;
using krv::netext::FilterReport;
using krv::netext::FilterReportEvent;

// Counts the closes the flow's context is told of.
class CountingContext : public vpn::proxy::FlowContext {
 public:
  CountingContext() : FlowContext(vpn::proxy::kLocalUdpContextKind) {}
  bool isIdle(vpn::proxy::FlowEntry&) override { return true; }
  void close(vpn::proxy::FlowEntry&) override { closes.fetch_add(1); }
  std::atomic<int> closes{0};
};

TEST_F(ContentFilterTest, CloseReportsRacingTheTablesPurgeEndEachFlowOnce) {
  ownerIs("com.example.app");
  VpnExtensionInfo::setConnected(true);
  auto manager = chain();
  constexpr int kFlows = 400;
  std::vector<std::shared_ptr<CountingContext>> contexts;
  for (int i = 0; i < kFlows; ++i) {
    vpn::proxy::FlowKey key{};
    key.local = endpoint("10.8.0.2", static_cast<uint16_t>(20000 + i));
    key.remote = endpoint("192.0.2.10", 443);
    key.protocol = 6;
    auto entry = vpn::proxy::flowTable()->addFlow(key, 4242, 0, 0, 0);
    ASSERT_TRUE(entry);
    auto context = std::make_shared<CountingContext>();
    entry->setContext(vpn::proxy::UndefinedProxy, entry->getContext(vpn::proxy::UndefinedProxy), context);
    contexts.push_back(context);
  }
  std::atomic<bool> go{false};
  std::thread reports([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kFlows; ++i) {
      const FilterFlow flow = flowOf("10.8.0.2", static_cast<uint16_t>(20000 + i), "192.0.2.10", 443);
      manager->handleReport(FilterReport{flow, FilterReportEvent::FlowClosed});
    }
  });
  std::thread purges([&] {
    while (!go.load()) std::this_thread::yield();
    for (int round = 0; round < 4; ++round) vpn::proxy::flowTable()->purgeIdleFlows();
  });
  go.store(true);
  reports.join();
  purges.join();
  EXPECT_EQ(vpn::proxy::flowTable()->flowCount(), 0u);
  for (const auto& context : contexts) EXPECT_EQ(context->closes.load(), 1);
}

}  // namespace filter_close_race_test
