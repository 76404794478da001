// The NTLMv2 machine: InitNTLMv2 answers the CHALLENGE with AUTHENTICATE,
// WaitOnAcceptReject takes the server's verdict, KeyOrContinuityExchange
// runs the exchange that ends the method.
#include "auth/engine/ntlm_machine.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "auth/auth_entity_services.h"
#include "auth/engine/auth_msg_codec.h"
#include "auth/engine/binding_common.h"
#include "auth/engine/binding_events.h"
#include "auth/engine/binding_machine.h"
#include "auth/engine/bnd_ctx.h"
#include "auth/engine/keyx_machine.h"
#include "auth/engine/method_builders.h"
#include "auth/engine/ntlm_events.h"
#include "auth/engine/user_method_common.h"
#include "crypto/random.h"
#include "crypto/session_labels.h"
#include "core/time_functions.h"
#include "config/config_store.h"
#include "base/text/bounded_string.h"

namespace ntlm_machine {

using namespace binding_common;

NtlmTestHooks& hooks() {
  static NtlmTestHooks h;
  return h;
}

uint16_t ntlmLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The workstation name: this computer's host name, widened to UTF-16.
std::u16string ntlmComputerName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return u"";
  std::u16string wide;
  for (const char* p = name; *p; ++p) wide.push_back(static_cast<unsigned char>(*p));
  return wide;
}

bool suffixIsDomain() {
  uint32_t value = 0;
  return krv::configGetDword(&value, "A_PROF_NTLM_SuffixIsDomain", nullptr, krv::ConfigScope::ProfileCurrentSubkey) ==
             0 &&
         value != 0;
}

