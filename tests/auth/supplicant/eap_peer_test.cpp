#include <algorithm>
#include <functional>

#include "auth/supplicant/eap_peer_events.h"
#include "tests/auth/supplicant/eap_peer_fixture.h"

namespace eap_peer_test {

using namespace eap_peer_fixture;

// One step of a script: feed something to the peer, then drain the queue.
enum class Step { Request, Success, Failure, MethodDone, UserInput, Destroy };
struct Input {
  Step step;
  uint8_t id = 0;
  uint8_t type = 0;
};
Input req(uint8_t id, uint8_t type) { return {Step::Request, id, type}; }
constexpr Input kSuccess{Step::Success};
constexpr Input kFailure{Step::Failure};
constexpr Input kDone{Step::MethodDone};
constexpr Input kUi{Step::UserInput};
constexpr Input kDestroy{Step::Destroy};

struct TransitionCase {
  const char* name;
  std::function<void(ScriptedMethod&, LayerLog&)> script;  // the method's answers
  std::vector<Input> inputs;
  uint32_t state;                   // after the last input (NONE: the session is gone)
  std::vector<std::string> layer;  // every outbound call, in order
};

class EapPeerTransitions : public EapPeerTest {
 protected:
  void feed(const Input& in) {
    switch (in.step) {
      case Step::Request: packet(request(in.id, in.type)); break;
      case Step::Success: packet({3, 9, 0, 4}); break;
      case Step::Failure: packet({4, 9, 0, 4}); break;
      case Step::MethodDone: eapMethodDone(kHandle); break;
      case Step::UserInput: {
        Bytes record(28 + 8, 0);
        record[24] = 8;
        EAPPeerStateMachine::UserInput(kHandle, record.data(), record.size());
        break;
      }
      case Step::Destroy: EAPPeerStateMachine::CloseSession(kHandle); break;
    }
    drain();
  }
};

const auto kPlain = [](ScriptedMethod&, LayerLog&) {};
auto progress(uint32_t p) {
  return [p](ScriptedMethod& m, LayerLog&) { m.progress = p; };
}

TEST_F(EapPeerTransitions, StateEventProgressTable) {
  const std::string adopted = "send 2/1/25";
  const std::vector<TransitionCase> cases = {
      {"identity answered by the null method", kPlain, {req(1, 1)}, kEapStateWaitReq, {"send 2/1/1"}},
      {"unwanted type answered with a Nak", kPlain, {req(1, 26)}, kEapStateWaitReq, {"send 2/1/3"}},
      {"types 0 and 3 dropped", kPlain, {req(1, 0), req(2, 3)}, kEapStateWaitReq, {}},
      {"first method request adopts the method", kPlain, {req(1, 25)}, kEapStateMethodWaitReq, {adopted}},
      {"retransmitted request dropped", kPlain, {req(1, 25), req(1, 25)}, kEapStateMethodWaitReq, {adopted}},
      {"notification during a method goes to it", kPlain, {req(1, 25), req(2, 2)}, kEapStateMethodWaitReq,
       {adopted, "send 2/2/2"}},
      {"another type during a method fails without a report", kPlain, {req(1, 25), req(2, 26)}, kEapStateFailure,
       {adopted}},
      {"success or failure while waiting for a request ignored", kPlain, {req(1, 1), kSuccess, kFailure},
       kEapStateWaitReq, {"send 2/1/1"}},
      {"success at progress 0 stays", progress(0), {req(1, 25), kSuccess}, kEapStateMethodWaitReq, {adopted}},
      {"success at progress 3 with keys", progress(3), {req(1, 25), kSuccess}, kEapStateSuccess,
       {adopted, "complete 00000000 keys 16"}},
      {"success at progress 2 with keys", progress(2), {req(1, 25), kSuccess}, kEapStateSuccess,
       {adopted, "complete 00000000 keys 16"}},
      {"success with a failing key entry ends in failure",
       [](ScriptedMethod& m, LayerLog&) {
         m.progress = 3;
         m.keyStatus = kStatusEapMethodFailed;
       },
       {req(1, 25), kSuccess}, kEapStateFailure, {adopted, "complete 80130002 keys 0"}},
      {"success of a method without key operations",
       [](ScriptedMethod& m, LayerLog&) {
         m.progress = 3;
         m.hasKeyOperation = false;
       },
       {req(1, 25), kSuccess}, kEapStateSuccess, {adopted, "complete 00000000 keys 0"}},
      {"success at progress 1 reports the method's status",
       [](ScriptedMethod& m, LayerLog&) {
         m.progress = 1;
         m.lastStatus = 0x8013000C;
       },
       {req(1, 25), kSuccess}, kEapStateFailure, {adopted, "complete 8013000C keys 0"}},
      {"failure after progress 2", progress(2), {req(1, 25), kFailure}, kEapStateFailure,
       {adopted, "complete 80070001 keys 0"}},
      {"failure after progress 3 ignored", progress(3), {req(1, 25), kFailure}, kEapStateMethodWaitReq, {adopted}},
      {"method done at progress 1",
       [](ScriptedMethod& m, LayerLog&) {
         m.progress = 1;
         m.lastStatus = 0x8013000B;
       },
       {req(1, 25), kDone}, kEapStateFailure, {adopted, "complete 8013000B keys 0"}},
      {"method done without a last-status entry",
       [](ScriptedMethod& m, LayerLog&) {
         m.progress = 1;
         m.hasLastStatus = false;
       },
       {req(1, 25), kDone}, kEapStateFailure, {adopted, "complete 80070001 keys 0"}},
      {"method done at progress 2, then success", progress(2), {req(1, 25), kDone, kSuccess}, kEapStateSuccess,
       {adopted, "complete 00000000 keys 16"}},
      {"method failing a request reports its status",
       [](ScriptedMethod& m, LayerLog&) { m.processStatus = 0x8013000C; }, {req(1, 25)}, kEapStateFailure,
       {"complete 8013000C keys 0"}},
      {"method ignoring a request", [](ScriptedMethod& m, LayerLog&) { m.processStatus = kStatusEapDropped; },
       {req(1, 25)}, kEapStateWaitReq, {}},
      {"user input goes to the method", kPlain, {req(1, 25), kUi}, kEapStateMethodWaitReq, {adopted}},
      {"a send the layer refuses fails the session", [](ScriptedMethod&, LayerLog& l) { l.sendOk = false; },
       {req(1, 1)}, kEapStateFailure, {"send 2/1/1"}},
      {"failure in FAILURE counted only", progress(2), {req(1, 25), kFailure, kFailure}, kEapStateFailure,
       {adopted, "complete 80070001 keys 0"}},
      {"success ends the conversation", progress(3), {req(1, 25), kSuccess, req(2, 25), kFailure},
       kEapStateSuccess, {adopted, "complete 00000000 keys 16"}},
  };
  for (const TransitionCase& c : cases) {
    SCOPED_TRACE(c.name);
    method = ScriptedMethod{};
    layer = LayerLog{};
    c.script(method, layer);
    descriptor.lastStatus = method.hasLastStatus ? scriptedLastStatus : nullptr;
    descriptor.getKeyMaterial = method.hasKeyOperation ? scriptedKeys : nullptr;
    ASSERT_EQ(open(), kStatusSuccess);
    drain();
    for (const Input& in : c.inputs) feed(in);
    EXPECT_EQ(eapPeerStateName(state()), std::string(eapPeerStateName(c.state)));
    EXPECT_EQ(layer.calls, c.layer);
    feed(kDestroy);
    EXPECT_EQ(state(), kEapStateNone);
    EXPECT_EQ(method.opens, method.closes);
  }
  EXPECT_EQ(EAPPeerStateMachine::SessionCount(), 0u);
}

TEST_F(EapPeerTransitions, DestroyInEveryStateClosesTheMethodOnce) {
  struct Reach {
    uint32_t state;
    uint32_t progress;
    std::vector<Input> inputs;
  };
  const std::vector<Reach> reaches = {
      {kEapStateInit, 0, {}},  // destroy queued behind INIT_SESSION is not drained first
      {kEapStateWaitReq, 0, {}},
      {kEapStateMethodWaitReq, 0, {req(1, 25)}},
      {kEapStateMethodDone, 2, {req(1, 25), kDone}},
      {kEapStateSuccess, 3, {req(1, 25), kSuccess}},
      {kEapStateFailure, 2, {req(1, 25), kFailure}},
  };
  for (const Reach& r : reaches) {
    SCOPED_TRACE(eapPeerStateName(r.state));
    method = ScriptedMethod{};
    method.progress = r.progress;
    ASSERT_EQ(open(), kStatusSuccess);
    if (r.state == kEapStateInit) {
      EXPECT_EQ(state(), kEapStateInit);
    } else {
      drain();
      for (const Input& in : r.inputs) feed(in);
      EXPECT_EQ(state(), r.state);
    }
    feed(kDestroy);
    EXPECT_EQ(state(), kEapStateNone);
    EXPECT_EQ(method.opens, method.closes);
    // Later events find no session.
    const size_t before = events.count(krv::eap::EV_EAPPEER_SM_INVALID_SESSION);
    EXPECT_EQ(packet(request(7, 25)), kStatusSuccess);
    drain();
    EXPECT_EQ(events.count(krv::eap::EV_EAPPEER_SM_INVALID_SESSION), before + 1);
  }
  // REQ_IN: the null method's answer is queued behind the request; the
  // destroy runs ahead of it here, and the answer then finds no session.
  layer = LayerLog{};
  ASSERT_EQ(open(), kStatusSuccess);
  drain();
  packet(request(1, 1));
  EXPECT_EQ(eapR3DrainQueue(), 1u);
  EXPECT_EQ(state(), kEapStateReqIn);
  auto* destroy = new EAPPeerEventRecord{nullptr, kEapPeerDestroySession, kHandle, nullptr, nullptr, 0};
  EXPECT_EQ(EAPPeerStateMachine::ProcessEvent(destroy), kStatusSuccess);
  EXPECT_EQ(state(), kEapStateNone);
  drain();
  EXPECT_TRUE(layer.calls.empty());
}

TEST_F(EapPeerTest, IdentityResponseAndNak) {
  ASSERT_EQ(open(), kStatusSuccess);
  drain();
  packet({1, 3, 0, 5, 1});
  drain();
  packet(request(4, 26));
  drain();
  ASSERT_EQ(layer.sent.size(), 2u);
  const std::string identity = "CORP\\jane";
  Bytes expected = {2, 3, 0, static_cast<uint8_t>(5 + identity.size()), 1};
  expected.insert(expected.end(), identity.begin(), identity.end());
  EXPECT_EQ(layer.sent[0], expected);
  EXPECT_EQ(layer.sent[1], (Bytes{2, 4, 0, 7, 3, 25, 13}));
}

TEST_F(EapPeerTest, OperationsAndTheirStatuses) {
  EXPECT_EQ(packet({1, 1, 0, 5, 1}, 0x1234), kStatusSuccess);  // queued; dropped for want of a session
  ASSERT_EQ(open(), kStatusSuccess);
  EXPECT_EQ(open(), kStatusEapUnknownSession);  // the handle is taken
  struct PacketCase {
    Bytes bytes;
    Status status;
  };
  const std::vector<PacketCase> packets = {
      {{4, 1, 0, 4}, kStatusSuccess},      {{4, 1, 0, 5, 0}, kStatusEapMalformed}, {{3, 1, 0, 4}, kStatusSuccess},
      {{3, 1, 0, 6, 0, 0}, kStatusEapMalformed}, {{1, 1, 0, 4}, kStatusEapMalformed},
      {{1, 1, 0, 5, 1}, kStatusSuccess},   {{2, 1, 0, 5, 1}, kStatusEapBadPacketCode},
      {{9, 1, 0, 4}, kStatusEapBadPacketCode}, {{1, 1, 0, 9, 1}, kStatusEapMalformed},  // beyond the bytes given
  };
  for (const PacketCase& c : packets) EXPECT_EQ(packet(c.bytes), c.status) << int(c.bytes[0]) << "/" << int(c.bytes[3]);
  drain();
  // A method's answer must be a Response of at least 5 bytes.
  auto* bad = static_cast<uint8_t*>(std::malloc(4));
  const uint8_t badBytes[4] = {2, 1, 0, 4};
  std::memcpy(bad, badBytes, 4);
  EXPECT_EQ(eapMethodSendResponse(kHandle, bad, nullptr), kStatusEapMalformed);
  EXPECT_EQ(eapMethodSendResponse(kHandle, nullptr, nullptr), kStatusInvalidArg);
  // Not ready: posting is refused.
  EAPPeerStateMachine::CloseSession(kHandle);
  drain();
  EAPPeerStateMachine::Teardown();
  EXPECT_EQ(EAPPeerStateMachine::CloseSession(kHandle), kStatusFail);
  EXPECT_EQ(events.count(krv::eap::EV_EAPPEER_SM_NOT_INITIALIZED), 1u);
  ASSERT_EQ(EAPPeerStateMachine::Setup(), kStatusSuccess);
  // A stopped queue refuses, and the caller keeps its data.
  eapR3QueueSetState(kEapR3StateStopped);
  EXPECT_EQ(open(), kStatusFail);
  EXPECT_EQ(EAPPeerStateMachine::SessionCount(), 0u);
}

TEST_F(EapPeerTest, TeardownWithSessionsOpenClosesEachMethodOnce) {
  for (uint32_t h = 1; h <= 3; ++h) ASSERT_EQ(open(h), kStatusSuccess);
  drain();
  for (uint32_t h = 1; h <= 3; ++h) packet(request(1, 25), h);
  drain();
  EXPECT_EQ(method.opens, 3);
  for (uint32_t h = 1; h <= 3; ++h) EAPPeerStateMachine::CloseSession(h);  // queued, not run
  EAPPeerStateMachine::Teardown();
  EXPECT_EQ(method.closes, 3);
  eapR3QueueFlush();
  ASSERT_EQ(EAPPeerStateMachine::Setup(), kStatusSuccess);
}

TEST_F(EapPeerTest, SecretsStayOutOfEvents) {
  // A GTC-like answer carrying a password is sent while no method request
  // is pending: the trace names it without its bytes.
  ASSERT_EQ(open(), kStatusSuccess);
  drain();
  auto* answer = static_cast<uint8_t*>(std::malloc(11));
  const uint8_t bytes[11] = {2, 1, 0, 11, 6, 's', 'e', 'c', 'r', 'e', 't'};
  std::memcpy(answer, bytes, 11);
  ASSERT_EQ(eapMethodSendResponse(kHandle, answer, nullptr), kStatusSuccess);
  drain();
  ASSERT_FALSE(events.events().empty());
  const std::string secret = "secret";
  for (const auto& e : events.events()) {
    EXPECT_EQ(std::search(e.record.begin(), e.record.end(), secret.begin(), secret.end()), e.record.end())
        << e.describe();
  }
}

TEST(EapPeerEvents, TableWellFormed) {
  EXPECT_TRUE(krv::testing::eventTableWellFormed(krv::eap::kEapPeerEvents));
  EXPECT_TRUE(krv::testing::eventTableInCatalogue(krv::eap::kEapPeerEvents));
}

}  // namespace eap_peer_test
