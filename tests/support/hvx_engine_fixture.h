// The tunnel engine running for a test: the timer service, the worker pools,
// the socket layer (on the SIL service's fakes), no-op "auth" and "vnic"
// stand-ins and the engine "hvx", started from a private registry; the
// configuration store in memory; the session core's double as the sink of
// indications. Helpers run code on the engine thread and build requests.
// Header only.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "common/hvx/engine/hvx_connection.h"
#include "common/hvx/engine/hvx_engine.h"
#include "runtime/core/heap.h"
#include "runtime/core/runtime_components.h"
#include "services/hvx/hvx_services.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/config_test_env.h"
#include "tests/support/engine_stand_ins.h"
#include "tests/support/fake_session_core.h"
#include "tests/support/recording_completion.h"
#include "tests/support/sil_service_fixture.h"

namespace krv::testing {

class HvxEngineTest : public SilServiceTest {
 protected:
  void SetUp() override {
    SilServiceTest::SetUp();
    config_ = std::make_unique<ConfigTestEnv>();
    config_->profile->set("hvx-test");
    session_ = std::make_unique<FakeSessionCore>(FakeSessionCore::Rpc::Queue);
    conductor_ = std::make_unique<PrivateConductor>(std::vector<orchestra::Instrument>{
        timerInstrument(), tossInstrument(), silInstrument(), silSocketsInstrument(), silSocketsTossInstrument(),
        authStandIn(), vnicStandIn(), krv::hvx::hvxInstrument()});
    if (startEngine_) {
      ASSERT_EQ(conductor_->start(), kStatusSuccess);
    }
  }

  void TearDown() override {
    if (conductor_->conductor().state() == orchestra::kStateRunning) {
      EXPECT_EQ(conductor_->stop(), kStatusSuccess);
    }
    krv::hvx::hvxSetSettingsProvider(nullptr);
    conductor_.reset();
    if (session_) {
      session_->pump();
      session_.reset();
    }
    config_.reset();
    SilServiceTest::TearDown();
  }

  // Runs fn on the engine thread and waits for it.
  void onEngine(std::function<void()> fn) {
    struct Call {
      std::function<void()> fn;
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    } call{std::move(fn), {}, {}, false};
    auto* request = static_cast<krv::hvx::HvxCallRequest*>(heapAlloc(fastHeap(), sizeof(krv::hvx::HvxCallRequest), 0));
    ASSERT_NE(request, nullptr);
    request->head.requestCode = krv::hvx::kHvxWorkCallRoutine;
    request->argument1 = reinterpret_cast<uint64_t>(&call);
    request->routine = [](uint64_t a, uint64_t) {
      auto* c = reinterpret_cast<Call*>(a);
      c->fn();
      std::lock_guard<std::mutex> g(c->mu);
      c->done = true;
      c->cv.notify_all();
    };
    ASSERT_GE(pktQueueInsertTail(krv::hvx::hvxWorkQueue(), &request->head), 0);
    krv::hvx::hvxKick(krv::hvx::hvxWorkQueue());
    std::unique_lock<std::mutex> lock(call.mu);
    waitBounded(call.cv, lock, [&] { return call.done; }, "a call on the engine thread");
  }

  // Waits until the engine thread has run everything queued before this call.
  void settleEngine() {
    onEngine([] {});
  }

  // Runs engine passes until the handle names no connection any more (a
  // deferred release moved from the deferred queue runs one pass later).
  bool settleRelease(uint32_t handle) {
    for (int i = 0; i < 8 && krv::hvx::hvxLookupConnection(handle, 0); ++i) settleEngine();
    return krv::hvx::hvxLookupConnection(handle, 0) == nullptr;
  }

  // A new connection made on the engine thread; its handle.
  uint32_t newConnection(krv::hvx::HvxConnection** out = nullptr) {
    krv::hvx::HvxConnection* record = nullptr;
    onEngine([&] { EXPECT_EQ(krv::hvx::hvxCreateConnection(nullptr, &record), kStatusSuccess); });
    if (out) *out = record;
    return record ? record->ulNCSourceAddress : 0;
  }

  // Releases a connection (final) on the engine thread.
  void releaseConnection(uint32_t handle) {
    onEngine([&] {
      if (auto* c = krv::hvx::hvxLookupConnection(handle, 0)) krv::hvx::hvxReleaseConnectionRecord(c, true);
    });
  }

  // A request block with `dataBytes` of zeroed data and the recorder attached.
  RequestBlock* request(uint32_t code, uint32_t dataBytes) { return recorder_.newBlock(code, dataBytes); }

  // A send request: handle, timeout, length.
  RequestBlock* sendRequest(uint32_t code, uint32_t handle, uint32_t length, uint32_t timeoutMs = 0) {
    RequestBlock* r = request(code, 12);
    const uint32_t p[3] = {handle, timeoutMs, length};
    std::memcpy(r->data, p, sizeof p);
    return r;
  }

  bool startEngine_ = true;
  RecordingCompletion recorder_;
  std::unique_ptr<ConfigTestEnv> config_;
  std::unique_ptr<FakeSessionCore> session_;
  std::unique_ptr<PrivateConductor> conductor_;
};

}  // namespace krv::testing
