// The client's real authentication engine on the real tunnel, against the
// test gateway's auth responder in the namespace bed: the engine's
// components started as the daemon registers them, with the real "auth"
// (its thread, entity table and crypto pool) in place of the null binding
// and the EAP service thread; a desktop user alice at her tray; a host
// thread answering the password prompts; the gateway in gw playing the
// server's conversation. Tests close their connection before the end: the
// engines stopped with a bound connection still open leave two tunnel frames
// in the utility heap. Header only.
#pragma once

#include "auth/auth_entity_services.h"
#include "services/auth/auth_services.h"
#include "auth/engine/auth_thread.h"
#include "auth/engine/authenticate_user_machine.h"
#include "auth/engine/auth_engine_events.h"
#include "auth/engine/binding_events.h"
#include "auth/engine/eap_r3_service.h"
#include "auth/engine/ntlm_machine.h"
#include "testing/gateway/auth/gateway_auth_responder.h"
#include "tests/transport/engine/privileged/hvx_bed_fixture.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/scripted_web_login_host.h"
#include "config/config_store.h"
#include "config/numbered_settings.h"
#include "config/server_setting_table.h"
#include "config/settings_encryption.h"

#include <atomic>
#include <thread>

namespace auth_tunnel_bed {

using namespace krv::hvx;
using namespace krv::testing::hvxbed;
using krv::gateway::GatewayAuthConfig;
using krv::gateway::GatewayAuthResponder;

constexpr uint32_t kAliceUid = 1000;

class AuthTunnelBedTest : public HvxBedTest {
 protected:
  void SetUp() override {
    HvxBedTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    binding_.reset();  // the authentication engine binds the connections
    krv::configSetCurrentSubkey("current");
    store("AuthenticationMode", 1);
    store("HelloListMask", kAuthMethodNtlm);
    store("UserAuthenticationType", 0);
    // Fast-reconnect tokens are encrypted settings.
    ASSERT_EQ(krv::configEnsureEncryptionKey(1, 0), kStatusSuccess);
  }

  void TearDown() override {
    stopHost();
    if (authRunning_) eapR3ServiceStop();
    if (conductor_) {
      bed_->runInDev([&] {
        if (conductor_->conductor().state() == orchestra::kStateRunning) {
          EXPECT_EQ(conductor_->stop(), kStatusSuccess);
        }
        conductor_.reset();
      });
    }
    HvxBedTest::TearDown();
  }

  static void store(const char* name, uint32_t value) {
    krv::configSetDword(value, name, nullptr, krv::ConfigScope::ProfileCurrentSubkey);
  }
  // A numbered server setting of the profile.
  static void setSetting(uint32_t id, const std::u16string& text) {
    ASSERT_EQ(krv::configSetWideString(u"14.56", 5, "LastVersion", "Settings", krv::ConfigScope::ProfileCurrentSubkey),
              kStatusSuccess);
    char name[9];
    ASSERT_EQ(krv::settingValueName(id, name, sizeof name), kStatusSuccess);
    ASSERT_EQ(krv::configSetWideString(text.data(), static_cast<uint32_t>(text.size()), name, "Settings",
                                       krv::ConfigScope::ProfileCurrentSubkey),
              kStatusSuccess);
  }
  // The password the host answers with from now on.
  void setHostPassword(const std::u16string& password) {
    std::lock_guard<std::mutex> g(hostMu_);
    hostPassword_ = password;
  }

  // The gateway with the auth responder of `config` (alice/CORP with
  // password "Pa55word" when it names no account).
  krv::gateway::TestGateway* startAuthGateway(GatewayAuthConfig config = {}) {
    if (config.accounts.empty()) config.accounts.push_back({u"alice", u"CORP", u"Pa55word"});
    auth_ = std::make_unique<GatewayAuthResponder>(std::move(config));
    krv::gateway::GatewayConfig gw;
    gw.echoRpc = true;
    gw.recordRpc = true;
    krv::gateway::GatewayResponders responders;
    responders.binding = auth_.get();
    return bed_->startGateway(gw, responders);
  }

  // The tunnel engine, then the authentication engine with alice at her
  // desktop holding `password`.
  void startClient(const std::u16string& password = u"Pa55word") {
    // The engine's components as the daemon registers them, the real
    // "auth" among them (its configure phase makes the crypto pool before
    // the worker pools start).
    bed_->runInDev([&] {
      conductor_ = std::make_unique<krv::testing::PrivateConductor>(std::vector<orchestra::Instrument>{
          timerInstrument(), tossInstrument(), silInstrument(), silSocketsInstrument(), silSocketsTossInstrument(),
          authInstrument(), krv::testing::standInInstrument(kInstrumentCodeAlt, "alert stand-in"),
          krv::testing::vnicStandIn(), hvxInstrument()});
      ASSERT_EQ(conductor_->start(), kStatusSuccess);
    });
    ASSERT_EQ(eapR3ServiceThread(), kStatusSuccess);
    authRunning_ = true;
    ASSERT_EQ(authEntityOnUserAtDesktop(kAliceUid, u"alice"), kStatusSuccess);
    ASSERT_EQ(authEntityOnUserAtTray(kAliceUid), kStatusSuccess);
    alice_ = authEntityFindByKey(kAliceUid);
    ASSERT_TRUE(isValidEntityId(alice_));
    ASSERT_EQ(authEntityTable().authEntityStoreCredentials(alice_, u"alice", u"CORP", password.c_str()),
              kStatusSuccess);
  }

