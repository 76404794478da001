// The daemon's real engine components brought up by a first tunnel start and
// taken down at the daemon's end, on the socket layer's fakes (interfaces,
// routes, DNS): every component starts, every thread they start ends, and the
// heaps are empty afterwards.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "cmd/krv-extensiond/engine_components.h"
#include "core/orchestrator.h"
#include "core/heap.h"
#include "core/instrument_registry.h"
#include "orchestration/conductor/client_conductor.h"
#include "tests/fixtures/sil_service_fixture.h"

namespace engine_start_test {

class EngineStart : public krv::testing::SilServiceTest {};

TEST_F(EngineStart, RealComponentsStartOnTheFirstTunnelStartAndStopAtTheEnd) {
  krv::daemon::registerEngineComponents();
  // The client conductor keeps heaps of its own making; the fixture's (still
  // empty) make way for them and come back at the end for its check.
  heapsDestroy();
  ASSERT_EQ(clientCreateHeaps(), kStatusSuccess);
  // Without a gateway the session core never reports ready: one poll.
  const ClientConductorSettings savedSettings = clientConductorSettings();
  clientConductorSettings().readyPolls = 1;
  std::vector<orchestra::Instrument> records;
  orchestra::processRegistry().freezeAndVisit([&](const orchestra::Registration& node) {
    if (node.conductorCode == orchestra::kConductorCodeEngine && node.instrument) records.push_back(*node.instrument);
  });
  orchestra::Registry registry;
  std::vector<orchestra::Registration> nodes(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    orchestra::registerInstrument(registry, &nodes[i], orchestra::kConductorCodeEngine, &records[i]);
  }
  clientResetConductorForTesting(&registry);

  const Status started = clientStart(reinterpret_cast<const uint8_t*>("device-1"), 8, false);
  EXPECT_EQ(started, kStatusSuccess) << "failing component: " << clientConductor().failingInstrument().displayName
                                     << " at state " << clientConductor().stateAtFailure();
  EXPECT_TRUE(isClientStarted());
  EXPECT_EQ(clientConductor().instrumentCount(), std::size(krv::daemon::kEngineStartOrder));

  krv::daemon::stopEngineComponents();
  EXPECT_FALSE(isClientStarted());
  clientResetConductorForTesting(nullptr);
  clientConductorSettings() = savedSettings;
  EXPECT_EQ(heapLiveBlocks(utilityHeap()), 0u);
  EXPECT_EQ(heapLiveBlocks(fastHeap()), 0u);
  clientDestroyHeaps();
  ASSERT_EQ(heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast), kStatusSuccess);
}

}  // namespace engine_start_test
