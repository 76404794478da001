// The password (GetWindowsCreds) and user-name (GetUsernameCred) credential
// machines: credentials the entity still holds are reused, else a prompt
// record goes to the host application and its answer is stored on the user
// entity. Answers arrive only through the prompt bridge's checks; the
// plaintext copies are wiped once stored.
#include <cstring>
#include <new>
#include <string>

#include "auth/auth_entity_services.h"
#include "auth/engine/binding_common.h"
#include "auth/engine/binding_events.h"
#include "auth/engine/binding_machine.h"
#include "auth/engine/bnd_ctx.h"
#include "auth/engine/prompt_bridge.h"
#include "auth/engine/user_method_common.h"
#include "openssl/crypto.h"
#include "config/config_store.h"
#include "config/named_settings.h"
#include "base/text/bounded_string.h"

namespace credential_dialogs {

using namespace binding_common;
using user_method_common::isDialogEvent;
using user_method_common::releaseUserPrompt;
using user_method_common::withdrawUserPrompt;

constexpr uint32_t kDialogKind = 16;
constexpr size_t kField = 512;  // 256 UTF-16 units

// The answered dialog's hold released (a dialog event) or the open dialog
// withdrawn (a user event).
void releasePrompt(BndCtx& c, const AuthEventRecord& r) {
  if (isDialogEvent(r.code))
    releaseUserPrompt(c);
  else
    withdrawUserPrompt(c);
}

// The shared handlers of the answer-waiting states.
class DialogFSM : public BindFSM {
 public:
  void onInitAction(BndCtx& c, AuthEventRecord& r) override { c.traceUnhandledEvent(r.code); }
  virtual void onAnswer(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onNoDefaultCreds(BndCtx& c, AuthEventRecord& r) { c.traceUnhandledEvent(r.code); }
  virtual void onRelease(BndCtx& c, AuthEventRecord& r) {
    c.markSsiReleased(c.bindingIdValue);
    onError(c, r);
  }
};

class WaitingFSM : public DialogFSM {
 public:
  void onUserCancel(BndCtx& c, AuthEventRecord& r) override {
    releasePrompt(c, r);
    authEntityTable().authEntityClearSession(c.userEntity);
    authEntityTable().authEntityResetCredentials(c.userEntity);
    c.exitForwarding(&r);
  }
  void onUserBypass(BndCtx& c, AuthEventRecord& r) override {
    authEntityTable().authEntityClearSession(collecting(c));
    releasePrompt(c, r);
    c.exitForwarding(&r);
  }
  void onUserDisconnect(BndCtx& c, AuthEventRecord& r) override {
    authEntityTable().authEntityClearSession(collecting(c));
    releasePrompt(c, r);
    authEntityTable().authEntityResetCredentials(collecting(c));
    c.exitForwarding(&r);
  }
  void onError(BndCtx& c, AuthEventRecord& r) override {
    authEntityTable().authEntityClearSession(collecting(c));
    withdrawUserPrompt(c);
    BindFSM::onError(c, r);
  }

