// The ready-socket manager: registration, arming, unregistering, requests
// run on its thread, round-robin service, and how epoll readiness becomes
// the readable, writable and reset bits.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "sil/sock/ready_socket_manager.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/ready_callback_recorder.h"

namespace {

using krv::testing::ReadyCallbackRecorder;
using namespace SILSock;

MonitorEntry* const kAnyEntry = reinterpret_cast<MonitorEntry*>(uintptr_t{8});  // run requests only check it

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// A connected TCP pair over loopback: client, and the server's accepted end.
struct TcpPair {
  int listener = -1;
  int client = -1;
  int server = -1;
  TcpPair() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);
  }
  ~TcpPair() {
    for (int fd : {listener, client, server}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

class SilSockReadyManager : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    manager_ = silReadyManagerCreate();
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override {
    silReadyManagerDestroy(manager_);
    EngineTest::TearDown();
  }

  // Unregisters and waits for the released call.
  void unregister(MonitorEntry* entry, ReadyCallbackRecorder& recorder) {
    ReadyRequest request;
    ASSERT_EQ(silReadyManagerUnregister(manager_, entry, &request), kStatusSilPending);
    ASSERT_TRUE(recorder.waitForBits(kReadyReleased));
  }

  // Runs fn on the manager thread and waits for it.
  void runOnThread(const std::function<void()>& fn) {
    struct Job {
      std::function<void()> fn;
      std::mutex mutex;
      std::condition_variable done;
      bool finished = false;
    } job;
    job.fn = fn;
    ReadyRequest request;
    ASSERT_EQ(silReadyManagerRunOnThread(
                  manager_, kAnyEntry,
                  [](ReadyRequest*, void* context) {
                    auto* j = static_cast<Job*>(context);
                    j->fn();
                    std::lock_guard<std::mutex> lock(j->mutex);
                    j->finished = true;
                    j->done.notify_all();
                  },
                  &job, &request),
              kStatusSilPending);
    std::unique_lock<std::mutex> lock(job.mutex);
    krv::testing::waitBounded(job.done, lock, [&] { return job.finished; }, "a call on the manager thread");
  }

  ReadySocketManager* manager_ = nullptr;
};

TEST_F(SilSockReadyManager, RegistrationArgumentChecksPostNothing) {
  MonitorEntry* handle = kAnyEntry;
  EXPECT_EQ(silReadyManagerRegister(manager_, &handle, -1, &ReadyCallbackRecorder::callback, 3, nullptr),
            kStatusSilInvalidArg);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(silReadyManagerRegister(manager_, nullptr, 0, &ReadyCallbackRecorder::callback, 3, nullptr),
            kStatusSilInvalidArg);
  EXPECT_EQ(silReadyManagerRegister(manager_, &handle, 0, nullptr, 3, nullptr), kStatusSilInvalidArg);
  ReadyRequest request;
  EXPECT_EQ(silReadyManagerArm(manager_, kAnyEntry, 4, [](ReadyRequest*, void*) {}, nullptr, &request),
            kStatusSilInvalidArg);
  EXPECT_EQ(silReadyManagerArm(manager_, kAnyEntry, 1, nullptr, nullptr, &request), kStatusSilInvalidArg);
  EXPECT_EQ(silReadyManagerUnregister(manager_, nullptr, &request), kStatusSilInvalidArg);
  EXPECT_EQ(silReadyManagerRunOnThread(manager_, nullptr, [](ReadyRequest*, void*) {}, nullptr, &request),
            kStatusSilInvalidArg);
  // A descriptor the kernel refuses fails the registration.
  EXPECT_EQ(silReadyManagerRegister(manager_, &handle, 1000000, &ReadyCallbackRecorder::callback, 3, nullptr),
            kStatusSilFailure);
  EXPECT_EQ(handle, nullptr);
}

TEST_F(SilSockReadyManager, AnInterestWithoutResetIsServedAtOnce) {
  Pipe pipe;  // nothing to read: the kernel reports nothing
  ReadyCallbackRecorder recorder;
  MonitorEntry* handle = nullptr;
  ASSERT_EQ(silReadyManagerRegister(manager_, &handle, pipe.read, &ReadyCallbackRecorder::callback,
                                    kReadyReadable | kReadyWritable, &recorder),
            kStatusSuccess);
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(recorder.waitFor([](const auto& calls) { return !calls.empty(); }));
  EXPECT_EQ(recorder.calls()[0], kReadyReadable | kReadyWritable);
  unregister(handle, recorder);
  const auto calls = recorder.calls();
  EXPECT_EQ(calls.back(), kReadyReleased);
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(SilSockReadyManager, AStreamInterestWaitsForTheKernelOrAnArm) {
  Pipe pipe;
  ReadyCallbackRecorder recorder;
  MonitorEntry* handle = nullptr;
  ASSERT_EQ(silReadyManagerRegister(manager_, &handle, pipe.read, &ReadyCallbackRecorder::callback, 7, &recorder),
            kStatusSuccess);
  runOnThread([] {});  // a full turn of the thread
  EXPECT_TRUE(recorder.calls().empty());

  // An arm marks the bits the interest holds and then calls the done function.
  std::atomic<int> done{0};
  ReadyRequest arm;
  ASSERT_EQ(silReadyManagerArm(
                manager_, handle, kReadyWritable,
                [](ReadyRequest*, void* context) { static_cast<std::atomic<int>*>(context)->fetch_add(1); }, &done,
                &arm),
            kStatusSilPending);
  ASSERT_TRUE(recorder.waitForBits(kReadyWritable));
  EXPECT_EQ(done.load(), 1);
  EXPECT_EQ(recorder.calls()[0], kReadyWritable);

  // Data arriving is reported as readable.
  ASSERT_EQ(::write(pipe.write, "x", 1), 1);
  ASSERT_TRUE(recorder.waitForBits(kReadyReadable));
  unregister(handle, recorder);
  // Nothing after the release.
  ASSERT_EQ(::write(pipe.write, "y", 1), 1);
  runOnThread([] {});
  EXPECT_EQ(recorder.calls().back(), kReadyReleased);
}

TEST_F(SilSockReadyManager, ArmBitsOutsideTheInterestAreIgnored) {
  Pipe pipe;
  ReadyCallbackRecorder recorder;
  MonitorEntry* handle = nullptr;
  ASSERT_EQ(silReadyManagerRegister(manager_, &handle, pipe.read, &ReadyCallbackRecorder::callback,
                                    kReadyReadable | kReadyReset, &recorder),
            kStatusSuccess);
  std::atomic<bool> onThread{false};
  struct Context {
    ReadySocketManager* manager;
    std::atomic<bool>* onThread;
  } context{manager_, &onThread};
  ReadyRequest arm;
  ASSERT_EQ(silReadyManagerArm(
                manager_, handle, kReadyWritable,
                [](ReadyRequest*, void* c) {
                  auto* ctx = static_cast<Context*>(c);
                  ctx->onThread->store(silReadyManagerOnThread(ctx->manager));
                },
                &context, &arm),
            kStatusSilPending);
  runOnThread([] {});
  EXPECT_TRUE(onThread.load()) << "done functions run on the manager thread";
  EXPECT_TRUE(recorder.calls().empty());
  EXPECT_FALSE(silReadyManagerOnThread(manager_));
  unregister(handle, recorder);
}

TEST_F(SilSockReadyManager, ReadyEntriesAreServedRoundRobin) {
  Pipe a, b, c;
  std::vector<std::string> order;
  ReadyCallbackRecorder ra("A", &order), rb("B", &order), rc("C", &order);
  ra.answer({kReadyReadable, kReadyReadable, kReadyReadable});  // keeps reading three more times
  MonitorEntry* ha = nullptr;
  MonitorEntry* hb = nullptr;
  MonitorEntry* hc = nullptr;
  // Registered from the manager thread itself, which happens inline: all
  // three join the ready list before it is run.
  runOnThread([&] {
    EXPECT_EQ(silReadyManagerRegister(manager_, &ha, a.read, &ReadyCallbackRecorder::callback, kReadyReadable, &ra),
              kStatusSuccess);
    EXPECT_EQ(silReadyManagerRegister(manager_, &hb, b.read, &ReadyCallbackRecorder::callback, kReadyReadable, &rb),
              kStatusSuccess);
    EXPECT_EQ(silReadyManagerRegister(manager_, &hc, c.read, &ReadyCallbackRecorder::callback, kReadyReadable, &rc),
              kStatusSuccess);
  });
  ASSERT_TRUE(ra.waitFor([](const auto& calls) { return calls.size() == 4; }));
  runOnThread([] {});
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C", "A", "A", "A"}));
  unregister(ha, ra);
  unregister(hb, rb);
  unregister(hc, rc);
}

TEST_F(SilSockReadyManager, RequestsPostedWhileTheThreadIsBusyAllRun) {
  std::mutex mutex;
  std::condition_variable cv;
  bool busy = false;
  bool release = false;
  ReadyRequest blocker;
  struct Blocker {
    std::mutex* mutex;
    std::condition_variable* cv;
    bool* busy;
    bool* release;
  } b{&mutex, &cv, &busy, &release};
  silReadyManagerRunOnThread(
      manager_, kAnyEntry,
      [](ReadyRequest*, void* context) {
        auto* self = static_cast<Blocker*>(context);
        std::unique_lock<std::mutex> lock(*self->mutex);
        *self->busy = true;
        self->cv->notify_all();
        self->cv->wait(lock, [self] { return *self->release; });
      },
      &b, &blocker);
  {
    std::unique_lock<std::mutex> lock(mutex);
    krv::testing::waitBounded(cv, lock, [&] { return busy; }, "the manager entering the blocker");
  }
  std::atomic<int> ran{0};
  ReadyRequest first, second;
  auto count = [](ReadyRequest*, void* context) { static_cast<std::atomic<int>*>(context)->fetch_add(1); };
  silReadyManagerRunOnThread(manager_, kAnyEntry, count, &ran, &first);
  silReadyManagerRunOnThread(manager_, kAnyEntry, count, &ran, &second);
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    cv.notify_all();
  }
  runOnThread([] {});
  EXPECT_EQ(ran.load(), 2);
}

TEST_F(SilSockReadyManager, AResetIsReportedWithItsSocketError) {
  TcpPair tcp;
  ReadyCallbackRecorder recorder;
  MonitorEntry* handle = nullptr;
  ASSERT_EQ(silReadyManagerRegister(manager_, &handle, tcp.client, &ReadyCallbackRecorder::callback, 7, &recorder),
            kStatusSuccess);
  const linger abortive{1, 0};
  ::setsockopt(tcp.server, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  ::close(tcp.server);
  tcp.server = -1;
  ASSERT_TRUE(recorder.waitForBits(kReadyReset)) << recorder.seen();
  EXPECT_EQ(recorder.socketError(), ECONNRESET);
  EXPECT_EQ(recorder.seen() & (kReadyReadable | kReadyWritable), kReadyReadable | kReadyWritable);
  // The manager took the error from the descriptor: the owner learns it from the bits.
  int error = -1;
  socklen_t length = sizeof error;
  ::getsockopt(tcp.client, SOL_SOCKET, SO_ERROR, &error, &length);
  EXPECT_EQ(error, 0);
  unregister(handle, recorder);
}

TEST_F(SilSockReadyManager, APlainEndOfStreamIsOnlyReadable) {
  TcpPair tcp;
  ReadyCallbackRecorder recorder;
  MonitorEntry* handle = nullptr;
  ASSERT_EQ(silReadyManagerRegister(manager_, &handle, tcp.client, &ReadyCallbackRecorder::callback, 7, &recorder),
            kStatusSuccess);
  ASSERT_EQ(::write(tcp.server, "bye", 3), 3);
  ::close(tcp.server);
  tcp.server = -1;
  ASSERT_TRUE(recorder.waitForBits(kReadyReadable));
  runOnThread([] {});
  EXPECT_EQ(recorder.seen() & kReadyReset, 0u);
  EXPECT_EQ(recorder.socketError(), 0);
  unregister(handle, recorder);
}

TEST_F(SilSockReadyManager, ARefusedConnectIsNoResetButCarriesItsError) {
  // A port with no listener: bind one, note it, close it.
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(probe);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ReadyCallbackRecorder recorder;
  MonitorEntry* handle = nullptr;
  ASSERT_EQ(silReadyManagerRegister(manager_, &handle, fd, &ReadyCallbackRecorder::callback, 7, &recorder),
            kStatusSuccess);
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (rc == 0 || errno != EINPROGRESS) {
    unregister(handle, recorder);
    ::close(fd);
    GTEST_SKIP() << "the connect ended at once";
  }
  ASSERT_TRUE(recorder.waitFor([](const auto& calls) {
    for (uint32_t b : calls) {
      if (readySocketError(b)) return true;
    }
    return false;
  }));
  EXPECT_EQ(recorder.socketError(), ECONNREFUSED);
  EXPECT_EQ(recorder.seen() & kReadyReset, 0u);
  EXPECT_NE(recorder.seen() & kReadyWritable, 0u) << "the connect's end shows as writable";
  unregister(handle, recorder);
  ::close(fd);
}

class SilSockReadyManagerLifetime : public krv::testing::EngineTest {};

// The fixture's heap check fails when an entry is left behind.
TEST_F(SilSockReadyManagerLifetime, DestroyFreesEntriesStillRegistered) {
  ReadySocketManager* manager = silReadyManagerCreate();
  ASSERT_NE(manager, nullptr);
  Pipe pipe;
  ReadyCallbackRecorder recorder;
  MonitorEntry* handle = nullptr;
  ASSERT_EQ(silReadyManagerRegister(manager, &handle, pipe.read, &ReadyCallbackRecorder::callback, 7, &recorder),
            kStatusSuccess);
  silReadyManagerDestroy(manager);
  EXPECT_TRUE(recorder.calls().empty()) << "no callback at destruction";
}

}  // namespace
