// Fixture of the engine-thread tests: heaps, the shared session-parts and
// tunnel doubles, an event capture, and helpers that start the component's
// phases and run code on the engine thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "session/rpc/rpc_engine_thread.h"
#include "session/rpc/rpc_messages.h"
#include "core/heap.h"
#include "core/packet_queue.h"
#include "services/session/client_device.h"
#include "services/session/session_services.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_rpc_session_parts.h"
#include "tests/fixtures/fake_tunnel_protocol.h"
#include "tests/fixtures/timer_service_test.h"

namespace rpc_fixture {

// Runs the function on the engine thread and waits for it.
inline void onEngine(const std::function<void()>& work) {
  struct Call {
    const std::function<void()>* work = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  } call;
  call.work = &work;
  auto trampoline = [](uint64_t a, uint64_t, uint32_t) {
    auto* c = reinterpret_cast<Call*>(a);
    (*c->work)();
    std::lock_guard<std::mutex> g(c->mu);
    c->done = true;
    c->cv.notify_all();
  };
  ASSERT_EQ(rpcPostCall(trampoline, reinterpret_cast<uint64_t>(&call), 0, 0), kStatusSuccess);
  std::unique_lock<std::mutex> lock(call.mu);
  krv::testing::waitBounded(call.cv, lock, [&] { return call.done; }, "a call on the engine thread");
}

// A 0x1102 work request whose routine records that it ran.
struct WorkRequest {
  RequestBlock block;
  std::atomic<int>* ran;
  std::function<void()> body;
};

inline WorkRequest* newWork(std::atomic<int>* ran, std::function<void()> body = {}) {
  auto* w = heapNew<WorkRequest>(utilityHeap(), 0);
  w->block.requestCode = kRpcRequestCallRoutine;
  w->ran = ran;
  w->body = std::move(body);
  w->block.completionContext = w;
  w->block.completion = [](void* context, Status) -> Status {
    auto* self = static_cast<WorkRequest*>(context);
    if (self->body) self->body();
    self->ran->fetch_add(1);
    heapDelete(self);
    return kStatusSuccess;
  };
  return w;
}

class RpcThreadTest : public krv::testing::TimerServiceTest {
 protected:
  void SetUp() override {
    TimerServiceTest::SetUp();
    rpcPhaseSettings().stopSettleMs = 0;
  }
  void TearDown() override {
    stopAll();
    TimerServiceTest::TearDown();
  }
  void configure() { ASSERT_EQ(rpcStartThread(), kStatusSuccess); configured_ = true; }
  void start() {
    configure();
    ASSERT_EQ(rpcRunThread(), kStatusSuccess);
  }
  void stopAll() {
    if (!configured_) return;
    rpcStopThread();
    rpcExitThread();
    configured_ = false;
  }
  ClientDevice* device() { return clientCurrentDevice(); }

  krv::testing::FakeRpcSessionParts parts_;
  krv::testing::FakeTunnelProtocol tunnel_;
  krv::testing::EventCapture events_;
  bool configured_ = false;
};

}  // namespace rpc_fixture