 protected:
  // The entity whose credentials the dialog collects.
  virtual uint32_t collecting(const BndCtx& c) const { return c.userEntity; }
};

// Sends the record: 138 when it was not built or not delivered.
bool sendPrompt(BndCtx& c, std::vector<uint8_t>& record, const char* unit) {
  if (record.empty()) {
    c.exitFailed(138, 0);
    return false;
  }
  const Status s = authRequestPrompt(reinterpret_cast<const AuthPromptRecord*>(record.data()), c.userEntity, &c);
  OPENSSL_cleanse(record.data(), record.size());
  if (s != kStatusSuccess) {
    krv::evt::report(krv::auth::EV_SSI_ERR_POST_PROMPT_REQUEST, kEvtLevelError, unit);
    c.exitFailed(138, 0);
    return false;
  }
  return true;
}

void putHead(std::vector<uint8_t>& r, uint32_t type, const BndCtx& c) {
  const AuthPromptRecord head{type, kDialogKind, c.bindingIdValue, c.userEntity, 0, 0,
                              static_cast<uint32_t>(r.size() - sizeof(AuthPromptRecord))};
  std::memcpy(r.data(), &head, sizeof head);
}

void putText(std::vector<uint8_t>& r, size_t at, const char16_t* text) {
  const size_t units = std::min<size_t>(std::char_traits<char16_t>::length(text), 255);
  std::memcpy(r.data() + at, text, units * 2);
}

// The failure status and code the prompt shows (none after an SSI release),
// then the binding's last error is cleared.
void putFailure(std::vector<uint8_t>& r, BndCtx& c) {
  if (!c.ssiReleased) {
    std::memcpy(r.data() + 32, &c.lastError.status, 4);
    std::memcpy(r.data() + 36, &c.lastError.value1, 4);
  }
  c.setCredentialSelection(nullptr);
}

bool sameName(const char16_t* a, const char16_t* b) { return palStrICmpW(a, b) == 0; }

// --- GetWindowsCreds ---------------------------------------------------------------------

std::vector<uint8_t> passwordPrompt(BndCtx& c, uint32_t type) {
  std::vector<uint8_t> r(kPasswordPromptSize, 0);
  putHead(r, type, c);
  putFailure(r, c);
  if (type == 12) {
    char16_t user[257] = {};
    char16_t domain[257] = {};
    if (authEntityTable().authEntityGetCredentials(c.userEntity, user, 257, domain, 257, nullptr, 0) == kStatusSuccess) {
      uint32_t code;
      std::memcpy(&code, r.data() + 36, 4);
      const std::u16string name(user);
      const size_t at = name.find(u'@');
      if (code == 0x80130002u && authEntityTable().authEntityIsFlag48Set(c.userEntity) && domain[0] == 0 &&
          at != std::u16string::npos && name.find(u'.', at) == std::u16string::npos) {
        const uint32_t rewritten = 0x8007002Fu;
        std::memcpy(r.data() + 36, &rewritten, 4);
        putText(r, 40, name.substr(0, at).c_str());
        putText(r, 552, name.substr(at + 1).c_str());
      } else {
        putText(r, 40, user);
        putText(r, 552, domain);
      }
    }
    OPENSSL_cleanse(user, sizeof user);
    OPENSSL_cleanse(domain, sizeof domain);
    c.clearCollectCredentials();
  }
  r[2600] = c.isKeyExchangeComplete() ? 0 : 1;
  return r;
}

// Type 12 (a dialog) or 16 (the profile's credentials, silently); 0 when
// the machine must fail with 146.
uint32_t passwordPromptType(BndCtx& c) {
  const bool keys = c.isKeyExchangeComplete();
  const bool failed = c.lastError.value1 != 0;
  if (krv::isDialogQuellEnabled()) return (c.getSavePasswordMode() != 0 || keys || failed) ? 12 : 16;
  return (keys || failed) ? 0 : 16;
}

class WindowsInitState final : public DialogFSM {
 public:
  const char* name() const override { return "InitGetWindowsCreds"; }
  void onInitAction(BndCtx& c, AuthEventRecord& r) override;
};

class WindowsWaitState final : public WaitingFSM {
 public:
  const char* name() const override { return "GettingTessaruDialogCreds"; }
  void onAnswer(BndCtx& c, AuthEventRecord& r) override;
  void onNoDefaultCreds(BndCtx& c, AuthEventRecord& r) override;
};

WindowsWaitState* windowsWait() {
  static WindowsWaitState s;
  return &s;
}

void sendPassword(BindFSM* from, BndCtx& c, uint32_t type) {
  std::vector<uint8_t> record = passwordPrompt(c, type);
  if (sendPrompt(c, record, "auth/getWindowsCredsFSM")) bindingEnter(from, c, windowsWait());
}

void WindowsInitState::onInitAction(BndCtx& c, AuthEventRecord&) {
  AuthEntityTableServices& t = authEntityTable();
  const uint32_t user = c.userEntity;
  if (t.authEntityIsHeld(user)) {
    t.authEntityRaiseState(user, 4);
    c.clearCollectCredentials();
    return c.exitWithEvent(evCode(AuthEventCode::USER_CREDS_READY));
  }
  if (c.mayReuseCredentials()) {
    if (t.authEntityGetStage(user) != 1 && t.authEntityIsAuthenticated(user)) t.authEntityClearAuthenticated(user);
    t.authEntityRaiseState(user, 4);
    const uint32_t type = passwordPromptType(c);
    if (!type) return c.exitFailed(146, 0);
    return sendPassword(this, c, type);
  }
  t.authEntityRaiseState(user, 4);
  if (!krv::isDialogQuellEnabled()) return c.exitFailed(146, 0);
  sendPassword(this, c, 12);
}

void WindowsWaitState::onAnswer(BndCtx& c, AuthEventRecord& r) {
  releaseUserPrompt(c);
  if (r.payloadLength < kPasswordPromptSize) return c.exitFailed(15, 710);
  uint8_t* answer = r.payload();
  uint32_t type;
  std::memcpy(&type, answer, 4);
  if (type != 12 && type != 16) return c.exitFailed(15, 710);
  char16_t user[257] = {};
  char16_t domain[257] = {};
  char16_t secret[257] = {};
  std::memcpy(user, answer + 40, kField);
  std::memcpy(domain, answer + 552, kField);
  std::memcpy(secret, answer + 1064, kField);
  AuthEntityTableServices& t = authEntityTable();
  bool other = false;
  if (c.isKeyExchangeComplete()) {
    char16_t heldUser[257] = {};
    char16_t heldDomain[257] = {};
    if (t.authEntityGetCredentials(c.userEntity, heldUser, 257, heldDomain, 257, nullptr, 0) == kStatusSuccess)
      other = !sameName(heldUser, user) || !sameName(heldDomain, domain);
    OPENSSL_cleanse(heldUser, sizeof heldUser);
    OPENSSL_cleanse(heldDomain, sizeof heldDomain);
  }
  if (!other) {
    t.authEntityStartHold(c.userEntity, c.bindingIdValue, 0);
    krv::configSetDword(0, "SavePassword", nullptr, krv::ConfigScope::ProfileCurrentSubkey);
    t.authEntityStoreCredentials(c.userEntity, user, domain, secret);
  }
  OPENSSL_cleanse(user, sizeof user);
  OPENSSL_cleanse(domain, sizeof domain);
  OPENSSL_cleanse(secret, sizeof secret);
  OPENSSL_cleanse(answer + 40, 3 * kField);
  if (other) return c.exitFailed(15, 730);
  c.exitWithEvent(evCode(AuthEventCode::USER_CREDS_READY));
}

void WindowsWaitState::onNoDefaultCreds(BndCtx& c, AuthEventRecord&) {
  releaseUserPrompt(c);
  authEntityTable().authEntityRaiseState(c.userEntity, 4);
  if (!krv::isDialogQuellEnabled()) return c.exitFailed(146, 0);
  std::vector<uint8_t> record = passwordPrompt(c, 12);
  sendPrompt(c, record, "auth/getWindowsCredsFSM");
}

// --- GetUsernameCred ---------------------------------------------------------------------

std::vector<uint8_t> usernamePrompt(BndCtx& c) {
  std::vector<uint8_t> r(kUsernamePromptSize, 0);
  putHead(r, 30, c);
  AuthEntityTableServices& t = authEntityTable();
  if (!c.ssiReleased) {
    std::memcpy(r.data() + 32, &c.lastError.status, 4);
    std::memcpy(r.data() + 36, &c.lastError.value1, 4);
  } else if (t.authEntityGetLastReason(c.userEntity) == 12) {
    const uint32_t status = 0x70030;
    std::memcpy(r.data() + 32, &status, 4);
    t.authEntitySetLastReason(c.userEntity, 0);
  }
  c.setCredentialSelection(nullptr);
  char16_t user[257] = {};
  char16_t domain[257] = {};
  if (t.authEntityGetCredentials(c.userEntity, user, 257, domain, 257, nullptr, 0) == kStatusSuccess) {
    if (domain[0]) {
      std::u16string joined = std::u16string(domain) + u"\\" + user;
      if (joined.size() > 256) joined.resize(256);
      putText(r, 40, joined.c_str());
      t.authEntityStoreCredentials(c.userEntity, joined.c_str(), u"", nullptr);
      OPENSSL_cleanse(joined.data(), joined.size() * 2);
    } else {
      putText(r, 40, user);
    }
  }
  r[552] = c.isKeyExchangeComplete() ? 0 : 1;
  OPENSSL_cleanse(user, sizeof user);
  OPENSSL_cleanse(domain, sizeof domain);
  c.clearCollectCredentials();
  return r;
}

class UsernameInitState final : public DialogFSM {
 public:
  const char* name() const override { return "InitGetUsernameCred"; }
  void onInitAction(BndCtx& c, AuthEventRecord& r) override;
};

class UsernameWaitState final : public WaitingFSM {
 public:
  const char* name() const override { return "GettingUsernameDialogCreds"; }
  void onAnswer(BndCtx& c, AuthEventRecord& r) override;
};

void UsernameInitState::onInitAction(BndCtx& c, AuthEventRecord&) {
  AuthEntityTableServices& t = authEntityTable();
  const uint32_t user = c.userEntity;
  t.authEntitySetSecret(user, nullptr);
  const bool reuse = !c.isKeyExchangeComplete() && t.authEntityIsHeld(user) &&
                     (!c.ssiReleased || t.authEntityGetLastReason(user) != 12);
  t.authEntityRaiseState(user, 4);
  if (reuse) {
    c.clearCollectCredentials();
    return c.exitWithEvent(evCode(AuthEventCode::USER_CREDS_READY));
  }
  if (!krv::isDialogQuellEnabled()) return c.exitFailed(146, 0);
  std::vector<uint8_t> record = usernamePrompt(c);
  static UsernameWaitState wait;
  if (sendPrompt(c, record, "auth/getUsernameCredFSM")) bindingEnter(this, c, &wait);
}

void UsernameWaitState::onAnswer(BndCtx& c, AuthEventRecord& r) {
  releaseUserPrompt(c);
  if (r.payloadLength < kUsernamePromptSize) return c.exitFailed(15, 386);
  uint8_t* answer = r.payload();
  uint32_t type;
  std::memcpy(&type, answer, 4);
  if (type != 30) return c.exitFailed(15, 386);
  char16_t user[257] = {};
  std::memcpy(user, answer + 40, kField);
  AuthEntityTableServices& t = authEntityTable();
  bool other = false;
  if (c.isKeyExchangeComplete()) {
    char16_t held[257] = {};
    if (t.authEntityGetCredentials(c.userEntity, held, 257, nullptr, 0, nullptr, 0) == kStatusSuccess)
      other = !sameName(held, user);
    OPENSSL_cleanse(held, sizeof held);
  }
  if (!other) {
    t.authEntityStartHold(c.userEntity, c.bindingIdValue, 0);
    t.authEntityStoreCredentials(c.userEntity, user, u"", nullptr);
  }
  OPENSSL_cleanse(user, sizeof user);
  if (other) return c.exitFailed(15, 400);
  c.exitWithEvent(evCode(AuthEventCode::USER_CREDS_READY));
}

// --- GetCertCreds -------------------------------------------------------------------------

std::vector<uint8_t> certificatePrompt(BndCtx& c, uint32_t type) {
  AuthEntityTableServices& t = authEntityTable();
  std::vector<uint8_t> r(kCertificatePromptSize, 0);
  putHead(r, type, c);
  // The record names the credential entity.
  std::memcpy(r.data() + 12, &c.credentialEntity, 4);
  putFailure(r, c);
  r[1064] = t.authEntityIsSmartCardMode(c.credentialEntity) ? 1 : 0;
  r[1066] = c.isKeyExchangeComplete() ? 0 : 1;
  char16_t user[257] = {};
  if (t.authEntityGetCredentials(c.userEntity, user, 257, nullptr, 0, nullptr, 0) == kStatusSuccess)
    putText(r, 40, user);
  OPENSSL_cleanse(user, sizeof user);
  if (type == 25) c.clearCollectCredentials();
  return r;
}

class CertInitState final : public DialogFSM {
 public:
  const char* name() const override { return "InitGetCertCreds"; }
  void onInitAction(BndCtx& c, AuthEventRecord& r) override;
};

class CertWaitState final : public WaitingFSM {
 public:
  const char* name() const override { return "GettingTessaruDialogCreds"; }
  void onAnswer(BndCtx& c, AuthEventRecord& r) override;
  void onNoDefaultCreds(BndCtx& c, AuthEventRecord& r) override;
  void onNoCertificate(BndCtx& c, AuthEventRecord& r) {
    releaseUserPrompt(c);
    authEntityTable().authEntityClearSession(c.userEntity);
    authEntityTable().authEntityResetCredentials(c.userEntity);
    c.exitForwarding(&r);
  }
};

CertInitState* certInit() {
  static CertInitState s;
  return &s;
}
CertWaitState* certWait() {
  static CertWaitState s;
  return &s;
}

void CertInitState::onInitAction(BndCtx& c, AuthEventRecord&) {
  AuthEntityTableServices& t = authEntityTable();
  const uint32_t user = c.userEntity;
  uint32_t mode = 0;
  const bool smartCard =
      krv::configGetDword(&mode, "SmartCardMode", nullptr, krv::ConfigScope::ProfileSettings) == kStatusSuccess &&
      mode == 1;
  if (smartCard != t.authEntityIsSmartCardMode(user)) {
    t.authEntityResetCredentials(user);
    t.authEntitySetSmartCardMode(user, smartCard);
  }
  if (t.authEntityGetStage(user) == 2) t.authEntityRaiseState(user, 4);
  if (t.authEntityIsHeld(user)) {
    t.authEntityRaiseState(user, 4);
    c.clearCollectCredentials();
    return c.exitWithEvent(evCode(AuthEventCode::USER_CREDS_READY));
  }
  t.authEntityRaiseState(user, 4);
  const bool keys = c.isKeyExchangeComplete();
  const bool failed = c.lastError.value1 != 0;
  uint32_t type = (t.authEntityWereCredentialsReset(c.credentialEntity) || c.getSavePasswordMode() != 0 || keys ||
                   failed)
                      ? 25
                      : 22;
  if (!krv::isDialogQuellEnabled()) {
    if (keys || failed) return c.exitFailed(146, 0);
    type = 22;
  }
  std::vector<uint8_t> record = certificatePrompt(c, type);
  if (sendPrompt(c, record, "auth/getCertCredsFSM")) bindingEnter(this, c, certWait());
}

void CertWaitState::onAnswer(BndCtx& c, AuthEventRecord& r) {
  releaseUserPrompt(c);
  if (r.payloadLength < kCertificatePromptSize) return c.exitFailed(15, 495);
  uint8_t* answer = r.payload();
  uint32_t type;
  std::memcpy(&type, answer, 4);
  if (type != 22 && type != 25) return c.exitFailed(15, 495);
  AuthEntityTableServices& t = authEntityTable();
  char16_t user[257] = {};
  char16_t certificate[257] = {};
  std::memcpy(user, answer + 40, kField);
  std::memcpy(certificate, answer + 552, kField);
  if (!user[0] || !certificate[0]) {
    OPENSSL_cleanse(user, sizeof user);
    OPENSSL_cleanse(certificate, sizeof certificate);
    t.authEntityRaiseState(c.userEntity, 4);
    c.clearCollectCredentials();
    const AuthStatusRecord failure{0x80070001u, 0, 1326, 0, 0, 0, c.userEntity};
    c.setCredentialSelection(&failure);
    bindingEnter(this, c, certInit());
    return postFront(c, AuthEventCode::INIT_ACTION);
  }
  bool other = false;
  if (c.isKeyExchangeComplete()) {
    char16_t held[257] = {};
    char16_t domain[257] = {};
    if (t.authEntityGetCredentials(c.userEntity, held, 257, domain, 257, nullptr, 0) == kStatusSuccess)
      other = !sameName(held, user) || domain[0] != 0;
    OPENSSL_cleanse(held, sizeof held);
    OPENSSL_cleanse(domain, sizeof domain);
  }
  if (!other) {
    uint64_t deadline = 0;
    std::memcpy(&deadline, answer + 1068, 8);
    t.authEntityStartHold(c.userEntity, c.bindingIdValue, deadline);
    t.authEntityStoreCredentials(c.userEntity, user, u"", certificate);
  }
  OPENSSL_cleanse(user, sizeof user);
  OPENSSL_cleanse(certificate, sizeof certificate);
  OPENSSL_cleanse(answer + 40, 2 * kField);
  if (other) return c.exitFailed(15, 528);
  c.exitWithEvent(evCode(AuthEventCode::USER_CREDS_READY));
}

void CertWaitState::onNoDefaultCreds(BndCtx& c, AuthEventRecord&) {
  releaseUserPrompt(c);
  AuthEntityTableServices& t = authEntityTable();
  t.authEntityMarkCredentialsReset(c.credentialEntity);
  t.authEntityRaiseState(c.credentialEntity, 4);
  if (!krv::isDialogQuellEnabled()) return c.exitFailed(146, 0);
  std::vector<uint8_t> record = certificatePrompt(c, 25);
  sendPrompt(c, record, "auth/getCertCredsFSM");
}

// --- GetOTPCreds --------------------------------------------------------------------------

std::vector<uint8_t> passcodePrompt(BndCtx& c) {
  AuthEntityTableServices& t = authEntityTable();
  t.authEntityRaiseState(c.userEntity, 4);
  std::vector<uint8_t> r(kPasscodePromptSize, 0);
  putHead(r, 23, c);
  r[40] = krv::isTrayMenuEnabled() ? 1 : 0;
  r[41] = c.credentialTypeOverridden ? 1 : 0;
  char16_t name[257] = {};
  if (t.authEntityGetSecurIdAuthenticator(c.userEntity, name, 257) == kStatusSuccess) putText(r, 1066, name);
  if (!c.ssiReleased) {
    std::memcpy(r.data() + 32, &c.lastError.status, 4);
    std::memcpy(r.data() + 36, &c.lastError.value1, 4);
  } else if (t.authEntityGetLastReason(c.userEntity) == 12) {
    const uint32_t status = 0x7002A;
    std::memcpy(r.data() + 32, &status, 4);
    t.authEntitySetLastReason(c.userEntity, 0);
  }
  c.setCredentialSelection(nullptr);
  char16_t user[257] = {};
  if (t.authEntityGetCredentials(c.userEntity, user, 257, nullptr, 0, nullptr, 0) == kStatusSuccess)
    putText(r, 42, user);
  r[1578] = c.isKeyExchangeComplete() ? 0 : 1;
  OPENSSL_cleanse(user, sizeof user);
  c.clearCollectCredentials();
  return r;
}

class OtpInitState final : public DialogFSM {
 public:
  const char* name() const override { return "InitGetOTPCreds"; }
  void onInitAction(BndCtx& c, AuthEventRecord& r) override;
};

// No session marks are touched here, unlike the password dialogs.
class OtpWaitState final : public DialogFSM {
 public:
  const char* name() const override { return "GettingOTPDialogCreds"; }
  void onAnswer(BndCtx& c, AuthEventRecord& r) override;
  void onUserCancel(BndCtx& c, AuthEventRecord& r) override {
    releasePrompt(c, r);
    authEntityTable().authEntityResetCredentials(c.userEntity);
    c.exitForwarding(&r);
  }
  void onUserBypass(BndCtx& c, AuthEventRecord& r) override {
    releasePrompt(c, r);
    c.exitForwarding(&r);
  }
  void onUserDisconnect(BndCtx& c, AuthEventRecord& r) override { onUserCancel(c, r); }
  void onError(BndCtx& c, AuthEventRecord& r) override {
    withdrawUserPrompt(c);
    BindFSM::onError(c, r);
  }
};

void OtpInitState::onInitAction(BndCtx& c, AuthEventRecord&) {
  if (!krv::isDialogQuellEnabled()) return c.exitFailed(146, 0);
  std::vector<uint8_t> record = passcodePrompt(c);
  static OtpWaitState wait;
  if (sendPrompt(c, record, "auth/getOTPCredsFSM")) bindingEnter(this, c, &wait);
}

void OtpWaitState::onAnswer(BndCtx& c, AuthEventRecord& r) {
  releaseUserPrompt(c);
  c.credentialTypeOverridden = 0;
  if (r.payloadLength < kPasscodePromptSize) return c.exitFailed(15, 327);
  uint8_t* answer = r.payload();
  uint32_t type;
  std::memcpy(&type, answer, 4);
  if (type != 23) return c.exitFailed(15, 327);
  char16_t user[257] = {};
  char16_t passcode[257] = {};
  char16_t authenticator[257] = {};
  std::memcpy(user, answer + 42, kField);
  std::memcpy(passcode, answer + 554, kField);
  std::memcpy(authenticator, answer + 1066, kField);
  OPENSSL_cleanse(answer + 42, 3 * kField);
  AuthEntityTableServices& t = authEntityTable();
  bool other = false;
  if (c.isKeyExchangeComplete()) {
    char16_t held[257] = {};
    char16_t domain[257] = {};
    if (t.authEntityGetCredentials(c.userEntity, held, 257, domain, 257, nullptr, 0) == kStatusSuccess)
      other = !sameName(held, user) || domain[0] != 0;
    OPENSSL_cleanse(held, sizeof held);
    OPENSSL_cleanse(domain, sizeof domain);
  }
  if (!other) {
    t.authEntityStoreCredentials(c.userEntity, user, u"", passcode);
    char16_t qualified[257] = {};
    if (t.authEntityGetQualifiedName(c.credentialEntity, qualified, 257) == kStatusSuccess) c.qualifiedName = qualified;
    t.authEntitySetSecurIdAuthenticator(c.userEntity, authenticator);
  }
  OPENSSL_cleanse(user, sizeof user);
  OPENSSL_cleanse(passcode, sizeof passcode);
  OPENSSL_cleanse(authenticator, sizeof authenticator);
  if (other) return c.exitFailed(15, 344);
  c.exitWithEvent(evCode(AuthEventCode::USER_CREDS_READY));
}

// --- GetDeviceCreds --------------------------------------------------------------------------

std::vector<uint8_t> devicePrompt(BndCtx& c, uint32_t type) {
  std::vector<uint8_t> r(kCertificatePromptSize, 0);
  putHead(r, type, c);
  std::memcpy(r.data() + 12, &c.credentialEntity, 4);
  uint32_t status = c.lastError.status;
  uint32_t code = c.lastError.value1;
  if (code == 0x8007002Cu) status = code = 0;
  if (status != 0) {
    if (code == 1317) status = code = 0x8007002Bu;
    std::memcpy(r.data() + 32, &status, 4);
    std::memcpy(r.data() + 36, &code, 4);
    char16_t user[257] = {};
    if (authEntityTable().authEntityGetCredentials(kAuthDefaultEntity, user, 257, nullptr, 0, nullptr, 0) ==
        kStatusSuccess)
      putText(r, 40, user);
    OPENSSL_cleanse(user, sizeof user);
  }
  c.setCredentialSelection(nullptr);
  r[1064] = 0;
  r[1065] = 1;
  r[1066] = 1;
  return r;
}

void storeUnattendedBehaviour(BndCtx& c) {
  if (c.authenticationBehavior == 8)
    krv::configSetDword(64, "AuthenticationBehavior", nullptr, krv::ConfigScope::ProfileCurrentSubkey);
}

class DeviceInitState final : public DialogFSM {
 public:
  const char* name() const override { return "InitGetDeviceCreds"; }
  void onInitAction(BndCtx& c, AuthEventRecord& r) override;
};

class DeviceWaitState final : public WaitingFSM {
 public:
  const char* name() const override { return "GettingDeviceCreds"; }
  void onAnswer(BndCtx& c, AuthEventRecord& r) override;
  void onNoDefaultCreds(BndCtx& c, AuthEventRecord& r) override;
  void onNoCertificate(BndCtx& c, AuthEventRecord&) {
    releaseUserPrompt(c);
    AuthEntityTableServices& t = authEntityTable();
    t.authEntityClearSession(c.credentialEntity);
    t.authEntityResetCredentials(c.credentialEntity);
    if (c.authenticationMode == 2) {
      krv::configSetDword(1, "AuthenticationBehavior", nullptr, krv::ConfigScope::ProfileCurrentSubkey);
      return c.exitFailed(125, 0);
    }
    c.exitFailed(140, 0);
  }
  // A cancel ends the user's session like any dialog's; a bypass, a
  // disconnect and an error end the device's.
  void onError(BndCtx& c, AuthEventRecord& r) override {
    authEntityTable().authEntityClearSession(c.credentialEntity);
    if (isValidEntityId(c.userEntity)) withdrawUserPrompt(c);
    BindFSM::onError(c, r);
  }

