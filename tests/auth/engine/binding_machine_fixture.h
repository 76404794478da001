// Fixture of the Binding and Bound machine tests: the real Binding and Bound
// machines with recording child machines in place of NegotiateAuth,
// NegotiateMode, ImplicitAuth, DeviceAuth, UserAuth, BiometricCheck, ReAuth
// and KeyExchange. A child records what it is given ("<child> <EVENT> <u32>"
// with the first word of INIT_ACTION's payload) and ends when the test says
// so. The entity notices the machines post are recorded by name.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "auth/engine/binding_machine.h"
#include "auth/engine/eap_r3_service.h"
#include "core/packet_queue.h"
#include "tests/auth/engine/auth_engine_fixture.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/fake_session_core.h"
#include "config/config_store.h"
#include "config/numbered_settings.h"
#include "config/server_setting_table.h"

namespace binding_machine_fixture {

inline std::vector<std::string>& childLog() {
  static std::vector<std::string> log;
  return log;
}
inline std::vector<std::string>& noticeLog() {
  static std::vector<std::string> log;
  return log;
}

class RecordingChildState final : public BindFSM {
 public:
  const char* name() const override { return "Child"; }
};

inline BindFSM* recordingChildState() {
  static RecordingChildState s;
  return &s;
}

class RecordingChild final : public BaseBindTreeCtx {
 public:
  RecordingChild(BndCtx* c, const char* label) : BaseBindTreeCtx(c, c->current), label_(label) {
    currentState = recordingChildState();
    TreeFSM::traceEnter(currentState, c);
  }
  void dispatch(AuthEventRecord* r, BndCtx* c) override {
    std::string line = std::string(label_) + " " + authEventName(r->code);
    if (r->code == static_cast<uint32_t>(AuthEventCode::INIT_ACTION) && r->payloadLength >= 4) {
      uint32_t v;
      std::memcpy(&v, r->payload(), 4);
      line += " " + std::to_string(v);
    }
    childLog().push_back(line);
    switch (static_cast<AuthEventCode>(r->code)) {
      case AuthEventCode::AUTH_MODE:
        // NegotiateAuth hands the server's mode up.
        if (std::string(label_) == "negotiate") c->exitForwarding(r);
        return;
      case AuthEventCode::INIT_ACTION:
      case AuthEventCode::VERIFY_SIGNATURE:
      case AuthEventCode::IMA_CHALLENGE:
        return;
      default:
        if (!bindFsmDispatchCommon(currentState, c, r)) c->traceUnhandledEvent(r->code);
    }
  }
  const char* label() const { return label_; }

 private:
  const char* label_;
};

template <const char* Label>
BaseBindTreeCtx* makeChild(BndCtx* c) {
  return new RecordingChild(c, Label);
}
inline constexpr char kNegotiate[] = "negotiate";
inline constexpr char kImplicit[] = "implicit";
inline constexpr char kDevice[] = "device";
inline constexpr char kUser[] = "user";
inline constexpr char kBiometric[] = "biometric";
inline constexpr char kReauth[] = "reauth";
inline BaseBindTreeCtx* makeModeChild(BndCtx* c, uint32_t unsolicited) {
  return new RecordingChild(c, unsolicited ? "mode-unsolicited" : "mode");
}
inline BaseBindTreeCtx* makeKeyxChild(BndCtx* c, uint32_t) { return new RecordingChild(c, "keyx"); }

// The unbind notices (1005 to 1010).
inline void recordNotice(const AuthEventRecord& r) {
  if (r.code >= 1005 && r.code <= 1010) noticeLog().push_back(authEntityEventName(r.code));
}

class BindingMachineTest : public auth_engine_fixture::AuthEngineTest {
 protected:
  void SetUp() override {
    AuthEngineTest::SetUp();
    config_.profile->set("corp");
    krv::configSetCurrentSubkey("current");
    childLog().clear();
    noticeLog().clear();
    authSetMachineMakers({authMakeBindingTreeCtx, authMakeBoundTreeCtx, makeKeyxChild});
    AuthBindingChildMakers m;
    m.negotiateAuth = makeChild<kNegotiate>;
    m.negotiateMode = makeModeChild;
    m.implicitAuth = makeChild<kImplicit>;
    m.deviceAuth = makeChild<kDevice>;
    m.userAuth = makeChild<kUser>;
    m.biometricCheck = makeChild<kBiometric>;
    m.reAuth = makeChild<kReauth>;
    authSetBindingChildMakers(m);
    authSetClientServiceStarted(true);
    authSetEntityEventObserver(recordNotice);
  }
  void TearDown() override {
    authSetEntityEventObserver(nullptr);
    authSetBindingChildMakers(authDefaultBindingChildMakers());
    AuthEngineTest::TearDown();
    // Messages the service thread (not running here) did not take.
    RequestBlock* m = nullptr;
    while (eapR3TakeMessage(&m) == kStatusSuccess) eapR3FreeMessage(m);
  }

