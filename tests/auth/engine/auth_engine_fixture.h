// Fixture of the authentication engine's core tests: the engine's queue
// and router without an "auth" thread (the test drains the queue on its own
// thread), the "toss-crypto" pool without threads (work items run inline),
// the shared doubles of the entity table and of the tunnel's side of the
// bindings, and a test machine in place of the Binding machine that records
// the events it is given.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "auth/engine/auth_events.h"
#include "auth/engine/auth_queue.h"
#include "auth/engine/auth_thread.h"
#include "auth/engine/bind_machine.h"
#include "auth/engine/bnd_ctx.h"
#include "auth/engine/frame_records.h"
#include "auth/engine/binding_connection.h"
#include "core/worker_pools.h"
#include "services/auth/auth_services.h"
#include "tests/fixtures/fake_entity_table.h"
#include "tests/fixtures/fake_tunnel_protocol.h"
#include "tests/fixtures/toss_test.h"

namespace auth_engine_fixture {

// What the test machines were given, in order: "<machine> <binding id> <EVENT_NAME>".
inline std::vector<std::string>& machineLog() {
  static std::vector<std::string> log;
  return log;
}

// A state of a test machine: records INIT_ACTION and leaves every other
// event to the common handlers.
class TestMachineState final : public BindFSM {
 public:
  const char* name() const override { return "Test"; }
  void onInitAction(BndCtx&, AuthEventRecord&) override {}
};

inline BindFSM* testMachineState() {
  static TestMachineState s;
  return &s;
}

// A machine context that records each event and dispatches it commonly;
// `exitOnInit` makes it end at once with that event (0: stay).
class TestMachineCtx final : public BaseBindTreeCtx {
 public:
  TestMachineCtx(BndCtx* context, const char* label) : BaseBindTreeCtx(context, context->current), label_(label) {
    currentState = testMachineState();
    TreeFSM::traceEnter(currentState, context);
  }
  void dispatch(AuthEventRecord* r, BndCtx* c) override {
    c->traceEvent(r->code);
    machineLog().push_back(std::string(label_) + " " + std::to_string(c->bindingIdValue) + " " +
                           authEventName(r->code));
    if (r->code == static_cast<uint32_t>(AuthEventCode::INIT_ACTION)) return;
    if (r->code == static_cast<uint32_t>(AuthEventCode::KEYS_EXCHANGED)) {
      currentState->onKeysExchanged(*c, *r);
      return;
    }
    // A key exchange takes its signature request itself; other machines
    // start a re-key with it.
    if (r->code == static_cast<uint32_t>(AuthEventCode::VERIFY_SIGNATURE) && std::string(label_) != "keyx") {
      currentState->onVerifySignature(*c, *r);
      return;
    }
    if (r->code == static_cast<uint32_t>(AuthEventCode::VERIFY_SIGNATURE)) return;
    if (!bindFsmDispatchCommon(currentState, c, r) && !c->awaitingSsiRelease) c->traceUnhandledEvent(r->code);
  }
  // Its states are plain BindFSMs: it records the re-key interlude's events too.
  bool dispatchesAnyBindState() const override { return true; }

 private:
  const char* label_;
};

inline BaseBindTreeCtx* makeTestBinding(BndCtx* c) { return new TestMachineCtx(c, "binding"); }
inline BaseBindTreeCtx* makeTestBound(BndCtx* c) { return new TestMachineCtx(c, "bound"); }
inline BaseBindTreeCtx* makeTestKeyExchange(BndCtx* c, uint32_t) { return new TestMachineCtx(c, "keyx"); }

class AuthEngineTest : public krv::testing::TossTest {
 protected:
  void SetUp() override {
    TossTest::SetUp();
    machineLog().clear();
    authSetMachineMakers({makeTestBinding, makeTestBound, makeTestKeyExchange});
    ASSERT_EQ(authCreateThread(), kStatusSuccess);
    beforeTossStart();
    startToss();
  }
  // Tests that want "toss-crypto" threads turn CPU scaling on here.
  virtual void beforeTossStart() {}
  void TearDown() override {
    authShutdown();
    authSetMachineMakers({});
    TossTest::TearDown();
  }

  // Handles everything queued, including what the handling posts.
  void drain() { authDrainQueue(); }
  static bool queueEmpty() {
    AuthEventQueue* q = authQueueCurrent();
    RtLockGuard g(q->lock);
    return q->list.next == &q->list;
  }
  // A new binding, drained until its machine runs; its id.
  uint32_t newBinding(uint32_t entity = kAuthEntityNone, uint32_t handle = 77) {
    uint32_t id = 0;
    EXPECT_EQ(authNewBinding(handle, nullptr, &id, kAuthBindingProtocolHvx, 0, 0, entity, 0), kStatusSuccess);
    drain();
    return id;
  }
  static BndCtx* binding(uint32_t id) { return authBindingTableLookup(id); }

  krv::testing::FakeEntityTable entities_;
  krv::testing::FakeHvxBindingPeer tunnel_;
  krv::testing::FakeTunnelProtocol engine_;  // hold, unbind, terminate and the binding requests
};

// Record memory for frame posts, as the tunnel reserves it.
struct FrameRecord {
  alignas(8) uint8_t bytes[kAuthFrameRecordSize] = {};
  AuthEventRecord* record() { return reinterpret_cast<AuthEventRecord*>(bytes); }
};

}  // namespace auth_engine_fixture
