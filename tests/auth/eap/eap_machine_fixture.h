// Fixture of the EAP user and device machine tests: the real Binding
// machine with recording children, a recording "user" (or "device") parent
// under which the EAP machine runs, a recording EAP layer in place of the
// real one, and the prompt bridge on a real entity table so that prompts
// reach the host double.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "auth/supplicant/eap_layer.h"
#include "auth/eap/eap_machines.h"
#include "auth/engine/auth_entity_table.h"
#include "auth/engine/binding_common.h"
#include "auth/engine/prompt_bridge.h"
#include "crypto/session_labels.h"
#include "testing/gateway/auth/gateway_auth.h"
#include "testing/gateway/auth/gateway_keyx.h"
#include "tests/auth/engine/binding_machine_fixture.h"
#include "tests/fixtures/quiet_entity_outlet.h"

namespace eap_machine_fixture {

using Bytes = std::vector<uint8_t>;
using E = AuthEventCode;

// What the machines asked of the EAP layer: "deliver K", "input", "close".
struct LayerRecord {
  std::vector<std::string> calls;
  std::vector<Bytes> answers;
  Status deliverStatus = 0;
};
inline LayerRecord& layer() {
  static LayerRecord r;
  return r;
}
inline Status recordDeliver(EapBinding& b, const uint8_t* attribute, size_t available, uint32_t kind) {
  layer().calls.push_back("deliver " + std::to_string(kind));
  if (available < 14 || attribute[0] != 0x03 || attribute[1] != 0x10) layer().calls.back() += " bad";
  if (layer().deliverStatus == 0) {
    b.sessionState = 1;
    b.sessionHandle = kEapFirstHandle;
  }
  return layer().deliverStatus;
}
inline Status recordInput(EapBinding&, const uint8_t* record, size_t length) {
  layer().calls.push_back("input");
  layer().answers.emplace_back(record, record + length);
  return 0;
}
inline Status recordClose(EapBinding& b) {
  if (b.sessionState) layer().calls.push_back("close");
  b.sessionState = 0;
  b.sessionHandle = kEapNoHandle;
  return 0;
}

inline uint32_t word(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void putWord(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
inline void putText(Bytes& b, size_t at, const std::u16string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    b[at + 2 * i] = static_cast<uint8_t>(s[i]);
    b[at + 2 * i + 1] = static_cast<uint8_t>(s[i] >> 8);
  }
}
inline std::u16string textAt(const Bytes& b, size_t at) {
  std::u16string s;
  for (size_t i = at; i + 1 < b.size() && (b[i] || b[i + 1]); i += 2) s.push_back(char16_t(b[i] | (b[i + 1] << 8)));
  return s;
}

// A server message carrying an EAP packet attribute (or only attribute 22).
inline Bytes serverMessage(bool withPacket = true) {
  krv::gateway::GwAuthMessage m;
  if (withPacket)
    m.attributes.push_back({0x1003, Bytes{1, 0, 10, 0, 0, 0, 0, 0, 2, 7, 0, 5, 1, 0}});
  else
    m.attributes.push_back({22, Bytes(8, 0)});
  return krv::gateway::gwWholeMessage(krv::gateway::gwAuthEncodeBody(m));
}
// The peer's response attribute as SEND_EAP_PACKET carries it.
inline Bytes peerResponse() { return Bytes{0x03, 0x10, 16, 0, 1, 0, 12, 0, 0, 0, 0, 0, 2, 7, 0, 4}; }
// CLNT_SIDE_ACCEPTED's key block {size, key length, key, 4 zero bytes}.
inline Bytes keyBlock(const Bytes& key) {
  Bytes b(12 + key.size(), 0);
  putWord(b, 0, static_cast<uint32_t>(key.size() + 8));
  putWord(b, 4, static_cast<uint32_t>(key.size()));
  if (!key.empty()) std::memcpy(b.data() + 8, key.data(), key.size());
  return b;
}
inline AuthStatusRecord rejection(uint32_t status, uint32_t reason = 0, uint32_t entity = 0xFFFFFFFFu,
                                  uint32_t code = 0x80070001u) {
  return AuthStatusRecord{code, reason, status, 0, 0, kEapRejectSource, entity};
}
// A method prompt record: `dataLength` bytes of data, the prompt text at 520.
inline Bytes promptRecord(uint32_t type, uint32_t dataLength, const std::u16string& text = u"") {
  Bytes r(28 + dataLength, 0);
  putWord(r, 0, type);
  putWord(r, 4, 16);
  putWord(r, 24, dataLength);
  if (!text.empty() && dataLength >= 520 + 2 * text.size()) putText(r, 28 + 520, text);
  return r;
}

// The states a scenario starts from.
enum class From { Init, WaitOnSend, WaitOnPacket, Accepted };

class EapMachineTest : public binding_machine_fixture::BindingMachineTest {
 protected:
  void SetUp() override {
    BindingMachineTest::SetUp();
    layer() = LayerRecord{};
    eapMachineSetLayer({recordDeliver, recordInput, recordClose});
    AuthBindingChildMakers m = authBindingChildMakers();
    m.continuity = [](BndCtx* c, uint32_t) -> BaseBindTreeCtx* {
      return new binding_machine_fixture::RecordingChild(c, "continuity");
    };
    authSetBindingChildMakers(m);
    ASSERT_EQ(table_.authEntityTableInit(), kStatusSuccess);
    authPromptBridgeSetTable(&table_);
    authPromptBridgeReset();
    user_ = table_.authEntityCreate(1000, u"jane", kAuthPresenceAtTray);
    entities_.setCredentialsOf(user_, u"jane", u"CORP");
  }
  void TearDown() override {
    eapMachineSetLayer({});
    authPromptBridgeReset();
    authPromptBridgeSetTable(nullptr);
    table_.authEntityTableShutdown();
    BindingMachineTest::TearDown();
  }

  // A user binding whose "user" child runs the EAP machine (device: the
  // "device" child runs it); SMR major.minor from the server.
  void startMachine(bool device, uint16_t minor = 16) {
    start(1, 0, 1);
    postU32(E::USER_CONNECTED, user_);
    ASSERT_TRUE(serviceAnswers());
    finish(device ? E::BEGIN_DEVICE_AUTH : E::BEGIN_USER_AUTH);
    ASSERT_EQ(child(), device ? "device" : "user");
    b().setServerSmrVersion(5, minor);
    b().credentialEntity = user_;
    b().userEntity = user_;
    TreeCtx* parent = b().current;
    BaseBindTreeCtx* eap = device ? authMakeEapDaTreeCtx(&b()) : authMakeEapUaTreeCtx(&b());
    eap_ = eap;
    binding_common::startChild(b(), parent, eap);
    drain();
    binding_machine_fixture::childLog().clear();
    sentBefore_ = tunnel_.sentMessages().size();
  }
  bool running() { return binding(id_) && b().current == eap_; }
  // The EAP machine's state, "ended" once it has exited.
  std::string eapState() { return running() ? b().current->currentState->name() : "ended"; }
  void postBytes(E code, const Bytes& payload) {
    b().connection->freeAllMessages();
    sentBefore_ = tunnel_.sentMessages().size();
    post(code, payload.empty() ? nullptr : payload.data(), static_cast<uint32_t>(payload.size()));
  }
  void postRecord(E code, const AuthStatusRecord& r) {
    postBytes(code, Bytes(reinterpret_cast<const uint8_t*>(&r), reinterpret_cast<const uint8_t*>(&r) + sizeof r));
  }
  // A method prompt as the EAP layer posts it (the binding's id written in).
  void postPrompt(Bytes record) {
    putWord(record, 8, id_);
    postBytes(E::PASSTHRU_PROMPT_REQUEST, record);
  }
  // The parent's record of the machine's result ("" when none yet).
  std::string result() {
    for (const auto& line : binding_machine_fixture::childLog())
      if (line.rfind("user ", 0) == 0 || line.rfind("device ", 0) == 0) return line.substr(line.find(' ') + 1);
    return "";
  }
  // Attribute types of the messages sent since the last post.
  std::vector<uint16_t> sentTypes() {
    std::vector<uint16_t> out;
    const auto sent = tunnel_.sentMessages();
    for (size_t i = sentBefore_; i < sent.size(); ++i) {
      // {u32 length, u32, head} then the attributes {u16 type, u16 length,
      // value}; read from the message itself, still held by the connection
      // (the tunnel's copy ends before the attributes of an unsigned message).
      const uint8_t* p = sent[i].buffer;
      const Bytes m(p, p + word(p) + 8);
      for (size_t at = 12; at + 4 <= m.size();) {
        const uint16_t type = static_cast<uint16_t>(m[at] | (m[at + 1] << 8));
        const uint16_t length = static_cast<uint16_t>(m[at + 2] | (m[at + 3] << 8));
        if (type == 0 || length < 4) break;
        if (type != 16) out.push_back(type);
        at += length;
      }
    }
    return out;
  }
  std::vector<Bytes> prompts() {
    std::vector<Bytes> out;
    for (const auto& [kind, data] : session_.notifications())
      if (kind == kAuthPromptNotifyKind && word(data.data()) != 17) out.push_back(data);
    return out;
  }
  // Walks the machine to WaitOnSendEapPacket (one server packet delivered).
  void toWaitOnSend() {
    postBytes(E::EAP_PACKET, serverMessage());
    ASSERT_EQ(eapState(), "WaitOnSendEapPacket");
  }
  void toWaitOnPacket() {
    toWaitOnSend();
    postBytes(E::SEND_EAP_PACKET, peerResponse());
    ASSERT_EQ(eapState(), "WaitOnEapPacket");
  }
  // Starts the user (or device) machine and walks it to `from`; the layer
  // calls and the parent's log start empty there.
  void startAndWalkTo(bool device, From from) {
    startMachine(device);
    if (from == From::WaitOnSend) toWaitOnSend();
    if (from == From::WaitOnPacket) toWaitOnPacket();
    if (from == From::Accepted) {
      toWaitOnSend();
      postBytes(E::CLNT_SIDE_ACCEPTED, keyBlock({}));
      ASSERT_EQ(eapState(), "ClntSideAccepted");
    }
    layer().calls.clear();
    binding_machine_fixture::childLog().clear();
  }

  krv::testing::QuietEntityOutlet outlet_;
  AuthEntityTable table_{&outlet_};
  uint32_t user_ = 0;
  BaseBindTreeCtx* eap_ = nullptr;
  size_t sentBefore_ = 0;
};

}  // namespace eap_machine_fixture
