// The roam interface table over the adapter table's fakes (interface facts,
// OS routes, the timer service on a virtual clock) with the doubles of the
// session core (its engine thread keeps posted requests until the test
// pumps), the policy engine, the tunnel protocol, reporting and the Wi-Fi
// facade. Every test ends with the table stopped and its callbacks gone.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "net/roam/roam_table.h"
#include "core/timer.h"
#include "tests/net/routes/adapter_table_fixture.h"
#include "tests/fixtures/fake_diags_notifications.h"
#include "tests/fixtures/fake_policy_engine.h"
#include "tests/fixtures/policy_image_builder.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/fake_tunnel_protocol.h"
#include "tests/fixtures/fake_wifi_facade.h"

namespace krv::testing {

inline std::array<uint8_t, 16> ipv6Bytes(const char* text) {
  std::array<uint8_t, 16> b{};
  EXPECT_EQ(inet_pton(AF_INET6, text, b.data()), 1) << text;
  return b;
}

// Records the order of change-callback calls; may end its own registration.
struct CallbackProbe {
  std::vector<std::string>* order = nullptr;
  std::string name;
  RoamChangeCallback* handle = nullptr;
  bool unregisterWhenCalled = false;
  int calls = 0;

  static void callback(uint32_t event, void* context, RoamChangeCallback* handle) {
    auto* p = static_cast<CallbackProbe*>(context);
    EXPECT_EQ(event, kRoamEventInterfacesChanged);
    EXPECT_EQ(handle, p->handle);
    ++p->calls;
    if (p->order) p->order->push_back(p->name);
    if (p->unregisterWhenCalled) {
      roamUnregisterChangeCallback(handle);
      roamUnregisterChangeCallback(handle);  // again while the delivery holds it: harmless
      p->handle = nullptr;
    }
  }
};

class RoamTableTest : public AdapterTableTest {
 protected:
  static constexpr uint32_t kUpRunning = platform::kInterfaceUp | platform::kInterfaceRunning;

  void TearDown() override {
    roamStop();
    for (CallbackProbe& p : probes_) {
      if (p.handle) roamUnregisterChangeCallback(p.handle);
    }
    if (session_) session_->pump();
    roamSetHvxStateOverrides(nullptr);
    RoamOptions options;
    roamInitOptions(&options);
    roamSetRankingOptions(&options);
    AdapterTableTest::TearDown();
  }

  // An up and running wired interface with an IPv4 address.
  void addWired(const std::string& name, uint32_t index, std::array<uint8_t, 4> address, uint64_t speed = 1'000'000'000) {
    facts_.addLink(name, index, kUpRunning, 1500, speed);
    facts_.addIpv4(name, address, 24);
  }

  // A registered probe that lives as long as the test (its registration
  // ends at teardown).
  CallbackProbe& registerProbe(std::vector<std::string>* order = nullptr, const std::string& name = "",
                               bool unregisterWhenCalled = false) {
    CallbackProbe& probe = probes_.emplace_back();
    probe.order = order;
    probe.name = name;
    probe.unregisterWhenCalled = unregisterWhenCalled;
    EXPECT_EQ(roamRegisterChangeCallback(CallbackProbe::callback, &probe, &probe.handle), kStatusSuccess);
    return probe;
  }

  // The current table through the size protocol (empty when there is none).
  std::vector<RoamInterface> table() {
    uint32_t needed = 0;
    if (roamQueryInterfaces(nullptr, 0, &needed) != kStatusMoreData) return {};
    std::vector<uint64_t> buffer((needed + 7) / 8);
    EXPECT_EQ(roamQueryInterfaces(buffer.data(), needed, &needed), kStatusSuccess);
    const auto* t = reinterpret_cast<const RoamTableBlock*>(buffer.data());
    return std::vector<RoamInterface>(t->records, t->records + t->count);
  }

  static const RoamInterface* find(const std::vector<RoamInterface>& records, uint32_t index) {
    for (const RoamInterface& r : records) {
      if (r.adapter.ifIndex == index) return &r;
    }
    ADD_FAILURE() << "no record for index " << index;
    return nullptr;
  }

  // Moves time in one jump and lets the timer thread run what became due.
  void jumpMs(uint64_t ms) {
    clock_->advanceMs(ms);
    ASSERT_EQ(tmrSettle(), kStatusSuccess);
  }

  std::unique_ptr<FakeSessionCore> session_ = std::make_unique<FakeSessionCore>(FakeSessionCore::Rpc::Queue);
  FakePolicyEngine policy_;
  FakeTunnelProtocol hvx_;
  FakeDiagsNotifications diags_;
  FakeWifiFacade wifi_;
  std::deque<CallbackProbe> probes_;
};

}  // namespace krv::testing
