// InitLeap answers the server's challenge; WaitOnLeapAcceptSuccessCode
// sends the client's challenge on the server's EAP success;
// WaitOnLeapAcceptResponseCode checks the server's response and seeds the
// signing keys; WaitOnVerifySignature hands over to the exchange that ends
// the method in KeyOrContinuityExchange.
#include "auth/engine/leap_machine.h"

#include <openssl/crypto.h>

#include <new>
#include <vector>

#include "auth/supplicant/common_blob.h"
#include "auth/engine/auth_msg_codec.h"
#include "auth/engine/binding_common.h"
#include "auth/engine/bnd_ctx.h"
#include "auth/engine/leap_core.h"
#include "auth/engine/method_builders.h"
#include "auth/engine/user_method_common.h"
#include "crypto/session_labels.h"

namespace leap_machine {

using namespace binding_common;
using user_method_common::le16;
using user_method_common::le32;

class LeapFSM : public BindFSM {
 public:
  virtual void onLeapChallenge(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onLeapAccept(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onEntityRejected(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onContinuitySig(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onContinuityExchanged(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
};

class InitState final : public LeapFSM {
 public:
  const char* name() const override { return "InitLeap"; }
  void onInitAction(BndCtx& c, AuthEventRecord&) override { c.configuredUserAuthType = 8; }
  void onLeapChallenge(BndCtx& c, AuthEventRecord& r) override;
};
class WaitSuccessState final : public LeapFSM {
 public:
  const char* name() const override { return "WaitOnLeapAcceptSuccessCode"; }
  void onLeapAccept(BndCtx& c, AuthEventRecord& r) override;
  void onEntityRejected(BndCtx& c, AuthEventRecord& r) override { user_method_common::rejectUser(c, r); }
};
class WaitResponseState final : public LeapFSM {
 public:
  const char* name() const override { return "WaitOnLeapAcceptResponseCode"; }
  void onLeapAccept(BndCtx& c, AuthEventRecord& r) override;
  void onEntityRejected(BndCtx& c, AuthEventRecord& r) override { user_method_common::rejectUser(c, r); }
};
class WaitSignatureState final : public LeapFSM {
 public:
  const char* name() const override { return "WaitOnVerifySignature"; }
  void onVerifySignature(BndCtx& c, AuthEventRecord& r) override;
  void onContinuitySig(BndCtx& c, AuthEventRecord& r) override { onVerifySignature(c, r); }
};
class ExchangeState final : public LeapFSM {
 public:
  const char* name() const override { return "KeyOrContinuityExchange"; }
  void onKeysExchanged(BndCtx& c, AuthEventRecord&) override { user_method_common::userAuthenticated(c, "LEAP"); }
  void onContinuityExchanged(BndCtx& c, AuthEventRecord&) override {
    user_method_common::userAuthenticated(c, "LEAP");
  }
};

template <class S>
LeapFSM* leapState() {
  static S s;
  return &s;
}

// The message of the event parsed into `table` (the copy keeps the
// attributes alive): 0, 1 no payload, 2 unparsable.
int parseMessage(BndCtx& c, const AuthEventRecord& r, std::vector<uint8_t>& copy, AuthMsgAttrTable& table) {
  if (r.payloadLength == 0) return 1;
  copy.assign(r.payload(), r.payload() + r.payloadLength);
  if (authMsgParse(c.bindingIdValue, copy.data(), static_cast<uint32_t>(copy.size()), table, false) != kStatusSuccess)
    return 2;
  return 0;
}

// The blob's own total length + 8 within the attribute.
bool blobInside(const uint8_t* a) { return authAttrLength(a) >= 12 && le32(a + 8) + 8ull <= authAttrLength(a); }

void InitState::onLeapChallenge(BndCtx& c, AuthEventRecord& r) {
  std::vector<uint8_t> copy;
  AuthMsgAttrTable table;
  switch (parseMessage(c, r, copy, table)) {
    case 1: return c.exitFailed(15, kLeapOriginChallengeNoPayload);
    case 2: return c.exitFailed(15, kLeapOriginChallengeUnparsable);
  }
  const uint8_t* a = authMsgFindAttribute(table, 0x403, 18);
  if (!a || !leapAttributeUsable(a, authAttrLength(a))) return c.exitFailed(45, kLeapOriginChallengeBad);
  authLeapSendResponse(c, a);  // a challenge it cannot answer sends nothing
  OPENSSL_cleanse(copy.data(), copy.size());
  bindingEnter(this, c, leapState<WaitSuccessState>());
}

void WaitSuccessState::onLeapAccept(BndCtx& c, AuthEventRecord& r) {
  std::vector<uint8_t> copy;
  AuthMsgAttrTable table;
  switch (parseMessage(c, r, copy, table)) {
    case 1: return c.exitFailed(15, kLeapOriginSuccessNoPayload);
    case 2: return c.exitFailed(15, kLeapOriginSuccessUnparsable);
  }
  const uint8_t* a = authMsgFindAttribute(table, 0x414, 18);
  if (!a || !leapAttributeUsable(a, authAttrLength(a))) return c.exitFailed(45, kLeapOriginSuccessBad);
  // The EAP code of the first segment; anything but a success (an EAP
  // failure included) leaves the machine waiting.
  const uint8_t* segment = blobFirstSegment(a + 8, authAttrLength(a) - 8u);
  if (!segment || le16(segment) != kBlobSegEap || le16(segment + 2) < 14 || segment[10] != 3) return;
  authLeapSendChallenge(c, a);
  bindingEnter(this, c, leapState<WaitResponseState>());
}

void WaitResponseState::onLeapAccept(BndCtx& c, AuthEventRecord& r) {
  std::vector<uint8_t> copy;
  AuthMsgAttrTable table;
  switch (parseMessage(c, r, copy, table)) {
    case 1: return c.exitFailed(15, kLeapOriginResponseNoPayload);
    case 2: return c.exitFailed(15, kLeapOriginResponseUnparsable);
  }
  const uint8_t* a = authMsgFindAttribute(table, 0x414, 18);
  if (!a || !blobInside(a)) return c.exitFailed(45, kLeapOriginResponseAttr);
  if (!c.serverSmrAtLeast5_16()) {
    if (!leapLegacyFinalFormOk(a, authAttrLength(a))) return c.exitFailed(45, kLeapOriginResponseLegacyForm);
  } else if (!CCommonBlob::check(a + 8, authAttrLength(a) - 8u)) {
    return c.exitFailed(45, kLeapOriginResponseBlob);
  }
  if (!authLeapCheckServerResponse(c, a)) return c.exitFailed(45, kLeapOriginResponseWrong);
  UserMethodValues& v = c.userMethodValues();
  if (c.serverSmrAtLeast5_16()) {
    c.compoundSigner.compound(krv::session_labels::kLeapUserAuthSigningLabel, v.leapSessionKey.bytes, 16, 0);
  } else {
    c.legacySigner.resetFromSeed(v.leapSessionKey.bytes, 16);
  }
  // The key and the password-hash hash it came from are not needed again.
  OPENSSL_cleanse(v.leapSessionKey.bytes, 16);
  OPENSSL_cleanse(v.leapHashHash.bytes, 16);
  bindingEnter(this, c, leapState<WaitSignatureState>());
}

void WaitSignatureState::onVerifySignature(BndCtx& c, AuthEventRecord& r) {
  user_method_common::startExchange(this, c, r, leapState<ExchangeState>(), false);
}

class LeapTreeCtx final : public BaseBindTreeCtx {
 public:
  explicit LeapTreeCtx(BndCtx* c) : BaseBindTreeCtx(c, c->current) {
    currentState = leapState<InitState>();
    TreeFSM::traceEnter(currentState, c);
  }
  void dispatch(AuthEventRecord* r, BndCtx* c) override {
    c->traceEvent(r->code);
    auto* st = static_cast<LeapFSM*>(currentState);
    using E = AuthEventCode;
    switch (static_cast<E>(r->code)) {
      case E::INIT_ACTION: return st->onInitAction(*c, *r);
      case E::ENTITY_REJECTED: return st->onEntityRejected(*c, *r);
      case E::VERIFY_SIGNATURE: return st->onVerifySignature(*c, *r);
      case E::CONTINUITY_SIG: return st->onContinuitySig(*c, *r);
      case E::KEYS_EXCHANGED: return st->onKeysExchanged(*c, *r);
      case E::CONTINUITY_EXCHANGED: return st->onContinuityExchanged(*c, *r);
      case E::LEAP_CHALLENGE: return st->onLeapChallenge(*c, *r);
      case E::LEAP_ACCEPT: return st->onLeapAccept(*c, *r);
      default:
        if (!bindFsmDispatchCommon(st, c, r)) c->traceUnhandledEvent(r->code);
    }
  }
};

}  // namespace leap_machine

bool leapAttributeUsable(const uint8_t* a, uint32_t length) {
  using leap_machine::le32;
  if (!a || length < 18 || le32(a + 8) + 8ull > length) return false;
  return CCommonBlob::check(a + 8, length - 8u);
}

bool leapLegacyFinalFormOk(const uint8_t* a, uint32_t length) {
  using leap_machine::le16;
  using leap_machine::le32;
  const uint32_t total = le32(a + 8);
  if (length < 34 || total < 54 || total + 8ull > length) return false;
  if (le16(a + 16) != 0 || le16(a + 14) != 12 || le16(a + 20) != 2 || le16(a + 22) < 42 || le16(a + 24) != 1)
    return false;
  const uint32_t eapLength = static_cast<uint32_t>(a[32] << 8 | a[33]);
  return le16(a + 28) >= 32 && eapLength >= 32 && le16(a + 28) >= eapLength;
}

BaseBindTreeCtx* authMakeLeapTreeCtx(BndCtx* context) { return new (std::nothrow) leap_machine::LeapTreeCtx(context); }
