// Races of one echo request's reply, ICMP error, time-out and send failure
// with the sequence's cancel and stop-after-last, each round on threads of
// its own in a random order: every released request reports exactly one
// outcome, onComplete comes once and after every outcome, and no owner
// callback runs with the owner's mutex held (the mutex checks errors, so a
// lock by its holder is refused and counted).
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "diagnostics/probes/icmp/echo_request_sequence.h"
#include "diagnostics/probes/icmp/ping_engine.h"
#include "base/ip/address_text.h"
#include "tests/fixtures/fake_icmp_session.h"
#include "tests/fixtures/packet_builder.h"
#include "tests/fixtures/race_rounds.h"
#include "tests/fixtures/timer_service_test.h"

namespace echo_outcome_race_test {

using diags::icmp::EchoRequestSequence;
using krv::testing::FakeIcmpSession;
using krv::testing::runRaceRounds;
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

// One round: the owner, the session and the sequence, and what its
// callbacks saw.
struct EchoRound {
  ErrorCheckingMutex owner;
  std::shared_ptr<FakeIcmpSession> session;
  std::shared_ptr<EchoRequestSequence> sequence;
  std::shared_ptr<FakeIcmpSession::Request> first;
  std::atomic<int> underLock{0};
  std::atomic<int> completions{0};
  std::atomic<int> afterCompletion{0};
  std::mutex recordMutex;
  std::map<uint32_t, int> outcomes;
  // What each racer does this round.
  std::vector<std::function<void()>> work;
};

// The seed of a case's rounds: the rounds are dealt to cases of their own,
// so that on a busy machine, where each round's start and end wait for
// cores, no one case holds all of them.
class EchoOutcomeRaceTest : public TimerServiceTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(EchoOutcomeRaceTest, EachOutcomeOnceAndOneCompletion) {
  constexpr int kRounds = 2500;
  constexpr int kThreads = 3;
  std::mt19937 random(GetParam());
  const SilAddress far = krv::testing::silV4("10.201.5.2");
  const SilAddress router = krv::testing::silV4("10.201.4.2");
  uint8_t payload[16] = {};

  std::unique_ptr<EchoRound> r;
  int failures = 0;
  const auto prepare = [&](int) {
    r = std::make_unique<EchoRound>();
    r->session = std::make_shared<FakeIcmpSession>(kSilFamilyIpv4, 0);
    r->session->autoSent = false;
    EchoRequestSequence::Parameters p;
    p.ownerMutex = &r->owner.mutex;
    p.icmpSession = r->session;
    p.remoteAddress = far;
    p.icmpPayload = payload;
    p.icmpPayloadSize = sizeof payload;
    p.numEchoRequests = 1 + random() % 3;
    p.echoTimeout = 60000;  // the virtual clock stands still: time-outs are raced by hand
    p.stopAfterLastEchoRequest = random() % 2 == 0;
    r->sequence = EchoRequestSequence::create(p, EchoRequestSequence::Logger());
    r->work.assign(kThreads, [] {});
    if (!r->sequence) return;
    EchoRound* round = r.get();
    round->sequence->start(
        [round](Status) {
          if (round->owner.heldByCaller()) ++round->underLock;
          ++round->completions;
        },
        [round](uint32_t n, Status, const SilAddress&, uint8_t, uint8_t, const void*, uint16_t, int64_t) {
          if (round->owner.heldByCaller()) ++round->underLock;
          if (round->completions.load() != 0) ++round->afterCompletion;
          std::lock_guard<std::mutex> g(round->recordMutex);
          ++round->outcomes[n];
        },
        [round](uint32_t, Status) {
          if (round->owner.heldByCaller()) ++round->underLock;
        });
    round->first = round->session->request(0);
    if (!round->first) return;
    const std::shared_ptr<FakeIcmpSession::Request> first = round->first;
    const std::shared_ptr<EchoRequestSequence> sequence = round->sequence;
    // Six actions on the first request and the sequence, dealt to the threads.
    std::vector<std::function<void()>> actions = {
        [first, far] { first->echo(far); },
        [first, router] { first->answer(router, 11, 0); },
        [first] { first->cancel(kStatusTimeout); },  // what its timer does when it fires
        [first] { first->sent(kStatusFail); },
        [sequence] { sequence->cancel(kStatusCancelled); },
        [sequence] { sequence->stopAfterLastEchoRequest(); },
    };
    std::shuffle(actions.begin(), actions.end(), random);
    const size_t used = 2 + random() % 4;
    for (int t = 0; t < kThreads; ++t) {
      std::vector<std::function<void()>> mine;
      for (size_t a = t; a < used; a += kThreads) mine.push_back(actions[a]);
      round->work[t] = [mine] {
        for (const auto& action : mine) action();
      };
    }
  };
  std::vector<std::function<void(int)>> racers;
  for (int t = 0; t < kThreads; ++t) racers.push_back([&, t](int) { r->work[t](); });
  const auto check = [&](int round) {
    if (!r->sequence || !r->first) {
      ADD_FAILURE() << "round " << round << ": the sequence did not start its first request";
      return false;
    }
    // Whatever is left ends now.
    r->sequence->cancel(kStatusCancelled);
    std::map<uint32_t, int> seen;
    {
      std::lock_guard<std::mutex> g(r->recordMutex);
      seen = r->outcomes;
    }
    // A request made while the run was being cancelled is dropped unstarted
    // and is never reported.
    size_t released = 0;
    for (const auto& request : r->session->requests()) released += request->started() ? 1 : 0;
    bool ok = r->completions.load() == 1 && r->underLock.load() == 0 && r->afterCompletion.load() == 0 &&
              seen.size() == released;
    for (const auto& [n, count] : seen) ok = ok && count == 1 && r->session->request(n)->started();
    if (!ok) {
      ++failures;
      ADD_FAILURE() << "round " << round << ": completions " << r->completions << ", under the lock "
                    << r->underLock << ", outcomes after completion " << r->afterCompletion << ", released "
                    << released << ", numbers reported " << seen.size();
    }
    return failures < 5;
  };
  runRaceRounds(kRounds, prepare, racers, check);
  r.reset();
}

INSTANTIATE_TEST_SUITE_P(Seeds, EchoOutcomeRaceTest, ::testing::Values(75u, 76u, 77u, 78u));

}  // namespace echo_outcome_race_test
