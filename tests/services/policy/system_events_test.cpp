// System-event subscribers (registration counts, the last state, resume
// once, changes of the list during a notification) and the peer-change
// notices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/policy/system_events.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/fake_diags_notifications.h"
#include "tests/fixtures/fake_session_core.h"

namespace system_events_test {

std::vector<std::string> g_calls;

struct Probe {
  std::string name;
  SystemEventSubscriber record{};
  SystemEventSubscriber* unregisterOnCall = nullptr;
  SystemEventSubscriber* registerOnCall = nullptr;
};

void called(void* context, int event) {
  auto* p = static_cast<Probe*>(context);
  g_calls.push_back(p->name + ":" + std::to_string(event));
  if (p->unregisterOnCall) systemEventUnregister(p->unregisterOnCall);
  if (p->registerOnCall) systemEventRegister(p->registerOnCall, p->registerOnCall->context);
}
void on0(void* c) { called(c, 0); }
void on1(void* c) { called(c, 1); }
void on2(void* c) { called(c, 2); }
void on3(void* c) { called(c, 3); }

class SystemEventsTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    systemEventReset();
    g_calls.clear();
  }
  void TearDown() override {
    systemEventReset();
    EngineTest::TearDown();
  }
  static void subscribe(Probe& p, bool all = true) {
    p.record.callbacks[0] = on0;
    p.record.callbacks[1] = on1;
    p.record.callbacks[2] = all ? on2 : nullptr;
    p.record.callbacks[3] = all ? on3 : nullptr;
    ASSERT_EQ(systemEventRegister(&p.record, &p), kStatusSuccess);
  }
};

TEST_F(SystemEventsTest, NewestSubscriberFirstAndNullCallbacksSkipped) {
  Probe a{"a"}, b{"b"};
  subscribe(a);
  subscribe(b, false);
  systemEventNotify(0);
  systemEventNotify(3);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"b:0", "a:0", "a:3"}));
  EXPECT_EQ(a.record.signature, kSystemEventSignature);
  EXPECT_EQ(a.record.references, 1u);
}

TEST_F(SystemEventsTest, LastStateAndUnknownEvents) {
  Probe a{"a"};
  subscribe(a);
  systemEventNotify(3);
  systemEventNotify(2);
  EXPECT_EQ(systemEventLastState(), 3u);  // event 2 leaves the state alone
  systemEventNotify(4);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"a:3", "a:2"}));
  systemEventNotifyResume();
  systemEventNotifyResume();
  EXPECT_EQ(g_calls.back(), "a:1");
  EXPECT_EQ(g_calls.size(), 3u);  // the second resume notifies nobody
  EXPECT_EQ(systemEventLastState(), 1u);
}

TEST_F(SystemEventsTest, UnregisterTwiceAndNull) {
  Probe a{"a"};
  subscribe(a);
  EXPECT_EQ(systemEventUnregister(&a.record), kStatusSuccess);
  EXPECT_EQ(a.record.signature, 0u);
  EXPECT_EQ(systemEventUnregister(&a.record), kStatusFail);
  EXPECT_EQ(systemEventUnregister(nullptr), kStatusFail);
  systemEventNotify(0);
  EXPECT_TRUE(g_calls.empty());
}

// Registering a registered record counts it instead of linking it twice
// (which would loop the list on itself).
TEST_F(SystemEventsTest, DoubleRegistrationCountsAndNeedsTwoUnregistrations) {
  Probe a{"a"}, b{"b"};
  subscribe(a);
  subscribe(b);
  ASSERT_EQ(systemEventRegister(&a.record, &a), kStatusSuccess);
  EXPECT_EQ(a.record.references, 2u);
  systemEventNotify(0);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"b:0", "a:0"}));
  EXPECT_EQ(systemEventUnregister(&a.record), kStatusSuccess);
  systemEventNotify(1);
  EXPECT_EQ(g_calls.back(), "a:1");
  EXPECT_EQ(systemEventUnregister(&a.record), kStatusSuccess);
  g_calls.clear();
  systemEventNotify(1);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"b:1"}));
}

TEST_F(SystemEventsTest, SubscribersLeavingAndComingDuringANotification) {
  Probe a{"a"}, b{"b"}, c{"c"}, d{"d"};
  subscribe(a);
  subscribe(b);
  subscribe(c);  // list: c, b, a
  c.unregisterOnCall = &b.record;  // c removes the next one
  b.unregisterOnCall = &b.record;
  a.unregisterOnCall = &a.record;  // a removes itself
  d.record.callbacks[0] = on0;
  d.record.context = &d;
  c.registerOnCall = &d.record;  // and c adds a new one at the head
  systemEventNotify(0);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"c:0", "a:0"}));
  g_calls.clear();
  c.unregisterOnCall = nullptr;
  c.registerOnCall = nullptr;
  systemEventNotify(0);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"d:0", "c:0"}));
}

TEST_F(SystemEventsTest, PeerChangesPostTheConnectionCheckAndTellDiagnostics) {
  krv::testing::FakeSessionCore core;
  krv::testing::FakeDiagsNotifications diags;
  SilSockAddress address{};
  address.m_address.ipv4.addr_family = kSilFamilyIpv4;
  address.m_address.ipv4.addr = 0x0100000A;
  EXPECT_EQ(hvxNotifyPeerChange(7, 70, 1, 2), kStatusSuccess);
  EXPECT_EQ(hvxNotifyPeerAddressChange(8, 80, address, 0x1111222233334444ull, 5), kStatusSuccess);
  EXPECT_EQ(core.connectionChecks(), (std::vector<uint32_t>{7, 8}));
  const auto changes = diags.peerAddressChanges();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].identity, 80u);
  EXPECT_EQ(changes[0].address.m_address.ipv4.addr, 0x0100000Au);
  EXPECT_EQ(changes[0].value1, 0x1111222233334444ull);
  EXPECT_EQ(changes[0].value2, 5u);
}

}  // namespace system_events_test