class NTLMv2FSM : public BindFSM {
 public:
  virtual void onNtlmChallenge(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onEntityRejected(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onContinuitySig(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onContinuityExchanged(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onNtlmPassExpiredChangeUser(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onNtlmPassExpiredChangeAllowed(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
};

class InitState final : public NTLMv2FSM {
 public:
  const char* name() const override { return "InitNTLMv2"; }
  void onInitAction(BndCtx& c, AuthEventRecord&) override { c.configuredUserAuthType = 1; }
  void onNtlmChallenge(BndCtx& c, AuthEventRecord& r) override;
};
class WaitOnAcceptRejectState final : public NTLMv2FSM {
 public:
  const char* name() const override { return "WaitOnAcceptReject"; }
  void onVerifySignature(BndCtx& c, AuthEventRecord& r) override { handOver(c, r); }
  void onContinuitySig(BndCtx& c, AuthEventRecord& r) override { handOver(c, r); }
  void onEntityRejected(BndCtx& c, AuthEventRecord& r) override;
  void onNtlmPassExpiredChangeAllowed(BndCtx& c, AuthEventRecord& r) override { c.exitForwarding(&r); }
  void onNtlmPassExpiredChangeUser(BndCtx& c, AuthEventRecord& r) override { c.exitWithEvent(r.code); }

 private:
  void handOver(BndCtx& c, AuthEventRecord& r);
};
class KeyOrContinuityExchangeState final : public NTLMv2FSM {
 public:
  const char* name() const override { return "KeyOrContinuityExchange"; }
  void onKeysExchanged(BndCtx& c, AuthEventRecord&) override { done(c); }
  void onContinuityExchanged(BndCtx& c, AuthEventRecord&) override { done(c); }

 private:
  static void done(BndCtx& c);
};

template <class S>
NTLMv2FSM* ntlmState() {
  static S s;
  return &s;
}

// Builds and sends the AUTHENTICATE; the build status (a failed build still
// sends an empty NTLM part). The binding's password copy is wiped either way.
Status sendResponse(BndCtx& c, const NtlmChallenge& challenge) {
  NtlmV2Values& values = *c.ntlmValues;
  Status status = values.loadCredentials(c.credentialEntity);
  std::vector<uint8_t> message;
  if (status == kStatusSuccess) {
    NtlmAuthenticateInput input;
    ntlmSplitUserName(values.user, values.domain, suffixIsDomain(), input.user, input.domain);
    input.workstation = ntlmComputerName();
    input.domain = ntlmDomainToSend(input.domain, input.workstation);
    uint64_t now = hooks().clientTime;
    if (!now) getSystemTimeFileTime(&now);
    uint32_t randomLow = 0;
    cryptoRandomFill(&randomLow, sizeof randomLow, false);
    bool usedServer = false;
    krv::evt::report(krv::auth::EV_SSI_NTLM_LIST_TIMES, kEvtLevelDebug, now, values.serverTime, c.bindingIdValue);
    input.timestamp = ntlmChooseTimestamp(now, values.serverTime, randomLow, &usedServer);
    if (usedServer) krv::evt::report(krv::auth::EV_SSI_NTLM_USED_SERVER_TIME, kEvtLevelInfo, c.bindingIdValue);
    if (hooks().clientChallenge) {
      std::memcpy(input.clientChallenge, hooks().clientChallenge, 8);
    } else if (cryptoRandomFill(input.clientChallenge, 8, false) != kStatusSuccess) {
      status = kStatusFail;
    }
    if (hooks().exportedSessionKey) {
      std::memcpy(input.exportedSessionKey, hooks().exportedSessionKey, 16);
    } else if (cryptoRandomFill(input.exportedSessionKey, 16, false) != kStatusSuccess) {
      status = kStatusFail;
    }
    if (status == kStatusSuccess) {
      // The name of the response key keeps the sent user name and domain.
      status = ntlmComputeResponseKey(values.secret, input.user, input.domain, values.keys.responseKey);
    }
    if (status == kStatusSuccess) status = ntlmBuildAuthenticate(challenge, input, values.keys, message);
    if (status == kStatusSuccess) {
      krv::evt::report(krv::auth::EV_SSI_NTLM_NEGOTIATED_FLAGS, kEvtLevelDebug, challenge.flags & ntlmClientFlags(),
                       c.bindingIdValue);
      krv::evt::report(krv::auth::EV_SSI_NTLM_RC4_KEYSIZE, kEvtLevelDebug, "Signing keys", 128u, c.bindingIdValue);
      krv::evt::report(krv::auth::EV_SSI_NTLM_RC4_KEYSIZE, kEvtLevelDebug, "Signature encryption keys",
                       8 * values.keys.sealKeyLength, c.bindingIdValue);
    }
    OPENSSL_cleanse(input.exportedSessionKey, sizeof input.exportedSessionKey);
  }
  values.clearSecret();
  if (status != kStatusSuccess) message.clear();
  authNtlmSendResponse(c, static_cast<uint16_t>(message.size()), message.data());
  OPENSSL_cleanse(message.data(), message.size());
  // Only the binding's plaintext copy goes: the entity keeps its secret
  // (encrypted) so that a later binding of a held entity can log on again.
  return status == kStatusSuccess ? kStatusSuccess : kStatusFail;
}

void InitState::onNtlmChallenge(BndCtx& c, AuthEventRecord& r) {
  if (r.payloadLength == 0) return c.exitFailed(15, kNtlmOriginNoPayload);
  std::vector<uint8_t> copy(r.payload(), r.payload() + r.payloadLength);
  AuthMsgAttrTable table;
  if (authMsgParse(c.bindingIdValue, copy.data(), static_cast<uint32_t>(copy.size()), table, false) != kStatusSuccess)
    return c.exitFailed(15, kNtlmOriginUnparsable);
  const uint8_t* a3 = authMsgFindAttribute(table, 3, 6);
  if (!a3 || ntlmLe16(a3 + 4) + 6u > authAttrLength(a3)) return c.exitFailed(45, kNtlmOriginNoChallengeAttr);
  if (!c.ntlmValues) c.ntlmValues.reset(new (std::nothrow) NtlmV2Values);
  if (!c.ntlmValues) return c.exitFailedWithRecord(15, kStatusNoMemory, 0, 0, 0, kNtlmOriginBuildFailed);
  NtlmV2Values& values = *c.ntlmValues;
  NtlmChallenge challenge;
  if (ntlmParseChallenge(a3 + 6, ntlmLe16(a3 + 4), challenge) != kStatusSuccess) {
    values.serverComputerName.clear();
    values.serverDomainName.clear();
    values.serverDnsDomainName.clear();
    return c.exitFailed(45, kNtlmOriginBadChallenge);
  }
  values.serverComputerName = challenge.computerName;
  values.serverDomainName = challenge.domainName;
  values.serverDnsDomainName = challenge.dnsDomainName;
  values.serverTime = 0;
  if (const uint8_t* a22 = authMsgFindAttribute(table, 22, 12)) {
    for (int i = 7; i >= 0; --i) values.serverTime = (values.serverTime << 8) | a22[4 + i];
  }
  const Status status = sendResponse(c, challenge);
  if (status != kStatusSuccess) return c.exitFailedWithRecord(15, status, 0, 0, 0, kNtlmOriginBuildFailed);
  bindingEnter(this, c, ntlmState<WaitOnAcceptRejectState>());
}

void WaitOnAcceptRejectState::handOver(BndCtx& c, AuthEventRecord& r) {
  if (c.serverSmrAtLeast5_16() && c.ntlmValues) {
    // A failed signature mixes nothing in; the exchange goes on.
    uint8_t signature[16];
    if (ntlmCompoundMaterial(c.ntlmValues->keys, signature) == kStatusSuccess)
      c.compoundSigner.compound(krv::session_labels::kNtlmUserAuthSigningLabel, signature, 16, 0);
    OPENSSL_cleanse(signature, sizeof signature);
  }
  c.current->repostCopyFront(&r);
  bindingEnter(this, c, ntlmState<KeyOrContinuityExchangeState>());
  TreeCtx* me = c.current;
  BaseBindTreeCtx* child = c.isKeyExchangeComplete() ? authMakeContinuityExchangeTreeCtx(&c, 2)
                                                     : authMakeKeyExchangeTreeCtx(&c, 2);
  if (!child) return c.exitFailedWithRecord(15, kStatusNoMemory, 0, 0, 0, 0);
  startChild(c, me, child);
}

void WaitOnAcceptRejectState::onEntityRejected(BndCtx& c, AuthEventRecord& r) {
  user_method_common::rejectUser(c, r);
}

void KeyOrContinuityExchangeState::done(BndCtx& c) {
  char16_t user[256] = {};
  char16_t domain[256] = {};
  if (authEntityTable().authEntityGetCredentials(c.credentialEntity, user, 255, domain, 255, nullptr, 0) ==
          kStatusSuccess &&
      user[0] != 0)
    krv::evt::report(krv::auth::EV_SSI_USER_AUTHENTICATED_BY, kEvtLevelInfo, user, domain, "NTLMv2");
  c.exitWithEvent(evCode(AuthEventCode::USER_AUTHENTICATED));
}

class NTLMv2TreeCtx final : public BaseBindTreeCtx {
 public:
  explicit NTLMv2TreeCtx(BndCtx* c) : BaseBindTreeCtx(c, c->current) {
    currentState = ntlmState<InitState>();
    TreeFSM::traceEnter(currentState, c);
  }
  void dispatch(AuthEventRecord* r, BndCtx* c) override {
    c->traceEvent(r->code);
    auto* st = static_cast<NTLMv2FSM*>(currentState);
    using E = AuthEventCode;
    switch (static_cast<E>(r->code)) {
      case E::INIT_ACTION: return st->onInitAction(*c, *r);
      case E::ENTITY_REJECTED: return st->onEntityRejected(*c, *r);
      case E::VERIFY_SIGNATURE: return st->onVerifySignature(*c, *r);
      case E::CONTINUITY_SIG: return st->onContinuitySig(*c, *r);
      case E::KEYS_EXCHANGED: return st->onKeysExchanged(*c, *r);
      case E::CONTINUITY_EXCHANGED: return st->onContinuityExchanged(*c, *r);
      case E::NTLM_CHALLENGE: return st->onNtlmChallenge(*c, *r);
      case E::NTLM_PASS_EXPIRED_CHANGE_USER: return st->onNtlmPassExpiredChangeUser(*c, *r);
      case E::NTLM_PASS_EXPIRED_CHANGE_ALLOWED: return st->onNtlmPassExpiredChangeAllowed(*c, *r);
      default:
        if (!bindFsmDispatchCommon(st, c, r)) c->traceUnhandledEvent(r->code);
    }
  }
};

}  // namespace ntlm_machine

Status ntlmCompoundMaterial(NtlmKeyBlock& keys, uint8_t signature[16]) {
  const Status status = ntlmMakeSignature(
      keys.serverSigningKey, keys.serverSealing, keys.serverSequence,
      reinterpret_cast<const uint8_t*>(krv::session_labels::kNtlmCompoundSignedText),
      krv::session_labels::kNtlmCompoundSignedTextLength, signature);
  if (status == kStatusSuccess) ++keys.serverSequence;
  return status;
}

namespace {

void ntlmWipeText(std::u16string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size() * sizeof(char16_t));
  text.clear();
}

}  // namespace

Status NtlmV2Values::loadCredentials(uint32_t credentialEntity) {
  char16_t u[257] = {}, d[257] = {}, s[257] = {};
  const Status status = authEntityTable().authEntityGetCredentials(credentialEntity, u, 256, d, 256, s, 256);
  clearCredentials();
  if (status == kStatusSuccess) {
    user = u;
    domain = d;
    secret = s;
    keys.wipe();
  }
  OPENSSL_cleanse(u, sizeof u);
  OPENSSL_cleanse(d, sizeof d);
  OPENSSL_cleanse(s, sizeof s);
  return status;
}

void NtlmV2Values::clearCredentials() {
  ntlmWipeText(user);
  ntlmWipeText(domain);
  ntlmWipeText(secret);
}

void NtlmV2Values::clearSecret() { ntlmWipeText(secret); }

std::u16string ntlmDomainHandedOn(const NtlmV2Values* values, const std::u16string& serverDomain) {
  if (values && !values->serverComputerName.empty() && !values->serverDomainName.empty() &&
      values->serverComputerName == values->serverDomainName)
    return u"";
  if (serverDomain.empty()) return u"";
  if (values && palStrICmpW(serverDomain.c_str(), values->serverComputerName.c_str()) == 0) return u"";
  if (values && values->getDomain().find(u'.') != std::u16string::npos) return values->getDomain();
  return serverDomain;
}

NtlmKeyBlock* BndCtx::ntlmKeyBlock() { return ntlmValues ? &ntlmValues->keys : nullptr; }

Status KeyValues::ntlmSign(const uint8_t* data, uint32_t length, uint8_t out[16], uint32_t side) {
  NtlmKeyBlock* keys = ntlmKeyBlock();
  if (!keys) return kStatusSecUnusable;
  const bool client = side == 1;
  return ntlmMakeSignature(client ? keys->clientSigningKey : keys->serverSigningKey,
                           client ? keys->clientSealing : keys->serverSealing,
                           client ? keys->clientSequence : keys->serverSequence, data, length, out);
}

Status KeyValues::ntlmVerify(const uint8_t* data, uint32_t length, const uint8_t received[16], uint32_t bindingId) {
  uint8_t expected[16] = {};
  if (ntlmSign(data, length, expected, 0) != kStatusSuccess) {
    OPENSSL_cleanse(expected, sizeof expected);
    return kStatusFail;
  }
  const bool versionSame = CRYPTO_memcmp(expected, received, 4) == 0;
  const bool checksumSame = CRYPTO_memcmp(expected + 4, received + 4, 8) == 0;
  const bool sequenceSame = CRYPTO_memcmp(expected + 12, received + 12, 4) == 0;
  OPENSSL_cleanse(expected, sizeof expected);
  if (versionSame && checksumSame && sequenceSame) {
    ++ntlmKeyBlock()->serverSequence;
    return kStatusSuccess;
  }
  if (versionSame && sequenceSame) {
    // Keys that differ only in the checksum: the server holds another password.
    krv::evt::report(krv::auth::EV_SSI_PASSWRD_CHANGE_FAILED_NTLM_SIG_VERIFY, kEvtLevelInfo, bindingId);
  } else {
    auto okText = [](bool ok) { return ok ? "OK" : "Failed"; };
    krv::evt::report(krv::auth::EV_SSI_NTLM_VERIFY_FAIL, kEvtLevelDebug, okText(versionSame), okText(checksumSame),
                     okText(sequenceSame), bindingId);
  }
  recordNtlmSignatureRefusal();
  return kStatusFail;
}

void ntlmSetTestHooks(const NtlmTestHooks& hooks) { ntlm_machine::hooks() = hooks; }

BaseBindTreeCtx* authMakeNtlmV2TreeCtx(BndCtx* context) {
  return new (std::nothrow) ntlm_machine::NTLMv2TreeCtx(context);
}