  static void store(const char* name, uint32_t value) {
    krv::configSetDword(value, name, nullptr, krv::ConfigScope::ProfileCurrentSubkey);
  }
  static void setSetting(uint32_t id, const std::u16string& text) {
    ASSERT_EQ(krv::configSetWideString(u"14.56", 5, "LastVersion", "Settings", krv::ConfigScope::ProfileCurrentSubkey),
              kStatusSuccess);
    char name[9];
    ASSERT_EQ(krv::settingValueName(id, name, sizeof name), kStatusSuccess);
    ASSERT_EQ(krv::configSetWideString(text.data(), static_cast<uint32_t>(text.size()), name, "Settings",
                                       krv::ConfigScope::ProfileCurrentSubkey),
              kStatusSuccess);
  }

  // A binding of the configured mode (and stored behaviour when not 0).
  uint32_t start(uint32_t mode, uint32_t behaviour = 0, uint8_t waitForUser = 0, uint8_t userOnly = 0) {
    store("AuthenticationMode", mode);
    if (behaviour) store("AuthenticationBehavior", behaviour);
    id_ = 0;
    EXPECT_EQ(authNewBinding(77, nullptr, &id_, kAuthBindingProtocolHvx, waitForUser, userOnly, kAuthEntityNone, 0),
              kStatusSuccess);
    drain();
    return id_;
  }
  BndCtx& b() { return *binding(id_); }
  bool gone() { return binding(id_) == nullptr; }
  // The state of the machine under the root (Binding or Bound).
  std::string state() {
    BndCtx* c = binding(id_);
    if (!c || !c->root || !c->root->child) return "";
    return c->root->child->currentState->name();
  }
  // The running child's label, "" when the machine itself is current.
  std::string child() {
    BndCtx* c = binding(id_);
    if (!c) return "";
    auto* r = dynamic_cast<RecordingChild*>(c->current);
    return r ? r->label() : "";
  }
  void post(AuthEventCode code, const void* payload = nullptr, uint32_t length = 0) {
    authPostEvent(static_cast<uint32_t>(code), id_, length, payload);
    drain();
  }
  void postU32(AuthEventCode code, uint32_t value) { post(code, &value, 4); }
  void postStatus(AuthEventCode code, uint32_t reason, uint32_t status = 0, uint32_t value2 = 0) {
    const AuthStatusRecord r{status, reason, 0, value2, 0, 9, 0xFFFFFFFFu};
    post(code, &r, sizeof r);
  }
  // The running child ends with the event.
  void finish(AuthEventCode code) {
    ASSERT_NE(child(), "") << "no child runs";
    b().exitWithEvent(static_cast<uint32_t>(code));
    drain();
  }
  void failChild(uint32_t reason, uint32_t origin, Status status = 0) {
    ASSERT_NE(child(), "") << "no child runs";
    b().exitFailedWithRecord(reason, status, 0, 0, 0, origin);
    drain();
  }
  // The service thread's part: takes message 54 and answers it. False when
  // no message waited.
  bool serviceAnswers() {
    RequestBlock* m = nullptr;
    if (eapR3TakeMessage(&m) != kStatusSuccess) return false;
    EXPECT_EQ(eapR3Head(m)->kind, kEapR3Readiness);
    EXPECT_EQ(eapR3Head(m)->size, 64u);
    EXPECT_EQ(eapR3Head(m)->context, id_);
    eapR3ServiceDispatch(m);
    eapR3FreeMessage(m);
    drain();
    return true;
  }
  std::vector<std::string> terminations() {
    std::vector<std::string> out;
    for (const auto& l : engine_.calls())
      if (l.rfind("terminate ", 0) == 0) out.push_back(l.substr(l.find(' ', l.find(' ', 10) + 1) + 1));
    return out;
  }
  // The last termination, or "(none)": a test whose expectation breaks
  // fails on the comparison instead of reading past an empty list.
  std::string lastTermination() {
    const std::vector<std::string> all = terminations();
    return all.empty() ? std::string("(none)") : all.back();
  }
  int unbinds() {
    const auto calls = engine_.calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), "unbind 77"));
  }
  bool childGot(const std::string& line) {
    return std::find(childLog().begin(), childLog().end(), line) != childLog().end();
  }
  // Device-only binding carried to NegotiateAuth.
  void toNegotiateAuth(uint32_t mode = 16) {
    start(mode);
    ASSERT_EQ(state(), "WaitOnZanServReady");
    ASSERT_TRUE(serviceAnswers());
    ASSERT_EQ(state(), "NegotiateAuth");
  }

  krv::testing::ConfigTestEnv config_;
  krv::testing::FakeSessionCore session_{krv::testing::FakeSessionCore::Rpc::Refuse};
  uint32_t id_ = 0;
};

}  // namespace binding_machine_fixture
