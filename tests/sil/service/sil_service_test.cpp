#include "sil/service/sil_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/routes/adapter_table.h"
#include "core/orchestrator.h"
#include "core/runtime_components.h"
#include "sil/sock/layer_state.h"
#include "sil/sock/provider_impl.h"
#include "sil/sock/sil_sock_events.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/sil_datagram_test.h"
#include "tests/fixtures/virtual_clock.h"
#include "tests/fixtures/sil_service_fixture.h"

namespace {

using krv::testing::SilServiceTest;

TEST_F(SilServiceTest, SocketLayerStartsAreCounted) {
  EXPECT_EQ(silSockStop(), kStatusSilNotStarted);
  ASSERT_EQ(silSockStart(), kStatusSuccess);
  ASSERT_EQ(silSockStart(), kStatusSuccess);
  EXPECT_TRUE(layerRunning());
  SILSock::CCompletionContextFactory* factory = nullptr;
  ASSERT_EQ(SILSock::getDefaultCompletionContextFactory(&factory), kStatusSuccess);
  factory->release();
  EXPECT_EQ(silSockStop(), kStatusSuccess);
  EXPECT_TRUE(layerRunning());
  EXPECT_EQ(silSockStop(), kStatusSuccess);
  EXPECT_FALSE(layerRunning());
  SILSock::CProvider* provider = nullptr;
  EXPECT_EQ(SILSock::getDefaultProvider(&provider), kStatusSilNotStarted);
  EXPECT_EQ(silSockStop(), kStatusSilNotStarted);
  // And again after a full stop.
  ASSERT_EQ(silSockStart(), kStatusSuccess);
  EXPECT_EQ(silSockStop(), kStatusSuccess);
}

// A reference to the default provider that outlives the layer: the stop
// waits for it at most 2000 ms (the shutdown, which says it timed out) and
// 1000 ms (the provider list), then ends the ready-socket manager all the
// same; the late holder finds no manager, and its release ends the provider.
TEST_F(SilServiceTest, StopWhileTheDefaultProviderIsStillHeld) {
  krv::testing::VirtualClock& clock = useVirtualClock();
  krv::testing::EventCapture events;
  ASSERT_EQ(silSockStart(), kStatusSuccess);
  SILSock::CProvider* held = nullptr;
  ASSERT_EQ(SILSock::getDefaultProvider(&held), kStatusSuccess);
  const uint64_t start = clock.monotonicNs();
  Status result = kStatusSuccess;
  krv::testing::runWhileAdvancing(clock, 100, [&] { result = silSockStop(); });
  EXPECT_EQ(result, kStatusSilTimeout);
  EXPECT_TRUE(events.reported(SILSock::EV_ZAN_SIL_SHUTDOWN_TIMEOUT, 2000u, 4u)) << events.dump();
  EXPECT_GE(clock.monotonicNs() - start, 3000u * 1'000'000u);
  EXPECT_FALSE(layerRunning());
  EXPECT_FALSE(static_cast<SILSock::CUnixProvider*>(held)->getReadyManager());
  EXPECT_EQ(SILSock::providerListCount(), 1u);
  held->release();
  EXPECT_EQ(SILSock::providerListCount(), 0u);
}

TEST_F(SilServiceTest, ServiceHoldsTheLayerAndTheTables) {
  ASSERT_EQ(silServiceStart(), kStatusSuccess);
  // Both tables were built at the start.
  EXPECT_EQ(facts_.listReads(), 1);
  EXPECT_EQ(routes_.reads, 2);  // the enumeration's gateways and the route table
  EXPECT_EQ(routing_.openSockets(), 1u);  // the change watch follows the route monitor
  EXPECT_TRUE(layerRunning());

  ASSERT_EQ(silServiceStart(), kStatusSuccess);
  EXPECT_EQ(facts_.listReads(), 1);  // the second start did no work
  silServiceStop();
  EXPECT_TRUE(layerRunning());
  EXPECT_EQ(routing_.openSockets(), 1u);
  const SilAddress a = [] {
    SilAddress x{};
    x.m_address.ipv4.addr_family = kSilFamilyIpv4;
    x.m_address.ipv4.addr_b[0] = 192;
    x.m_address.ipv4.addr_b[2] = 2;
    x.m_address.ipv4.addr_b[3] = 5;
    return x;
  }();
  EXPECT_TRUE(adapterTableFindAddress(&a, 4));
  silServiceStop();
  EXPECT_FALSE(layerRunning());
  EXPECT_EQ(routing_.openSockets(), 0u);
  silServiceStop();  // nothing left to stop
}

// The system stamps arriving datagrams only from a moment after the first
// socket of the host asks for it, and stamps one that arrives before then
// when it is read. The running layer holds that request, so the ICMP
// sockets it opens later find their answers stamped as they arrive.
TEST_F(SilServiceTest, WhileTheLayerRunsTheSystemStampsArrivingDatagrams) {
  ASSERT_EQ(silSockStart(), kStatusSuccess);
  EXPECT_TRUE(krv::testing::pollUntil(krv::testing::systemStampsOnArrival));
  EXPECT_EQ(silSockStop(), kStatusSuccess);
}

TEST_F(SilServiceTest, AFailedStartUndoesItsLayerStart) {
  routing_.setOpenFailure(kStatusAccessDenied);
  EXPECT_EQ(silServiceStart(), kStatusAccessDenied);
  EXPECT_FALSE(layerRunning());
  routing_.setOpenFailure(kStatusSuccess);
  ASSERT_EQ(silServiceStart(), kStatusSuccess);
  silServiceStop();
  EXPECT_FALSE(layerRunning());
}

// What the conductor did, as "phase name" lines.
struct Progress {
  std::vector<std::string> lines;
  static void callback(uint32_t state, Status, const orchestra::Instrument* instrument, void* context) {
    if (!instrument || instrument->code == 0) return;
    const char* phase = state == orchestra::kStateInstrumentConfigure ? "configure"
                        : state == orchestra::kStateInstrumentCleanup ? "cleanup"
                                                                       : nullptr;
    if (phase) static_cast<Progress*>(context)->lines.push_back(std::string(phase) + " " + instrument->displayName);
  }
};

TEST_F(SilServiceTest, ComponentsStartAndStopTheLayerInOrder) {
  orchestra::Registry registry;
  orchestra::Registration nodes[5];
  orchestra::Instrument records[] = {timerInstrument(), tossInstrument(), silInstrument(), silSocketsInstrument(),
                                     silSocketsTossInstrument()};
  for (int i = 0; i < 5; ++i) {
    orchestra::registerInstrument(registry, &nodes[i], orchestra::kConductorCodeEngine, &records[i]);
  }
  orchestra::conductor conductor(orchestra::kConductorCodeEngine, &registry);
  Progress progress;
  ASSERT_EQ(conductor.start(Progress::callback, &progress), kStatusSuccess);
  EXPECT_TRUE(layerRunning());
  EXPECT_EQ(routing_.openSockets(), 1u);

  auto position = [&](uint32_t code) {
    for (uint32_t i = 0; i < conductor.instrumentCount(); ++i) {
      if (conductor.instrument(i).code == code) return static_cast<int>(i);
    }
    return -1;
  };
  EXPECT_LT(position(kInstrumentCodeSil), position(kInstrumentCodeSilSockets));
  EXPECT_LT(position(kInstrumentCodeSil), position(kInstrumentCodeSilSocketsToss));
  EXPECT_LT(position(kInstrumentCodeToss), position(kInstrumentCodeSilSocketsToss));
  EXPECT_LT(position(kInstrumentCodeSilSocketsToss), position(kInstrumentCodeSilSockets));

  ASSERT_EQ(conductor.stop(Progress::callback, &progress), kStatusSuccess);
  EXPECT_FALSE(layerRunning());
  EXPECT_EQ(routing_.openSockets(), 0u);

  // The layer comes up in the configure phase, the service first; it goes
  // down in the cleanup phase in reverse.
  auto at = [&](const std::string& line) {
    for (size_t i = 0; i < progress.lines.size(); ++i) {
      if (progress.lines[i] == line) return static_cast<int>(i);
    }
    return -1;
  };
  ASSERT_GE(at("configure SIL"), 0);
  EXPECT_LT(at("configure SIL"), at("configure SIL Sockets"));
  EXPECT_LT(at("cleanup SIL Sockets"), at("cleanup SIL"));
}

}  // namespace
