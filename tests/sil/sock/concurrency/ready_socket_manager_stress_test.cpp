// Many threads register descriptors with one ready-socket manager, signal
// them, arm them, close their peers and unregister them, some registering
// from the manager thread itself. Every byte written must be read by a
// callback (no lost readiness), every entry must be released exactly once,
// and no callback may run after its release or twice at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/heap.h"
#include "sil/sock/ready_socket_manager.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/bounded_wait.h"

namespace {

using namespace SILSock;

constexpr int kThreads = 8;
constexpr int kRounds = 40;
constexpr int kBytesPerRound = 24;
constexpr int kReadChunk = 5;  // smaller than what arrives: callbacks ask to be called again

MonitorEntry* const kAnyEntry = reinterpret_cast<MonitorEntry*>(uintptr_t{8});

struct Watched {
  int fd = -1;
  std::atomic<int> bytes{0};
  std::atomic<int> released{0};
  std::atomic<int> inside{0};
  std::atomic<int> violations{0};
  std::atomic<bool> endOfStream{false};
  std::mutex mutex;
  std::condition_variable changed;
  ReadyRequest unregisterRequest;

  static uint32_t callback(uint32_t descriptor, void* context, uint32_t bits) {
    auto* w = static_cast<Watched*>(context);
    if (w->inside.fetch_add(1) != 0) w->violations.fetch_add(1);
    if (w->released.load() != 0) w->violations.fetch_add(1);
    if (static_cast<int>(descriptor) != w->fd) w->violations.fetch_add(1);
    uint32_t again = 0;
    int read = 0;
    bool end = false;
    if (bits & kReadyReadable) {
      char buffer[kReadChunk];
      const ssize_t n = ::read(w->fd, buffer, sizeof buffer);
      if (n > 0) {
        read = static_cast<int>(n);
        again = kReadyReadable;  // there may be more: be called again
      } else if (n == 0) {
        end = true;
      }
    }
    // Publish under the lock: once the owner sees the release, this call
    // touches nothing of the owner's any more.
    std::lock_guard<std::mutex> lock(w->mutex);
    w->inside.fetch_sub(1);
    w->bytes.fetch_add(read);
    if (end) w->endOfStream.store(true);
    if (bits & kReadyReleased) w->released.fetch_add(1);
    w->changed.notify_all();
    return again;
  }

  bool waitFor(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, krv::testing::kTestWaitBound, done);
  }
};

// An arm request that frees itself when done.
struct OwnedArm {
  ReadyRequest request;
  static void done(ReadyRequest* request, void*) { delete reinterpret_cast<OwnedArm*>(request); }
};
static_assert(offsetof(OwnedArm, request) == 0);

class SilSockReadyManagerStress : public krv::testing::EngineTest {};

TEST_F(SilSockReadyManagerStress, ManyThreadsRegisterSignalArmAndClose) {
  ReadySocketManager* manager = silReadyManagerCreate();
  ASSERT_NE(manager, nullptr);
  std::atomic<int> failures{0};

  auto worker = [&](int index) {
    for (int round = 0; round < kRounds; ++round) {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
        failures.fetch_add(1);
        return;
      }
      Watched w;
      w.fd = fds[0];
      MonitorEntry* handle = nullptr;
      Status registered = kStatusSilFailure;
      if ((round + index) % 5 == 0) {
        // Registered from the manager thread: inline, no waiting on itself.
        struct Inline {
          ReadySocketManager* manager;
          Watched* watched;
          MonitorEntry** handle;
          Status* result;
          std::atomic<bool> done{false};
        } job{manager, &w, &handle, &registered};
        ReadyRequest run;
        silReadyManagerRunOnThread(
            manager, kAnyEntry,
            [](ReadyRequest*, void* context) {
              auto* j = static_cast<Inline*>(context);
              Watched* watched = j->watched;
              *j->result = silReadyManagerRegister(j->manager, j->handle, watched->fd, &Watched::callback,
                                                   kReadyReadable | kReadyWritable | kReadyReset, watched);
              std::lock_guard<std::mutex> lock(watched->mutex);
              j->done.store(true);
              watched->changed.notify_all();
            },
            &job, &run);
        w.waitFor([&] { return job.done.load(); });
      } else {
        registered = silReadyManagerRegister(manager, &handle, w.fd, &Watched::callback,
                                             kReadyReadable | kReadyWritable | kReadyReset, &w);
      }
      if (failed(registered)) {
        failures.fetch_add(1);
        ::close(fds[0]);
        ::close(fds[1]);
        continue;
      }
      for (int i = 0; i < kBytesPerRound; ++i) {
        const char byte = static_cast<char>(i);
        while (::write(fds[1], &byte, 1) != 1) std::this_thread::yield();
        if (i % 7 == 3) {
          auto* arm = new OwnedArm();
          silReadyManagerArm(manager, handle, kReadyReadable | kReadyWritable, &OwnedArm::done, nullptr, &arm->request);
        }
      }
      const bool closePeerFirst = round % 2 == 1;
      if (closePeerFirst) ::close(fds[1]);
      if (!w.waitFor([&] {
            return w.bytes.load() == kBytesPerRound && (!closePeerFirst || w.endOfStream.load());
          })) {
        failures.fetch_add(1);
      }
      silReadyManagerUnregister(manager, handle, &w.unregisterRequest);
      if (!w.waitFor([&] { return w.released.load() != 0; })) failures.fetch_add(1);
      ::close(fds[0]);
      if (!closePeerFirst) ::close(fds[1]);
      // Anything late would show up now.
      std::this_thread::yield();
      if (w.bytes.load() != kBytesPerRound || w.released.load() != 1 || w.violations.load() != 0) {
        ADD_FAILURE() << "thread " << index << " round " << round << ": bytes " << w.bytes.load() << " released "
                      << w.released.load() << " violations " << w.violations.load();
      }
    }
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker, i);
  for (auto& t : threads) t.join();
  silReadyManagerDestroy(manager);
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