  // The host application answering the password prompts (silent and
  // dialog) with `user`, `domain` and `password`, from a thread of its own;
  // each prompt seen is counted.
  // At most `answers` prompts are answered; later ones wait for the test.
  void startHost(std::u16string user = u"alice", std::u16string domain = u"CORP",
                 std::u16string password = u"Pa55word", uint32_t answers = UINT32_MAX) {
    hostRunning_ = true;
    setHostPassword(password);
    host_ = std::thread([this, user, domain, answers] {
      size_t seen = 0;
      while (hostRunning_) {
        const auto sent = session_->notifications();
        for (; seen < sent.size(); ++seen) {
          const auto& [kind, record] = sent[seen];
          if (kind != kAuthPromptNotifyKind || record.size() < kPasswordAnswerSize) continue;
          uint32_t type = 0;
          std::memcpy(&type, record.data(), 4);
          if (type != 12 && type != 16) continue;
          if (++prompts_ > answers) continue;
          std::vector<uint8_t> reply = record;
          const uint32_t event = static_cast<uint32_t>(AuthEventCode::TESSARU_DIALOG_CREDS);
          std::memcpy(reply.data() + 28, &event, 4);
          std::memset(reply.data() + 40, 0, 3 * 512);
          std::memcpy(reply.data() + 40, user.data(), user.size() * 2);
          std::memcpy(reply.data() + 552, domain.data(), domain.size() * 2);
          {
            std::lock_guard<std::mutex> g(hostMu_);
            std::memcpy(reply.data() + 1064, hostPassword_.data(), hostPassword_.size() * 2);
          }
          krv::testing::ScriptedPromptHost::answer(reply);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  // The prompt records of `type` shown so far.
  std::vector<std::vector<uint8_t>> promptsOfType(uint32_t wanted) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& [kind, record] : session_->notifications()) {
      uint32_t type = 0;
      if (kind == kAuthPromptNotifyKind && record.size() >= 4) std::memcpy(&type, record.data(), 4);
      if (type == wanted) out.push_back(record);
    }
    return out;
  }
  // The password prompts shown so far (types 12 and 16).
  std::vector<std::vector<uint8_t>> passwordPrompts() {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& [kind, record] : session_->notifications()) {
      uint32_t type = 0;
      if (kind == kAuthPromptNotifyKind && record.size() >= kPasswordAnswerSize) std::memcpy(&type, record.data(), 4);
      if (type == 12 || type == 16) out.push_back(record);
    }
    return out;
  }
  void stopHost() {
    hostRunning_ = false;
    if (host_.joinable()) host_.join();
  }

  // The session core closes the connection; true once it is released.
  bool closeConnection(uint32_t handle) {
    RequestBlock* close = recorder_.newBlock(HVX_REQ_CLOSE, 16);
    const uint32_t words[4] = {handle, 0, 7, 0};
    std::memcpy(close->data, words, sizeof words);
    if (::hvxDispatchRequest(close) < 0) return false;
    const bool done = eventually([&] { return recorder_.timesCompleted(close) == 1; });
    heapFree(close);
    return done && eventually([&] { return hvxLookupConnection(handle, 0) == nullptr; });
  }

  // True while the client holds a fast-reconnect token for alice.
  bool aliceHoldsToken() {
    uint32_t size = 0;
    return authEntityTable().authEntityReadUserValue(alice_, nullptr, &size, "FRToken", nullptr) == kStatusMoreData;
  }
  // Runs a command of the auth responder for the one client on the gateway's loop.
  Status onGatewayLoop(krv::gateway::TestGateway* gateway, const std::function<Status(uint32_t)>& command) {
    Status result = kStatusFail;
    const auto clients = gateway->clients();
    if (clients.empty()) return result;
    gateway->runOnLoop([&] { result = command(clients.front()); });
    return result;
  }

  // The gateway's view of the one client's binding.
  std::optional<krv::gateway::GatewayAuthView> gatewayView(krv::gateway::TestGateway* gateway) {
    const auto clients = gateway->clients();
    if (clients.empty()) return std::nullopt;
    return auth_->view(clients.front());
  }

  // The authentication engine's traces (what its machines did), for
  // failure messages: the last `n` of them with their texts.
  std::string authTrace(size_t n = 80) {
    std::vector<std::string> lines;
    for (const auto& e : events_.events()) {
      if (e.category != 169 && e.category != 170) continue;
      std::string line = std::to_string(e.eventId);
      for (const auto& a : e.arguments) line += " " + (a.text().empty() ? std::to_string(a.u32()) : a.text());
      lines.push_back(line);
    }
    std::string out;
    for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) out += "\n  " + lines[i];
    return out;
  }

  static constexpr size_t kPasswordAnswerSize = 1064 + 512;
  std::thread host_;
  std::mutex hostMu_;
  std::u16string hostPassword_;
  std::atomic<bool> hostRunning_{false};
  std::atomic<uint32_t> prompts_{0};
  krv::testing::EventCapture events_;
  std::unique_ptr<GatewayAuthResponder> auth_;
  bool authRunning_ = false;
  uint32_t alice_ = kAuthEntityNone;
};

}  // namespace auth_tunnel_bed