 protected:
  uint32_t collecting(const BndCtx& c) const override { return c.credentialEntity; }
};

DeviceInitState* deviceInit() {
  static DeviceInitState s;
  return &s;
}
DeviceWaitState* deviceWait() {
  static DeviceWaitState s;
  return &s;
}

bool sendDevicePrompt(BndCtx& c, uint32_t type, uint32_t to) {
  std::vector<uint8_t> record = devicePrompt(c, type);
  const Status s = authRequestPrompt(reinterpret_cast<const AuthPromptRecord*>(record.data()), to, &c);
  OPENSSL_cleanse(record.data(), record.size());
  if (s != kStatusSuccess) {
    krv::evt::report(krv::auth::EV_SSI_ERR_POST_PROMPT_REQUEST, kEvtLevelError,
                     "auth/getDeviceCredsFSM");
    c.exitFailed(138, 0);
    return false;
  }
  return true;
}

void DeviceInitState::onInitAction(BndCtx& c, AuthEventRecord&) {
  AuthEntityTableServices& t = authEntityTable();
  if (t.authEntityIsHeld(kAuthDefaultEntity)) return c.exitWithEvent(evCode(AuthEventCode::DEVICE_CREDS_READY));
  const bool dialogs = krv::isDialogQuellEnabled();
  const bool dialog = t.authEntityWereCredentialsReset(c.credentialEntity) && (dialogs || c.lastError.value1 != 0);
  uint32_t to = 0xFFFFFFFFu;
  uint32_t type = 28;
  if (dialog) {
    if (!isValidEntityId(c.userEntity)) {
      storeUnattendedBehaviour(c);
      return c.exitFailed(121, 0);
    }
    if (!dialogs) return c.exitFailed(146, 0);
    type = 27;
    to = c.userEntity;
  } else if (isValidEntityId(c.userEntity)) {
    to = c.userEntity;
  } else if (isValidEntityId(c.credentialEntity)) {
    to = c.credentialEntity;
  } else {
    storeUnattendedBehaviour(c);
    return c.exitFailed(121, 0);
  }
  if (sendDevicePrompt(c, type, to)) bindingEnter(this, c, deviceWait());
}

void DeviceWaitState::onAnswer(BndCtx& c, AuthEventRecord& r) {
  releaseUserPrompt(c);
  if (r.payloadLength < kCertificatePromptSize) return c.exitFailed(15, 501);
  uint8_t* answer = r.payload();
  uint32_t type;
  std::memcpy(&type, answer, 4);
  if (type != 27 && type != 28) return c.exitFailed(15, 501);
  AuthEntityTableServices& t = authEntityTable();
  char16_t user[257] = {};
  char16_t certificate[257] = {};
  std::memcpy(user, answer + 40, kField);
  std::memcpy(certificate, answer + 552, kField);
  OPENSSL_cleanse(answer + 40, 2 * kField);
  if (!user[0] || !certificate[0]) {
    OPENSSL_cleanse(user, sizeof user);
    OPENSSL_cleanse(certificate, sizeof certificate);
    t.authEntityRaiseState(c.credentialEntity, 4);
    const AuthStatusRecord failure{0x80070001u, 0, 1326, 0, 0, 0, c.credentialEntity};
    c.setCredentialSelection(&failure);
    bindingEnter(this, c, deviceInit());
    return postFront(c, AuthEventCode::INIT_ACTION);
  }
  uint64_t deadline = 0;
  std::memcpy(&deadline, answer + 1068, 8);
  t.authEntityStartHold(c.credentialEntity, c.bindingIdValue, deadline);
  t.authEntityStoreCredentials(c.credentialEntity, user, u"", certificate);
  OPENSSL_cleanse(user, sizeof user);
  OPENSSL_cleanse(certificate, sizeof certificate);
  c.exitWithEvent(evCode(AuthEventCode::DEVICE_CREDS_READY));
}

void DeviceWaitState::onNoDefaultCreds(BndCtx& c, AuthEventRecord&) {
  releaseUserPrompt(c);
  AuthEntityTableServices& t = authEntityTable();
  t.authEntityMarkCredentialsReset(c.credentialEntity);
  t.authEntityRaiseState(c.credentialEntity, 4);
  if (t.authEntityRegularCount() >= 1) {
    t.authEntityResetCredentials(c.credentialEntity);
    const AuthStatusRecord failure{0x80070001u, 0, 0x8007002Cu, 0, 0, 0, c.credentialEntity};
    c.setCredentialSelection(&failure);
    bindingEnter(this, c, deviceInit());
    return postFront(c, AuthEventCode::INIT_ACTION);
  }
  storeUnattendedBehaviour(c);
  c.exitFailed(121, 0);
}

// Traces an event no state handled. With `eapQuiet` (every dialog but the
// OTP one), the EAP exchange's own events are passed over silently while the
// binding authenticates by EAP.
void traceUnhandled(BndCtx& c, const AuthEventRecord& r, bool eapQuiet) {
  using E = AuthEventCode;
  const bool quiet = eapQuiet && c.configuredUserAuthType == 64 &&
                     (r.code == evCode(E::PEERS_SMR_VER) || r.code == evCode(E::ENTITY_REJECTED) ||
                      r.code == evCode(E::EAP_PACKET));
  if (!quiet) c.traceUnhandledEvent(r.code);
}

class DeviceTreeCtx final : public BaseBindTreeCtx {
 public:
  explicit DeviceTreeCtx(BndCtx* c) : BaseBindTreeCtx(c, c->current) {
    currentState = deviceInit();
    TreeFSM::traceEnter(currentState, c);
  }
  void dispatch(AuthEventRecord* r, BndCtx* c) override {
    c->traceEvent(r->code);
    auto* st = static_cast<DialogFSM*>(currentState);
    using E = AuthEventCode;
    switch (static_cast<E>(r->code)) {
      case E::CHILD_DISCONNECTED:
        // A failure recorded below ends this machine too.
        return c->exitFailure();
      case E::INIT_ACTION: return st->onInitAction(*c, *r);
      case E::SSI_RELEASE: return st->onRelease(*c, *r);
      case E::VERIFY_SIGNATURE: return st->onVerifySignature(*c, *r);
      case E::KEYS_EXCHANGED: return st->onKeysExchanged(*c, *r);
      case E::TESSARU_DIALOG_CREDS: return st->onAnswer(*c, *r);
      case E::NO_DEFAULT_CREDS: return st->onNoDefaultCreds(*c, *r);
      case E::AUTH_MODE: return c->exitForwarding(r);
      case E::USER_DOESNT_HAVE_CERT:
        if (st == deviceWait()) return deviceWait()->onNoCertificate(*c, *r);
        c->traceUnhandledEvent(r->code);
        return;
      case E::IN_RANGE_TEST:
      case E::BLOCK_IO: c->traceUnhandledEvent(r->code); return;
      default: break;
    }
    // The error and the user's cancel, bypass and disconnect among them.
    if (!bindFsmDispatchCommon(st, c, r)) traceUnhandled(*c, *r, true);
  }
};

// --- the contexts ---------------------------------------------------------------------------

class DialogTreeCtx final : public BaseBindTreeCtx {
 public:
  DialogTreeCtx(BndCtx* c, DialogFSM* init, bool takesNoDefault, bool otp = false)
      : BaseBindTreeCtx(c, c->current), noDefault_(takesNoDefault), otp_(otp) {
    currentState = init;
    TreeFSM::traceEnter(currentState, c);
  }
  void dispatch(AuthEventRecord* r, BndCtx* c) override {
    c->traceEvent(r->code);
    auto* st = static_cast<DialogFSM*>(currentState);
    using E = AuthEventCode;
    switch (static_cast<E>(r->code)) {
      case E::INIT_ACTION: return st->onInitAction(*c, *r);
      case E::SSI_RELEASE: return st->onRelease(*c, *r);
      case E::VERIFY_SIGNATURE: return st->onVerifySignature(*c, *r);
      case E::KEYS_EXCHANGED: return st->onKeysExchanged(*c, *r);
      case E::TESSARU_DIALOG_CREDS:
        if (otp_) break;
        return st->onAnswer(*c, *r);
      case E::OTP_DIALOG_CREDS:
        if (!otp_) break;
        return st->onAnswer(*c, *r);
      case E::NO_DEFAULT_CREDS:
        if (noDefault_) return st->onNoDefaultCreds(*c, *r);
        break;
      case E::USER_DOESNT_HAVE_CERT:
        if (auto* wait = dynamic_cast<CertWaitState*>(st)) return wait->onNoCertificate(*c, *r);
        c->traceUnhandledEvent(r->code);
        return;
      default: break;
    }
    // The error and the user's cancel, bypass and disconnect among them.
    if (!bindFsmDispatchCommon(st, c, r)) traceUnhandled(*c, *r, !otp_);
  }

 private:
  bool noDefault_;
  bool otp_;
};

}  // namespace credential_dialogs

BaseBindTreeCtx* authMakeGetWindowsCredsTreeCtx(BndCtx* context) {
  static credential_dialogs::WindowsInitState init;
  return new (std::nothrow) credential_dialogs::DialogTreeCtx(context, &init, true);
}

BaseBindTreeCtx* authMakeGetUsernameCredTreeCtx(BndCtx* context) {
  static credential_dialogs::UsernameInitState init;
  return new (std::nothrow) credential_dialogs::DialogTreeCtx(context, &init, false);
}

BaseBindTreeCtx* authMakeGetOTPCredsTreeCtx(BndCtx* context) {
  static credential_dialogs::OtpInitState init;
  return new (std::nothrow) credential_dialogs::DialogTreeCtx(context, &init, false, true);
}

BaseBindTreeCtx* authMakeGetCertCredsTreeCtx(BndCtx* context) {
  return new (std::nothrow) credential_dialogs::DialogTreeCtx(context, credential_dialogs::certInit(), true);
}

BaseBindTreeCtx* authMakeGetDeviceCredsTreeCtx(BndCtx* context) {
  return new (std::nothrow) credential_dialogs::DeviceTreeCtx(context);
}
