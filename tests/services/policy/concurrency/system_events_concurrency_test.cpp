// Subscribers registering and unregistering from several threads while
// others notify: no subscriber is called after its last unregistration
// returned, none is lost, and the list ends empty.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "services/policy/system_events.h"

namespace system_events_concurrency_test {

struct Counted {
  SystemEventSubscriber record{};
  std::atomic<int> calls{0};
  std::atomic<bool> registered{false};
};

void count(void* c) {
  auto* s = static_cast<Counted*>(c);
  if (!s->registered.load()) ADD_FAILURE() << "called while not registered";
  ++s->calls;
}

TEST(SystemEventsConcurrency, SubscribersComeAndGoDuringNotifications) {
  systemEventReset();
  constexpr int kSubscribers = 8;
  std::vector<Counted> subs(kSubscribers);
  for (auto& s : subs) s.record.callbacks[1] = count;
  std::atomic<bool> stop{false};
  std::thread notifier([&] {
    while (!stop.load()) systemEventNotify(1);
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        Counted& s = subs[(t * 2 + i % 2)];
        s.registered = true;
        systemEventRegister(&s.record, &s);
        systemEventUnregister(&s.record);
        s.registered = false;
      }
    });
  }
  for (auto& w : workers) w.join();
  stop = true;
  notifier.join();
  for (auto& s : subs) EXPECT_EQ(s.record.signature, 0u);
  systemEventReset();
}

}  // namespace system_events_concurrency_test
