// Races of one echo request's reply, ICMP error, time-out and send failure
// with the sequence's cancel and stop-after-last, each round on threads of
// its own in a random order: every released request reports exactly one
// outcome, onComplete comes once and after every outcome, and no owner
// callback runs with the owner's mutex held (the mutex checks errors, so a
// lock by its holder is refused and counted).
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "diagnostics/probes/icmp/echo_request_sequence.h"
#include "diagnostics/probes/icmp/ping_engine.h"
#include "base/ip/address_text.h"
#include "tests/fixtures/fake_icmp_session.h"
#include "tests/fixtures/packet_builder.h"
#include "tests/fixtures/timer_service_test.h"

namespace echo_outcome_race_test {

using diags::icmp::EchoRequestSequence;
using krv::testing::FakeIcmpSession;
using krv::testing::TimerServiceTest;

// A std::mutex whose lock by its own holder fails (EDEADLK) instead of
// hanging: libstdc++'s mutex is a plain pthread mutex, re-initialised here
// as an error-checking one.
struct ErrorCheckingMutex {
  ErrorCheckingMutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(mutex.native_handle(), &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  // True when the calling thread holds the mutex.
  bool heldByCaller() {
    const int r = pthread_mutex_lock(mutex.native_handle());
    if (r == EDEADLK) return true;
    if (r == 0) pthread_mutex_unlock(mutex.native_handle());
    return false;
  }
  std::mutex mutex;
};

class EchoOutcomeRaceTest : public TimerServiceTest {};

TEST_F(EchoOutcomeRaceTest, EachOutcomeOnceAndOneCompletion) {
  constexpr int kRounds = 10000;
  constexpr int kThreads = 3;
  std::mt19937 random(75);
  const SilAddress far = krv::testing::silV4("10.201.5.2");
  const SilAddress router = krv::testing::silV4("10.201.4.2");
  uint8_t payload[16] = {};

  std::vector<std::function<void()>> work(kThreads);
  std::barrier go(kThreads + 1);
  std::barrier done(kThreads + 1);
  std::atomic<bool> quit{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (;;) {
        go.arrive_and_wait();
        if (quit) return;
        if (work[t]) work[t]();
        done.arrive_and_wait();
      }
    });
  }

  int failures = 0;
  for (int round = 0; round < kRounds && failures < 5; ++round) {
    ErrorCheckingMutex owner;
    auto session = std::make_shared<FakeIcmpSession>(kSilFamilyIpv4, 0);
    session->autoSent = false;
    EchoRequestSequence::Parameters p;
    p.ownerMutex = &owner.mutex;
    p.icmpSession = session;
    p.remoteAddress = far;
    p.icmpPayload = payload;
    p.icmpPayloadSize = sizeof payload;
    p.numEchoRequests = 1 + random() % 3;
    p.echoTimeout = 60000;  // the virtual clock stands still: time-outs are raced by hand
    p.stopAfterLastEchoRequest = random() % 2 == 0;
    std::atomic<int> underLock{0};
    std::atomic<int> completions{0};
    std::atomic<int> afterCompletion{0};
    std::mutex recordMutex;
    std::map<uint32_t, int> outcomes;
    auto sequence = EchoRequestSequence::create(p, EchoRequestSequence::Logger());
    ASSERT_TRUE(sequence);
    sequence->start(
        [&](Status) {
          if (owner.heldByCaller()) ++underLock;
          ++completions;
        },
        [&](uint32_t n, Status, const SilAddress&, uint8_t, uint8_t, const void*, uint16_t, int64_t) {
          if (owner.heldByCaller()) ++underLock;
          if (completions.load() != 0) ++afterCompletion;
          std::lock_guard<std::mutex> g(recordMutex);
          ++outcomes[n];
        },
        [&](uint32_t, Status) {
          if (owner.heldByCaller()) ++underLock;
        });
    const std::shared_ptr<FakeIcmpSession::Request> first = session->request(0);
    ASSERT_TRUE(first);
    // Six actions on the first request and the sequence, dealt to the threads.
    std::vector<std::function<void()>> actions = {
        [&] { first->echo(far); },
        [&] { first->answer(router, 11, 0); },
        [&] { first->cancel(kStatusTimeout); },  // what its timer does when it fires
        [&] { first->sent(kStatusFail); },
        [&] { sequence->cancel(kStatusCancelled); },
        [&] { sequence->stopAfterLastEchoRequest(); },
    };
    std::shuffle(actions.begin(), actions.end(), random);
    const size_t used = 2 + random() % 4;
    for (int t = 0; t < kThreads; ++t) {
      std::vector<std::function<void()>> mine;
      for (size_t a = t; a < used; a += kThreads) mine.push_back(actions[a]);
      work[t] = [mine] {
        for (const auto& action : mine) action();
      };
    }
    go.arrive_and_wait();
    done.arrive_and_wait();
    // Whatever is left ends now.
    sequence->cancel(kStatusCancelled);
    std::map<uint32_t, int> seen;
    {
      std::lock_guard<std::mutex> g(recordMutex);
      seen = outcomes;
    }
    // A request made while the run was being cancelled is dropped unstarted
    // and is never reported.
    size_t released = 0;
    for (const auto& r : session->requests()) released += r->started() ? 1 : 0;
    bool ok = completions.load() == 1 && underLock.load() == 0 && afterCompletion.load() == 0 &&
              seen.size() == released;
    for (const auto& [n, count] : seen) ok = ok && count == 1 && session->request(n)->started();
    if (!ok) {
      ++failures;
      ADD_FAILURE() << "round " << round << ": completions " << completions << ", under the lock " << underLock
                    << ", outcomes after completion " << afterCompletion << ", released " << released
                    << ", numbers reported " << seen.size();
    }
    for (auto& w : work) w = nullptr;
  }
  quit = true;
  go.arrive_and_wait();
  for (auto& t : threads) t.join();
}

}  // namespace echo_outcome_race_test
