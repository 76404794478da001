#include "auth/engine/authenticate_user_machine.h"

#include <cstring>
#include <new>

#include "auth/auth_entity_services.h"
#include "auth/engine/auth_msg_codec.h"
#include "auth/engine/binding_common.h"
#include "auth/engine/binding_events.h"
#include "auth/engine/binding_machine.h"
#include "auth/engine/bnd_ctx.h"
#include "auth/engine/key_exchange_values.h"
#include "auth/engine/keyx_events.h"
#include "auth/engine/method_builders.h"
#include "net/devinfo/device_attributes.h"
#include "openssl/crypto.h"
#include "core/heap.h"
#include "config/config_store.h"
#include "config/named_settings.h"
#include "config/numbered_settings.h"
#include "base/text/utf.h"

namespace authenticate_user_machine {

using namespace binding_common;

void put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

std::string utf8Of(const std::u16string& text) {
  size_t needed = 0;
  if (utf16ToUtf8(text.data(), text.size(), nullptr, 0, &needed, false) != kStatusSuccess && needed == 0) return {};
  std::string out(needed, '\0');
  size_t written = 0;
  if (utf16ToUtf8(text.data(), text.size(), out.data(), out.size(), &written, false) != kStatusSuccess) return {};
  out.resize(written);
  return out;
}

uint32_t numberedSetting(uint32_t id, uint32_t fallback) {
  uint32_t v = 0;
  return krv::configGetDwordSetting(id, &v) == kStatusSuccess ? v : fallback;
}

// The EAP types the client offers (UTF-16 with its terminator).
std::vector<uint8_t> eapTypeList() {
  char16_t buffer[128] = {};
  uint32_t count = 127;
  std::u16string text = u"25,13";
  if (krv::configGetWideString(buffer, &count, "SupportedEapTypes", nullptr, krv::ConfigScope::ProfileState) ==
          kStatusSuccess &&
      count > 0)
    text.assign(buffer, std::char_traits<char16_t>::length(buffer));
  std::vector<uint8_t> bytes((text.size() + 1) * 2, 0);
  std::memcpy(bytes.data(), text.data(), text.size() * 2);
  return bytes;
}

// --- the machine ----------------------------------------------------------------------------

class AuthenticateUserFSM : public BindFSM {
 public:
  void onInitAction(BndCtx& c, AuthEventRecord& r) override { c.traceUnhandledEvent(r.code); }
  virtual void onHelloNak(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onNakCredType(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  // The server's challenge for a method (its bit).
  virtual void onChallenge(BndCtx& c, AuthEventRecord& r, uint32_t) { c.traceUnhandledEvent(r.code); }
  virtual void onUserAuthenticated(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onEntityRejected(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onAuthError(BndCtx& c, AuthEventRecord& r) { BindFSM::onError(c, r); }
  virtual void onNtlmPasswordChangeStatus(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onNtlmPassExpiredChangeUser(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
};

class InitState final : public AuthenticateUserFSM {
 public:
  const char* name() const override { return "InitAuthenticateUser"; }
  void onInitAction(BndCtx& c, AuthEventRecord& r) override;
};
class WaitForHelloResponseState final : public AuthenticateUserFSM {
 public:
  const char* name() const override { return "WaitForHelloResponse"; }
  void onHelloNak(BndCtx& c, AuthEventRecord& r) override;
  void onNakCredType(BndCtx& c, AuthEventRecord& r) override { c.exitForwarding(&r); }
  void onChallenge(BndCtx& c, AuthEventRecord& r, uint32_t method) override;
  void onEntityRejected(BndCtx& c, AuthEventRecord& r) override;
  void onAuthError(BndCtx& c, AuthEventRecord& r) override;
};

// A method state: success persisted (fast reconnect excepted), the
// outcomes the method may end with handed up.
class MethodState final : public AuthenticateUserFSM {
 public:
  MethodState(const char* stateName, uint32_t method, bool reloadName, bool persist, bool nakCredType, bool ntlm)
      : name_(stateName), method_(method), reload_(reloadName), persist_(persist), nak_(nakCredType), ntlm_(ntlm) {}
  const char* name() const override { return name_; }
  void onUserAuthenticated(BndCtx& c, AuthEventRecord& r) override {
    if (persist_) authPersistUserAuthentication(c, method_);
    if (reload_) {
      char16_t name[256] = {};
      if (authEntityTable().authEntityGetQualifiedName(c.credentialEntity, name, 256) == kStatusSuccess)
        c.qualifiedName = name;
      OPENSSL_cleanse(name, sizeof name);
    }
    c.exitForwarding(&r);
  }
  void onEntityRejected(BndCtx& c, AuthEventRecord& r) override { c.exitForwarding(&r); }
  void onNakCredType(BndCtx& c, AuthEventRecord& r) override {
    if (nak_) return c.exitForwarding(&r);
    c.traceUnhandledEvent(r.code);
  }
  void onNtlmPasswordChangeStatus(BndCtx& c, AuthEventRecord& r) override {
    if (ntlm_) return c.exitForwarding(&r);
    c.traceUnhandledEvent(r.code);
  }
  void onNtlmPassExpiredChangeUser(BndCtx& c, AuthEventRecord& r) override {
    if (ntlm_) return c.exitForwarding(&r);
    c.traceUnhandledEvent(r.code);
  }

 private:
  const char* name_;
  uint32_t method_;
  bool reload_, persist_, nak_, ntlm_;
};

InitState* initState() {
  static InitState s;
  return &s;
}
WaitForHelloResponseState* waitState() {
  static WaitForHelloResponseState s;
  return &s;
}

struct MethodEntry {
  uint32_t bit;
  uint32_t traceId;
  MethodState* state;
  BaseBindTreeCtx* (*AuthBindingChildMakers::*maker)(BndCtx*);
};

const MethodEntry* methodEntry(uint32_t bit) {
  static MethodState ntlm("NTLMv2", kAuthMethodNtlm, true, true, false, true);
  static MethodState leap("LEAP", kAuthMethodLeap, false, true, false, false);
  static MethodState eap("EapUA_Passthru", kAuthMethodEap, false, true, true, false);
  static MethodState securId("SecurIdPap", kAuthMethodSecurIdPap, false, true, false, false);
  static MethodState saml("SAML", kAuthMethodSaml, true, true, false, false);
  static MethodState oidc("OIDC", kAuthMethodOidc, true, true, false, false);
  static MethodState fast("FastReconnect", 0, true, false, false, false);
  static const MethodEntry entries[] = {
      {kAuthMethodNtlm, 3303, &ntlm, &AuthBindingChildMakers::ntlm},
      {kAuthMethodLeap, 3304, &leap, &AuthBindingChildMakers::leap},
      {kAuthMethodSecurIdPap, 3306, &securId, &AuthBindingChildMakers::securIdPap},
      {kAuthMethodEap, 3307, &eap, &AuthBindingChildMakers::eapUser},
      {kAuthMethodSaml, 3311, &saml, &AuthBindingChildMakers::saml},
      {kAuthMethodOidc, 3313, &oidc, &AuthBindingChildMakers::oidc},
      {0, 3312, &fast, &AuthBindingChildMakers::fastReconnect},
  };
  for (const MethodEntry& e : entries)
    if (e.bit == bit) return &e;
  return nullptr;
}

void startMethod(BindFSM* from, BndCtx& c, const MethodEntry& e, const AuthEventRecord* challenge) {
  krv::evt::report(krv::auth::EV_SSI_AUTHENTICATION_USING, kEvtLevelInfo, e.traceId, c.bindingIdValue);
  if (challenge) c.current->repostCopyFront(challenge);
  auto make = authBindingChildMakers().*(e.maker);
  bindingEnter(from, c, e.state);
  TreeCtx* me = c.current;
  startChild(c, me, make ? make(&c) : nullptr);
}

void InitState::onInitAction(BndCtx& c, AuthEventRecord&) {
  if (authSendUserHello(c) != kStatusSuccess) return c.exitFailed(61, 0);
  if (c.fastReconnect) return startMethod(this, c, *methodEntry(0), nullptr);
  bindingEnter(this, c, waitState());
}

void WaitForHelloResponseState::onHelloNak(BndCtx& c, AuthEventRecord& r) {
  if (c.fastReconnect) return c.exitFailed(61, 0);
  if (r.payloadLength == 0) return c.exitFailed(15, 838);
  AuthMsgAttrTable t;
  if (authMsgParse(c.bindingIdValue, r.payload(), r.payloadLength, t, false) != kStatusSuccess)
    return c.exitFailed(15, 850);
  if (!authMsgFindHelloRefused(t)) return c.setErrorCode(45, 857);
  if (authMsgFindAttribute(t, 68, 4)) {
    c.fastReconnect = 1;
    krv::evt::report(krv::auth::EV_SSI_USING_FAST_RECONNECT, kEvtLevelInfo, c.bindingIdValue);
    bindingEnter(this, c, initState());
    return postFront(c, AuthEventCode::INIT_ACTION);
  }
  c.exitFailed(61, 0);
}

void WaitForHelloResponseState::onChallenge(BndCtx& c, AuthEventRecord& r, uint32_t method) {
  if (!(c.helloMask & method)) return c.exitFailed(61, 0);
  if (method == kAuthMethodSecurIdPap) authEntityTable().authEntityRaiseState(c.credentialEntity, 4);
  startMethod(this, c, *methodEntry(method), &r);
}

void WaitForHelloResponseState::onEntityRejected(BndCtx& c, AuthEventRecord& r) {
  AuthEntityTableServices& t = authEntityTable();
  t.authEntityResetCredentials(c.credentialEntity);
  AuthStatusRecord record{};
  std::memcpy(&record, r.payload(), std::min<uint32_t>(r.payloadLength, sizeof record));
  if (record.entity == 0xFFFFFFFFu) record.entity = c.credentialEntity;
  char16_t user[256] = {};
  char16_t domain[256] = {};
  t.authEntityGetCredentials(c.credentialEntity, user, 256, domain, 256, nullptr, 0);
  krv::evt::report(krv::auth::EV_SSI_LOGON_FAILED, kEvtLevelInfo, user, domain, record.value1, c.bindingIdValue);
  OPENSSL_cleanse(user, sizeof user);
  OPENSSL_cleanse(domain, sizeof domain);
  c.setErrorFromRecord(record);
  c.exitForwarding(&r);
}

void WaitForHelloResponseState::onAuthError(BndCtx& c, AuthEventRecord& r) {
  AuthStatusRecord record{};
  std::memcpy(&record, r.payload(), std::min<uint32_t>(r.payloadLength, sizeof record));
  if (record.status == 0x80070001u && record.reason == 0) {
    const uint32_t type = c.configuredUserAuthType;
    if (type == kAuthMethodNtlm || type == kAuthMethodSecurIdPap) {
      record.status = 0x8007001Eu;
      record.reason = 101;
    } else {
      record.status = 0x800D0002u;
      record.reason = 104;
    }
  }
  c.setErrorFromRecord(record);
  c.exitFailure();
}

class AuthenticateUserTreeCtx final : public BaseBindTreeCtx {
 public:
  explicit AuthenticateUserTreeCtx(BndCtx* c) : BaseBindTreeCtx(c, c->current) {
    currentState = initState();
    TreeFSM::traceEnter(currentState, c);
  }
  void dispatch(AuthEventRecord* r, BndCtx* c) override {
    c->traceEvent(r->code);
    auto* st = static_cast<AuthenticateUserFSM*>(currentState);
    using E = AuthEventCode;
    switch (static_cast<E>(r->code)) {
      case E::CHILD_DISCONNECTED: return st->onChildDisconnected(*c, *r);
      case E::INIT_ACTION: return st->onInitAction(*c, *r);
      case E::ENTITY_REJECTED: return st->onEntityRejected(*c, *r);
      case E::USER_AUTHENTICATED: return st->onUserAuthenticated(*c, *r);
      case E::EAP_PACKET: return st->onChallenge(*c, *r, kAuthMethodEap);
      case E::ERROR: return st->onAuthError(*c, *r);
      case E::VERIFY_SIGNATURE: return st->onVerifySignature(*c, *r);
      case E::KEYS_EXCHANGED: return st->onKeysExchanged(*c, *r);
      case E::HELLO_NAK: return st->onHelloNak(*c, *r);
      case E::NAK_CRED_TYPE: return st->onNakCredType(*c, *r);
      case E::NTLM_CHALLENGE: return st->onChallenge(*c, *r, kAuthMethodNtlm);
      case E::SAML_CHALLENGE: return st->onChallenge(*c, *r, kAuthMethodSaml);
      case E::OIDC_CHALLENGE: return st->onChallenge(*c, *r, kAuthMethodOidc);
      case E::SECURID_PAP_CHALLENGE: return st->onChallenge(*c, *r, kAuthMethodSecurIdPap);
      case E::LEAP_CHALLENGE: return st->onChallenge(*c, *r, kAuthMethodLeap);
      case E::NTLM_PASS_EXPIRED_CHANGE_USER: return st->onNtlmPassExpiredChangeUser(*c, *r);
      case E::NTLM_PASS_EXPIRED_CHANGE_ALLOWED:
      case E::NTLM_PASS_CHANGE_RESTRICTION:
      case E::NTLM_PASS_WRONG_PASSWORD:
      case E::NTLM_PASS_CHANGE_FAILED: return st->onNtlmPasswordChangeStatus(*c, *r);
      default:
        if (!bindFsmDispatchCommon(st, c, r)) c->traceUnhandledEvent(r->code);
    }
  }
};

}  // namespace authenticate_user_machine

using authenticate_user_machine::AuthenticateUserTreeCtx;
using authenticate_user_machine::eapTypeList;
using authenticate_user_machine::numberedSetting;
using authenticate_user_machine::put16;
using authenticate_user_machine::put32;
using authenticate_user_machine::utf8Of;

AuthUserHelloMask authComputeUserHelloMask(uint32_t listMask, uint32_t serverAuthType, uint32_t serverCredType,
                                           uint32_t preferredType, uint32_t credentialType) {
  AuthUserHelloMask out;
  auto refuse = [&](uint32_t event, uint32_t type) {
    out.status = makeStatus(0x80070001);
    out.mask = 0;
    out.traceEvent = event;
    out.traceType = type;
    return out;
  };
  uint32_t m = listMask;
  if ((m & ~kAuthMethodDevice) == 0) return refuse(4152, 0);
  uint32_t u = preferredType;
  uint32_t cred = credentialType;
  if (serverAuthType != 0) {
    if ((m & serverAuthType) == 0) return refuse(4153, serverAuthType);
    m = serverAuthType;
    u = serverAuthType;
    cred = serverCredType ? serverCredType : (serverAuthType == kAuthMethodEap ? 1 : credentialType);
  }
  if (cred == 8) {
    if (!(m & kAuthMethodEap)) return refuse(4154, kAuthMethodEap);
    m = kAuthMethodEap;
  } else if (cred == 2) {
    if (!(m & kAuthMethodSecurIdPap)) return refuse(4154, kAuthMethodSecurIdPap);
    m = kAuthMethodSecurIdPap;
  } else if (cred != 0) {
    if ((m & ~kAuthMethodSecurIdPap) == 0) return refuse(4154, m);
    m &= ~kAuthMethodSecurIdPap;
  }
  if (u != 0 && (m & u) != 0) m = u;
  out.mask = m;
  return out;
}

std::string authEapHelloIdentity(const std::string& name, bool hide) {
  if (!hide) return name;
  const size_t at = name.find('@');
  if (at != std::string::npos) return "anonymous" + name.substr(at);
  const size_t slash = name.find('\\');
  if (slash != std::string::npos) return name.substr(0, slash + 1) + "anonymous";
  return "anonymous";
}

std::vector<uint8_t> authEapHelloAttr(uint16_t type, uint32_t kind, const std::string& identity, uint32_t hide,
                                      const std::vector<uint8_t>& typeList) {
  const uint32_t n = static_cast<uint32_t>(identity.size());
  const uint32_t k = static_cast<uint32_t>(typeList.size());
  const uint32_t head = (n + 17) & ~3u;
  const uint32_t segment = (k + 19) & ~3u;
  const uint32_t length = head + segment;
  if (length > 0xFFFF) return {};
  std::vector<uint8_t> a(length, 0);
  put16(a, 0, type);
  put16(a, 2, length);
  // The common blob: total length, kind 4, header length, the identity.
  const size_t blob = 4;
  put32(a, blob, length - 4);
  put16(a, blob + 4, 4);
  put16(a, blob + 6, head - 4);
  put16(a, blob + 8, n);
  std::memcpy(a.data() + blob + 10, identity.data(), n);
  // The EAP hello segment at the header length.
  const size_t seg = blob + head - 4;
  put16(a, seg, 4);
  put16(a, seg + 2, segment);
  put32(a, seg + 4, kind);
  put32(a, seg + 8, hide);
  put32(a, seg + 12, k);
  if (k) std::memcpy(a.data() + seg + 16, typeList.data(), k);
  return a;
}

std::vector<uint8_t> authNtlmNegotiateAttr() {
  std::vector<uint8_t> a(38, 0);
  put16(a, 0, 2);
  put16(a, 2, 38);
  put16(a, 4, 32);
  std::memcpy(a.data() + 6, "NTLMSSP", 8);
  put32(a, 14, 1);
  put32(a, 18, 0xE0889015u);
  return a;
}

Status authSendUserHello(BndCtx& c) {
  uint32_t listMask = 0;
  krv::getHelloListMask(&listMask);
  const AuthUserHelloMask hm = authComputeUserHelloMask(listMask, c.serverAuthType, c.serverCredentialType,
                                                        c.configuredUserAuthType, c.userCredentialType);
  if (hm.status != kStatusSuccess) {
    switch (hm.traceEvent) {
      case 4152: krv::evt::report(krv::auth::EV_SSI_ALL_HELLOS_EXCLUDED, kEvtLevelError, c.bindingIdValue); break;
      case 4153:
        krv::evt::report(krv::auth::EV_SSI_HELLO_MASK_EXCLUDED, kEvtLevelError, authUserAuthTypeTraceId(hm.traceType),
                         c.bindingIdValue);
        break;
      default:
        krv::evt::report(krv::auth::EV_SSI_CREDS_DO_NOT_MATCH, kEvtLevelError, authUserAuthTypeTraceId(hm.traceType),
                         c.bindingIdValue);
    }
    return hm.status;
  }
  const uint32_t m = hm.mask;
  c.helloMask = m;

  AuthMsgAttrTable table;
  uint8_t smr[8];
  authMsgAddSmrVersion(c, smr, table);
  uint8_t entityAttr[16] = {32, 0, 16, 0};
  const uint32_t words[3] = {c.credentialEntity, c.authenticationMode, c.authenticationBehavior};
  std::memcpy(entityAttr + 4, words, sizeof words);
  authMsgAddAttribute(table, entityAttr, 32);
  uint8_t platform[32] = {53, 0, 32, 0};
  uint8_t capability[8];
  std::vector<uint8_t> offer;
  if (!c.helloSent) {
    DevInfoOsVersion version{};
    devInfoGetOsVersion(&version);
    std::memcpy(platform + 4, &version, sizeof version);
    authMsgAddAttribute(table, platform, 53);
    keyExchangeAddCapabilityAttr(c, capability);
    authMsgAddAttribute(table, capability, 17);
    if (keyExchangeAddSuiteAttr(c, offer) == kStatusSuccess) authMsgAddAttribute(table, offer.data(), 45);
    c.helloSent = 1;
  }
  uint8_t fastHello[4] = {0x02, 0x60, 4, 0};
  uint8_t* token = nullptr;
  std::vector<uint8_t> ntlm, eap, leap;
  uint8_t saml[4] = {0x02, 0x50, 4, 0};
  uint8_t oidc[4] = {0x02, 0x03, 4, 0};
  uint8_t securId[6] = {0x02, 0x08, 6, 0, 0, 0};
  uint32_t messageType = 0;
  if (c.fastReconnect) {
    authMsgAddAttribute(table, fastHello, 0x6002);
    messageType = 0x6002;
  } else {
    if (isValidEntityId(c.userEntity) && c.sessionEncrypted) {
      token = c.buildFastReconnectTokenAttr();
      if (token) authMsgAddAttribute(table, token, 64);
    }
    auto add = [&](uint8_t* attribute, uint32_t type) {
      authMsgAddAttribute(table, attribute, static_cast<uint16_t>(type));
      if (!messageType) messageType = type;
    };
    if (m & kAuthMethodNtlm) {
      // Offered only with credentials to answer the challenge with.
      if (authEntityTable().authEntityGetCredentials(c.credentialEntity, nullptr, 0, nullptr, 0, nullptr, 0) ==
          kStatusSuccess) {
        ntlm = authNtlmNegotiateAttr();
        add(ntlm.data(), 2);
      }
    }
    // LEAP and EAP name the user by the credential entity's qualified name:
    // read it afresh, as the credentials may have just been collected (or
    // collected again after a rejection).
    if (m & (kAuthMethodLeap | kAuthMethodEap)) {
      char16_t name[257] = {};
      if (authEntityTable().authEntityGetQualifiedName(c.credentialEntity, name, 257) == kStatusSuccess)
        c.qualifiedName = name;
      OPENSSL_cleanse(name, sizeof name);
    }
    if (m & kAuthMethodSaml) add(saml, 0x5002);
    if (m & kAuthMethodOidc) add(oidc, 0x302);
    if (m & kAuthMethodSecurIdPap) add(securId, 0x802);
    if ((m & kAuthMethodLeap) && !c.qualifiedName.empty()) {
      leap = authLeapHelloAttr(utf8Of(c.qualifiedName));
      if (!leap.empty()) add(leap.data(), 0x402);
    }
    c.awaitingServerCredType = 0;
    if ((m & kAuthMethodEap) && !c.qualifiedName.empty()) {
      const uint32_t hide = numberedSetting(938, 0) != 0;
      eap = authEapHelloAttr(0x1002, 1, authEapHelloIdentity(utf8Of(c.qualifiedName), hide), hide, eapTypeList());
      if (!eap.empty()) {
        add(eap.data(), 0x1002);
        c.awaitingServerCredType = 1;
      }
    }
    if (!messageType) {
      if (token) heapFree(token);
      krv::evt::report(krv::auth::EV_SSI_NO_HELLOS_SENT, kEvtLevelError, m, c.bindingIdValue);
      return makeStatus(0x80070001);
    }
  }
  uint8_t* message = nullptr;
  Status s = authMsgBuild(c, table, &message, 0);
  if (token) heapFree(token);  // wiped when freed
  if (!eap.empty()) OPENSSL_cleanse(eap.data(), eap.size());
  if (s != kStatusSuccess) return s;
  return authMsgSend(c, message, messageType);
}

void authPersistUserAuthentication(BndCtx& c, uint32_t method) {
  using krv::ConfigScope;
  AuthEntityTableServices& t = authEntityTable();
  const uint32_t entity = c.credentialEntity;
  t.authEntityRaiseState(entity, 4);
  if (c.userCredentialType != 8 && c.getSavePasswordMode() == 1) t.authEntityArmCredentialExpiry(entity);
  char16_t user[256] = {};
  char16_t domain[256] = {};
  t.authEntityGetCredentials(entity, user, 256, domain, 256, nullptr, 0);
  const uint32_t userUnits = static_cast<uint32_t>(std::char_traits<char16_t>::length(user));
  const uint32_t domainUnits = static_cast<uint32_t>(std::char_traits<char16_t>::length(domain));
  krv::configSetWideString(domain, domainUnits, "Domain", nullptr, ConfigScope::ProfileCurrentSubkey);
  if (userUnits) krv::configSetWideString(user, userUnits, "Username", nullptr, ConfigScope::ProfileCurrentSubkey);
  krv::configSetDword(method, "UserAuthenticationType", nullptr, ConfigScope::ProfileCurrentSubkey);
  c.configuredUserAuthType = method;
  uint32_t credentialType = c.userCredentialType;
  if (method != kAuthMethodSecurIdPap) {
    if (credentialType == 32) credentialType = 1;
  } else {
    credentialType = 2;
    char16_t authenticator[257] = {};
    if (t.authEntityGetSecurIdAuthenticator(entity, authenticator, 257) == kStatusSuccess && authenticator[0])
      krv::configSetWideString(authenticator, static_cast<uint32_t>(std::char_traits<char16_t>::length(authenticator)),
                               "SecurIDAuthenticator", nullptr, ConfigScope::ProfileCurrentSubkey);
    OPENSSL_cleanse(authenticator, sizeof authenticator);
  }
  krv::configSetDword(credentialType, "UserCredentialType", nullptr, ConfigScope::ProfileCurrentSubkey);
  c.configuredUserCredType = credentialType;
  t.authEntitySetCredentialType(entity, credentialType);
  krv::configSetDword(c.smrMajor, "ServerSMRVersionMajor", nullptr, ConfigScope::ProfileCurrentSubkey);
  krv::configSetDword(c.smrMinor, "ServerSMRVersionMinor", nullptr, ConfigScope::ProfileCurrentSubkey);
  OPENSSL_cleanse(user, sizeof user);
  OPENSSL_cleanse(domain, sizeof domain);
}

BaseBindTreeCtx* authMakeAuthenticateUserTreeCtx(BndCtx* context) {
  return new (std::nothrow) AuthenticateUserTreeCtx(context);
}
