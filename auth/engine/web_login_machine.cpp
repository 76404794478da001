// The states SAML and OIDC share: Init checks that messages are encrypted;
// WaitFor...Challenge turns the challenge into the web-login prompt;
// WaitForReturn...Response sends the host's answer; then the continuity
// exchange, and USER_AUTHENTICATED.
#include "auth/engine/web_login_machine.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "auth/auth_entity_services.h"
#include "auth/engine/auth_msg_codec.h"
#include "auth/engine/binding_common.h"
#include "auth/engine/binding_events.h"
#include "auth/engine/bnd_ctx.h"
#include "auth/engine/prompt_bridge.h"
#include "auth/engine/user_method_common.h"
#include "services/session/session_services.h"
#include "config/config_store.h"
#include "config/named_settings.h"
#include "crypto/wiped_buffer.h"
#include "base/text/utf.h"

namespace web_login_machine {

using binding_common::bindingEnter;
using binding_common::evCode;
using user_method_common::le32;

const WebLoginProfile& profileOf(const BndCtx& c);

class WebLoginFSM : public BindFSM {
 public:
  virtual void onChallenge(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onAccept(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onDialogCreds(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onEntityRejected(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onContinuitySig(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onContinuityExchanged(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
};

class InitState final : public WebLoginFSM {
 public:
  const char* name() const override { return "Init"; }
  void onInitAction(BndCtx& c, AuthEventRecord& r) override;
};
class WaitChallengeState final : public WebLoginFSM {
 public:
  explicit WaitChallengeState(const char* n) : name_(n) {}
  const char* name() const override { return name_; }
  void onChallenge(BndCtx& c, AuthEventRecord& r) override;

 private:
  const char* name_;
};
class WaitAnswerState final : public WebLoginFSM {
 public:
  explicit WaitAnswerState(const char* n) : name_(n) {}
  const char* name() const override { return name_; }
  void onDialogCreds(BndCtx& c, AuthEventRecord& r) override;
  void onUserCancel(BndCtx& c, AuthEventRecord& r) override { leave(c, r); }
  void onUserBypass(BndCtx& c, AuthEventRecord& r) override { leave(c, r); }
  void onUserDisconnect(BndCtx& c, AuthEventRecord& r) override { leave(c, r); }
  void onError(BndCtx& c, AuthEventRecord& r) override;

 private:
  static void leave(BndCtx& c, AuthEventRecord& r);
  const char* name_;
};
class WaitContinuityState final : public WebLoginFSM {
 public:
  const char* name() const override { return "WaitOnContinuityExchangeState"; }
  void onContinuitySig(BndCtx& c, AuthEventRecord& r) override;
  void onEntityRejected(BndCtx& c, AuthEventRecord&) override {
    krv::evt::report(krv::auth::EV_SSI_LOGON_FAILED, kEvtLevelInfo, u"", u"", 0u, c.bindingIdValue);
    c.exitWithEvent(evCode(AuthEventCode::ENTITY_REJECTED));
  }
};
class ContinuityState final : public WebLoginFSM {
 public:
  const char* name() const override { return "ContinuityExchange"; }
  void onContinuityExchanged(BndCtx& c, AuthEventRecord&) override {
    user_method_common::userAuthenticated(c, profileOf(c).method);
  }
};

InitState* initState() {
  static InitState s;
  return &s;
}
WebLoginFSM* waitChallengeState(const WebLoginProfile& p) {
  static WaitChallengeState saml("WaitForSamlChallenge");
  static WaitChallengeState oidc("WaitForOidcChallenge");
  return p.userAuthType == 128 ? &saml : &oidc;
}
WebLoginFSM* waitAnswerState(const WebLoginProfile& p) {
  static WaitAnswerState saml("WaitForReturnSamlResponse");
  static WaitAnswerState oidc("WaitForReturnOidcResponse");
  return p.userAuthType == 128 ? &saml : &oidc;
}
WebLoginFSM* waitContinuityState() {
  static WaitContinuityState s;
  return &s;
}
WebLoginFSM* continuityState() {
  static ContinuityState s;
  return &s;
}

class WebLoginTreeCtx final : public BaseBindTreeCtx {
 public:
  WebLoginTreeCtx(BndCtx* c, const WebLoginProfile& p) : BaseBindTreeCtx(c, c->current), profile(p) {
    currentState = initState();
    TreeFSM::traceEnter(currentState, c);
  }
  void dispatch(AuthEventRecord* r, BndCtx* c) override {
    c->traceEvent(r->code);
    auto* st = static_cast<WebLoginFSM*>(currentState);
    using E = AuthEventCode;
    const auto code = static_cast<E>(r->code);
    if (code == E::SAML_CHALLENGE || code == E::OIDC_CHALLENGE) {
      // Each machine takes only its own challenge (and its own accept).
      if ((code == E::SAML_CHALLENGE) == (profile.userAuthType == 128)) return st->onChallenge(*c, *r);
    } else if (code == E::SAML_ACCEPT || code == E::OIDC_ACCEPT) {
      if ((code == E::SAML_ACCEPT) == (profile.userAuthType == 128)) return st->onAccept(*c, *r);
    }
    switch (code) {
      case E::INIT_ACTION: return st->onInitAction(*c, *r);
      case E::ENTITY_REJECTED: return st->onEntityRejected(*c, *r);
      case E::CONTINUITY_SIG: return st->onContinuitySig(*c, *r);
      case E::CONTINUITY_EXCHANGED: return st->onContinuityExchanged(*c, *r);
      case E::TESSARU_DIALOG_CREDS: return st->onDialogCreds(*c, *r);
      default:
        if (!bindFsmDispatchCommon(st, c, r)) c->traceUnhandledEvent(r->code);
    }
  }
  const WebLoginProfile& profile;
};

// The profile of the web-login machine that is the binding's current context.
const WebLoginProfile& profileOf(const BndCtx& c) {
  auto* me = dynamic_cast<WebLoginTreeCtx*>(c.current);
  return me ? me->profile : samlProfile();
}

void InitState::onInitAction(BndCtx& c, AuthEventRecord&) {
  const WebLoginProfile& p = profileOf(c);
  if (!c.sessionEncrypted) return c.exitFailed(45, p.originNoEncryption);
  c.configuredUserAuthType = p.userAuthType;
  bindingEnter(this, c, waitChallengeState(p));
}

void WaitChallengeState::onChallenge(BndCtx& c, AuthEventRecord& r) {
  const WebLoginProfile& p = profileOf(c);
  if (r.payloadLength == 0) return c.exitFailed(15, p.originNoPayload);
  std::vector<uint8_t> copy(r.payload(), r.payload() + r.payloadLength);
  AuthMsgAttrTable table;
  if (authMsgParse(c.bindingIdValue, copy.data(), static_cast<uint32_t>(copy.size()), table, false) != kStatusSuccess)
    return c.exitFailed(15, p.originUnparsable);
  const uint8_t* a = authMsgFindAttribute(table, p.challengeType, p.challengeMinimum);
  if (!a) return c.exitFailed(45, p.originNoAttr);
  WebLoginChallenge challenge;
  switch (p.parse(a, authAttrLength(a), challenge)) {
    case WebLoginParse::LengthsOverrun: return c.exitFailed(45, p.originOverrun);
    case WebLoginParse::RequiredTextEmpty: return c.exitFailed(45, p.originEmptyText);
    case WebLoginParse::Ok: break;
  }
  if (!krv::isDialogQuellEnabled()) return c.exitFailed(146, 0);
  c.setCredentialSelection(nullptr);
  std::vector<uint8_t> record;
  if (p.buildRecord(challenge, c.bindingIdValue, c.credentialEntity, webLoginFlushFlag(c), record) != kStatusSuccess)
    return c.exitFailed(15, p.originNoRecord);
  const Status s = authRequestPrompt(reinterpret_cast<const AuthPromptRecord*>(record.data()), c.userEntity, &c);
  OPENSSL_cleanse(record.data(), record.size());
  if (s != kStatusSuccess) {
    krv::evt::report(krv::auth::EV_SSI_ERR_POST_PROMPT_REQUEST, kEvtLevelError, p.unit);
    return c.exitFailed(138, 0);
  }
  bindingEnter(this, c, waitAnswerState(p));
}

// The host's answer: {prompt head, event word, .., u32 byte length of the
// text with its terminator at 36, zero-terminated UTF-16 at 40}.
void WaitAnswerState::onDialogCreds(BndCtx& c, AuthEventRecord& r) {
  const WebLoginProfile& p = profileOf(c);
  user_method_common::releaseUserPrompt(c);
  krv::configDeleteValue("SamlFlushBrowser", nullptr, krv::ConfigScope::ProfileState);
  if (r.payloadLength == 0) return c.exitFailed(15, p.originAnswerNoPayload);
  uint8_t* answer = r.payload();
  if (r.payloadLength < 40) return c.exitFailed(138, p.originBadAnswer);
  const uint32_t byteLength = le32(answer + 36);
  if (byteLength == 0) return;  // no answer yet: the host may answer again
  // The text must lie inside the answer; it ends at its first zero unit.
  if (byteLength > r.payloadLength - 40u) return c.exitFailed(138, p.originBadAnswer);
  std::u16string text(byteLength / 2, u'\0');
  std::memcpy(text.data(), answer + 40, text.size() * 2);
  OPENSSL_cleanse(answer + 40, byteLength);
  const size_t units = std::char_traits<char16_t>::length(text.c_str());
  Crypto::GrowableSecret<uint8_t, 256> utf8;
  size_t needed = 0;
  bool converted = true;
  if (units > 0) {
    utf16ToUtf8(text.data(), units, nullptr, 0, &needed, true);  // measures, terminator included
    std::vector<uint8_t> room(needed, 0);
    converted = needed > 1 && utf8.assign(room.data(), needed) &&
                succeeded(utf16ToUtf8(text.data(), units, reinterpret_cast<char*>(utf8.data()), needed, &needed, true));
  }
  OPENSSL_cleanse(text.data(), text.size() * 2);
  if (!converted) return c.exitFailed(138, p.originBadAnswer);
  const uint32_t length = units > 0 ? static_cast<uint32_t>(needed) : 0;
  // The answer (with its terminator) becomes part of the signing keys.
  c.compoundSigner.compound(p.signingLabel, utf8.data(), length, 0);
  std::vector<uint8_t> attribute = p.responseAttr(utf8.data(), length);
  if (attribute.empty()) return c.exitFailed(15, p.originNoMemory);
  AuthMsgAttrTable table;
  authMsgAddAttribute(table, attribute.data(), 0);
  uint8_t* message = nullptr;
  if (authMsgBuild(c, table, &message, 0) == kStatusSuccess) authMsgSend(c, message, p.responseType);
  OPENSSL_cleanse(attribute.data(), attribute.size());
  bindingEnter(this, c, waitContinuityState());
}

void WaitAnswerState::leave(BndCtx& c, AuthEventRecord& r) {
  if (user_method_common::isDialogEvent(r.code)) {
    user_method_common::releaseUserPrompt(c);
  } else {
    user_method_common::withdrawUserPrompt(c);
  }
  authEntityTable().authEntityClearSession(c.userEntity);
  authEntityTable().authEntityResetCredentials(c.userEntity);
  c.exitForwarding(&r);
}

void WaitAnswerState::onError(BndCtx& c, AuthEventRecord& r) {
  const WebLoginProfile& p = profileOf(c);
  authEntityTable().authEntityClearSession(c.userEntity);
  user_method_common::withdrawUserPrompt(c);
  AuthStatusRecord record{};
  std::memcpy(&record, r.payload(), std::min<uint32_t>(r.payloadLength, sizeof record));
  if (p.connectionStateOn113 && record.reason == 113) {
    clientPostConnectionState(true, false, 0);
    clientPostConnectionState(false, false, 162);
  }
  BindFSM::onError(c, r);
}

void WaitContinuityState::onContinuitySig(BndCtx& c, AuthEventRecord& r) {
  user_method_common::startExchange(this, c, r, continuityState(), true);
}

}  // namespace web_login_machine

uint8_t webLoginFlushFlag(BndCtx& c) {
  uint32_t stored = 0;
  if (succeeded(krv::configGetDword(&stored, "SamlFlushBrowser", nullptr, krv::ConfigScope::ProfileState)) &&
      stored == 1)
    return 1;
  if (c.reauthInProgress) return 1;
  return c.getSavePasswordMode() == 1 ? 1 : 0;
}

BaseBindTreeCtx* authMakeWebLoginTreeCtx(BndCtx* context, const WebLoginProfile& profile) {
  return new (std::nothrow) web_login_machine::WebLoginTreeCtx(context, profile);
}

Status webLoginBuildRecord(uint32_t type, const uint8_t bytes32to35[4], const std::string* places[4],
                           uint32_t bindingId, uint32_t entityId, std::vector<uint8_t>& record) {
  std::u16string wide[4];
  for (int i = 0; i < 4; ++i) {
    const std::string& t = *places[i];
    if (t.empty()) continue;
    // A text the server did not end with a zero byte gets a terminator.
    const bool terminate = t.back() != '\0';
    size_t units = 0;
    Status s = utf8ToUtf16(t.data(), t.size(), nullptr, 0, &units, terminate);
    if (!succeeded(s) && s != kStatusMoreData && s != kStatusBufferTooSmall) return s;
    wide[i].assign(units, u'\0');
    s = utf8ToUtf16(t.data(), t.size(), wide[i].data(), units, &units, terminate);
    if (!succeeded(s)) return s;
    wide[i].resize(units);
  }
  uint32_t total = 0;
  for (const auto& w : wide) total += static_cast<uint32_t>(w.size() * 2);
  record.assign(68 + total, 0);
  const AuthPromptRecord head{type, user_method_common::kUserPromptKind, bindingId, entityId, 0, 0, 40 + total};
  std::memcpy(record.data(), &head, sizeof head);
  std::memcpy(record.data() + 32, bytes32to35, 4);
  uint32_t at = 68;
  for (int i = 0; i < 4; ++i) {
    const uint32_t bytes = static_cast<uint32_t>(wide[i].size() * 2);
    const uint32_t offset = bytes ? at : 0;
    std::memcpy(record.data() + 36 + 8 * i, &offset, 4);
    std::memcpy(record.data() + 40 + 8 * i, &bytes, 4);
    if (bytes) std::memcpy(record.data() + at, wide[i].data(), bytes);
    at += bytes;
    OPENSSL_cleanse(wide[i].data(), bytes);
  }
  return kStatusSuccess;
}
