// The one test double of the authenticated-entity table as the
// authentication engine's core calls it (AuthEntityTableServices): a count
// of regular entities the test sets, the out-of-ids mark, a set of entity
// keys made by logins, and a log of every call that changes something:
//
//   "reset 3"                authEntityResetCredentials(3)
//   "reset-sole"             authEntityResetSoleCredentials() with one entity
//   "logoff 1000"            authEntityOnDesktopUserLogoff(1000)
//   "state B V"              authEntityReportConnectionState(B, V)
//   "connected E B V"        authEntityOnUserConnected(E, B, V)
//   "current B" / "clear-current B"
//   "detach E B" / "detach-all B" / "released E B"
//   "notice K V"             authEntityPostNotice(K, V, text)
//   "end-hold E"             authEntityEndHold(E)
//
// Installs itself for its lifetime. Safe for concurrent use; its lock is
// held only while it posts USER_CONNECTED (the engine's lock order puts the
// table's lock before the queue's).
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client/security/auth_new/auth_entity_services.h"
#include "services/auth/auth_services.h"

namespace krv::testing {

class FakeEntityTable final : public AuthEntityTableServices {
 public:
  FakeEntityTable() { setAuthEntityTableServices(this); }
  ~FakeEntityTable() override { setAuthEntityTableServices(nullptr); }
  FakeEntityTable(const FakeEntityTable&) = delete;
  FakeEntityTable& operator=(const FakeEntityTable&) = delete;

  // --- the test's controls ---
  void setRegularCount(uint32_t n) {
    std::lock_guard<std::mutex> g(mu_);
    regular_ = n;
  }
  void setOutOfIds(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    outOfIds_ = on;
  }
  void setMultipleUsers(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    multipleUsers_ = on;
  }
  void setInitStatus(Status s) {
    std::lock_guard<std::mutex> g(mu_);
    initStatus_ = s;
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  bool called(const std::string& line) {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& c : calls_)
      if (c == line) return true;
    return false;
  }

  // --- AuthEntityTableServices ---
  Status authEntityInit() override {
    std::lock_guard<std::mutex> g(mu_);
    return initStatus_;
  }
  void authEntityShutdown() override { log("shutdown"); }
  bool authEntityOutOfIds() override {
    std::lock_guard<std::mutex> g(mu_);
    return outOfIds_;
  }
  uint32_t authEntityRegularCount() override {
    std::lock_guard<std::mutex> g(mu_);
    return regular_;
  }
  Status authEntityResetCredentials(uint32_t id) override { return log("reset " + std::to_string(id)); }
  Status authEntityResetSoleCredentials() override {
    if (authEntityRegularCount() != 1) return kStatusAuthNoSingleEntity;
    return log("reset-sole");
  }
  void authEntityOnDesktopUserLogoff(uint32_t uid) override { log("logoff " + std::to_string(uid)); }
  void authEntityReportConnectionState(uint32_t b, uint32_t v) override {
    log("state " + std::to_string(b) + " " + std::to_string(v));
  }
  // As the table does, a new link with value 0 posts USER_CONNECTED to the
  // binding, while the table's lock is held (lock order: table, then queue).
  void authEntityOnUserConnected(uint32_t e, uint32_t b, uint32_t v) override {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back("connected " + std::to_string(e) + " " + std::to_string(b) + " " + std::to_string(v));
    if (v == 0) authPostEvent(10, b, 4, &e);
  }
  void authSetCurrentBinding(uint32_t b) override { log("current " + std::to_string(b)); }
  void authClearCurrentBinding(uint32_t b) override { log("clear-current " + std::to_string(b)); }
  void authEntityDetachBinding(uint32_t e, uint32_t b) override {
    log("detach " + std::to_string(e) + " " + std::to_string(b));
  }
  void authEntityDetachBindingEverywhere(uint32_t b) override { log("detach-all " + std::to_string(b)); }
  void authEntityMarkBindingReleased(uint32_t e, uint32_t b) override {
    log("released " + std::to_string(e) + " " + std::to_string(b));
  }
  bool authEntityIsSoleUser(uint32_t, uint32_t) override {
    std::lock_guard<std::mutex> g(mu_);
    return regular_ == 1;
  }
  uint32_t authEntityGetCredentialType(uint32_t id) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = credentialTypes_.find(id);
    return it == credentialTypes_.end() ? 0 : it->second;
  }
  Status authEntityEndHold(uint32_t id) override { return log("end-hold " + std::to_string(id)); }
  // User values kept in memory by entity and name.
  Status authEntityStoreUserValue(uint32_t id, const void* data, uint32_t length, const char* name,
                                  const char*) override {
    if (!data || !length || !name) return kStatusInvalidArg;
    std::lock_guard<std::mutex> g(mu_);
    const auto* p = static_cast<const uint8_t*>(data);
    userValues_[{id, name}] = std::vector<uint8_t>(p, p + length);
    return 0;
  }
  Status authEntityReadUserValue(uint32_t id, void* out, uint32_t* length, const char* name, const char*) override {
    if (!length || !name) return kStatusInvalidArg;
    std::lock_guard<std::mutex> g(mu_);
    auto it = userValues_.find({id, name});
    if (it == userValues_.end()) return kStatusFail;
    const auto size = static_cast<uint32_t>(it->second.size());
    if (!out || *length < size) {
      *length = size;
      return kStatusMoreData;
    }
    std::memcpy(out, it->second.data(), size);
    *length = size;
    return 0;
  }
  void setCredentialType(uint32_t id, uint32_t type) {
    std::lock_guard<std::mutex> g(mu_);
    credentialTypes_[id] = type;
  }
  bool authEntityCheckMultipleUsers() override {
    std::lock_guard<std::mutex> g(mu_);
    return multipleUsers_;
  }
  void authEntityPostNotice(uint32_t k, uint32_t v, const char16_t*) override {
    log("notice " + std::to_string(k) + " " + std::to_string(v));
  }
  uint32_t authEntityFindByKey(uint32_t key) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = byKey_.find(key);
    return it == byKey_.end() ? kAuthEntityNone : it->second;
  }
  Status authEntityOnUserAtDesktop(uint32_t key, const char16_t*) override {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back("desktop " + std::to_string(key));
    if (!byKey_.count(key)) {
      byKey_[key] = static_cast<uint32_t>(byKey_.size());
      ++regular_;
    }
    return 0;
  }
  Status authEntityOnUserAtTray(uint32_t key) override { return log("tray " + std::to_string(key)); }
  void authEntityMarkLoggedOff(uint32_t id) override { log("logged-off " + std::to_string(id)); }

  // Entities made and named by the continuity exchange:
  //   "create K P" authEntityCreate(K, name, P) (the default entity for 0xFFFFFFFE)
  //   "store-credentials E" authEntityStoreCredentials(E, ...)
  bool authEntityIsHeld(uint32_t id) override {
    std::lock_guard<std::mutex> g(mu_);
    return held_.count(id) != 0;
  }
  uint32_t authEntityCreate(uint32_t key, const char16_t*, uint32_t presence) override {
    log("create " + std::to_string(key) + " " + std::to_string(presence));
    return key == 0xFFFFFFFEu ? 12345u : kAuthEntityNone;
  }
  Status authEntityStoreCredentials(uint32_t id, const char16_t* user, const char16_t* domain,
                                    const char16_t* secret) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      credentials_[id] = {user ? user : u"", domain ? domain : u""};
      secrets_[id] = secret ? secret : u"";
    }
    return log("store-credentials " + std::to_string(id));
  }
  void setHeld(uint32_t id) {
    std::lock_guard<std::mutex> g(mu_);
    held_[id] = true;
  }

  // --- The look-ups of the Binding and Bound machines: entities the test
  // declares (setExists), the one at the desktop, the sole entity for a
  // binding, the smart-card entities and the last reasons. Logged:
  //   "delete E" authEntityDelete(E), "last-reason E R" authEntitySetLastReason(E, R)
  void setExists(uint32_t id) {
    std::lock_guard<std::mutex> g(mu_);
    exists_[id] = true;
  }
  void setAtDesktop(uint32_t id) {
    std::lock_guard<std::mutex> g(mu_);
    atDesktop_ = id;
  }
  void setSoleEntity(uint32_t id) {
    std::lock_guard<std::mutex> g(mu_);
    sole_ = id;
  }
  void setSmartCard(uint32_t id) {
    std::lock_guard<std::mutex> g(mu_);
    smartCard_[id] = true;
  }
  void setLastReasonOf(uint32_t id, uint32_t reason) {
    std::lock_guard<std::mutex> g(mu_);
    lastReasons_[id] = reason;
  }
  bool authEntityExists(uint32_t id) override {
    std::lock_guard<std::mutex> g(mu_);
    return exists_.count(id) != 0;
  }
  void authEntityDelete(uint32_t id) override {
    log("delete " + std::to_string(id));
    std::lock_guard<std::mutex> g(mu_);
    exists_.erase(id);
  }
  uint32_t authEntityFindAtDesktop() override {
    std::lock_guard<std::mutex> g(mu_);
    return atDesktop_;
  }
  void authEntitySetLastReason(uint32_t id, uint32_t reason) override {
    log("last-reason " + std::to_string(id) + " " + std::to_string(reason));
    std::lock_guard<std::mutex> g(mu_);
    if (lastReasons_[id] == 12 && reason == 73) return;
    lastReasons_[id] = reason;
  }
  uint32_t authEntityGetLastReason(uint32_t id) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = lastReasons_.find(id);
    return it == lastReasons_.end() ? 0 : it->second;
  }
  uint32_t authEntitySoleEntityForBinding(uint32_t) override {
    std::lock_guard<std::mutex> g(mu_);
    return sole_;
  }
  //   "secret E" authEntitySetSecret(E, ...); the credentials read back are
  //   the ones setCredentialsOf gave.
  void setCredentialsOf(uint32_t id, std::u16string user, std::u16string domain) {
    std::lock_guard<std::mutex> g(mu_);
    credentials_[id] = {std::move(user), std::move(domain)};
  }
  Status authEntitySetSecret(uint32_t id, const char16_t* secret) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      passwords_[id] = secret ? std::u16string(secret) : std::u16string();
      setSecrets_[id] = secret ? secret : u"";
    }
    return log("secret " + std::to_string(id));
  }
  // --- NTLMv2 method: the secret read back with the credentials. ---
  void setPasswordOf(uint32_t id, std::u16string password) {
    std::lock_guard<std::mutex> g(mu_);
    passwords_[id] = std::move(password);
  }
  std::u16string passwordOf(uint32_t id) {
    std::lock_guard<std::mutex> g(mu_);
    return passwords_[id];
  }
  std::map<uint32_t, std::u16string> passwords_;
  // --- end NTLMv2 block ---
  Status authEntityGetCredentials(uint32_t id, char16_t* user, uint32_t userUnits, char16_t* domain,
                                  uint32_t domainUnits, char16_t* secret, uint32_t secretUnits) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = credentials_.find(id);
    if (it == credentials_.end()) return makeStatus(0x80000006);
    auto copy = [](const std::u16string& from, char16_t* to, uint32_t units) {
      if (!to || !units) return;
      const size_t n = std::min<size_t>(from.size(), units - 1);
      std::copy(from.begin(), from.begin() + n, to);
      to[n] = 0;
    };
    copy(it->second.first, user, userUnits);
    copy(it->second.second, domain, domainUnits);
    if (auto pw = passwords_.find(id); pw != passwords_.end()) copy(pw->second, secret, secretUnits);
    return 0;
  }
  //   "clear-reset E", "clear-session E", "start-hold E D", "without-notice E",
  //   "clear-without-notice E", "clear-suppression E", "notice-shown E", "raise E S"
  void setNotice(uint32_t id, uint32_t value, bool tray, bool suppressed) {
    std::lock_guard<std::mutex> g(mu_);
    notices_[id] = {value, tray, suppressed};
  }
  void authEntityClearCredentialsReset(uint32_t id) override { log("clear-reset " + std::to_string(id)); }
  void authEntityClearSession(uint32_t id) override { log("clear-session " + std::to_string(id)); }
  Status authEntityStartHold(uint32_t id, uint32_t, uint64_t deadline) override {
    return log("start-hold " + std::to_string(id) + " " + std::to_string(deadline));
  }
  void authEntityMarkAuthWithoutNotice(uint32_t id) override { log("without-notice " + std::to_string(id)); }
  void authEntityClearAuthWithoutNotice(uint32_t id) override { log("clear-without-notice " + std::to_string(id)); }
  void setAuthWithoutNotice(uint32_t id, bool on) {
    std::lock_guard<std::mutex> g(mu_);
    withoutNotice_[id] = on;
  }
  bool authEntityWasAuthWithoutNotice(uint32_t id) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = withoutNotice_.find(id);
    return it == withoutNotice_.end() || it->second;
  }
  bool authEntityIsNoticeSuppressed(uint32_t id) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = notices_.find(id);
    return it != notices_.end() && it->second.suppressed;
  }
  void authEntityClearNoticeSuppression(uint32_t id) override {
    log("clear-suppression " + std::to_string(id));
    std::lock_guard<std::mutex> g(mu_);
    notices_[id].suppressed = false;
  }
  uint32_t authEntityGetNoticeValue(uint32_t id) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = notices_.find(id);
    return it == notices_.end() ? 0xFFFFFFFFu : it->second.value;
  }
  bool authEntityIsNoticeShown(uint32_t id) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = notices_.find(id);
    return it == notices_.end() || it->second.shown;
  }
  void authEntityMarkNoticeShown(uint32_t id) override {
    log("notice-shown " + std::to_string(id));
    std::lock_guard<std::mutex> g(mu_);
    notices_[id].shown = true;
  }
  bool authEntityHasTray(uint32_t id) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = notices_.find(id);
    return it != notices_.end() && it->second.tray;
  }
  Status authEntityRaiseState(uint32_t id, uint32_t stage) override {
    return log("raise " + std::to_string(id) + " " + std::to_string(stage));
  }
  //   "arm-expiry E", "credential-type E T"; the qualified name is "DOMAIN\\user"
  //   of setCredentialsOf (the user alone without a domain).
  Status authEntityArmCredentialExpiry(uint32_t id) override { return log("arm-expiry " + std::to_string(id)); }
  Status authEntitySetCredentialType(uint32_t id, uint32_t type) override {
    return log("credential-type " + std::to_string(id) + " " + std::to_string(type));
  }
  Status authEntityGetQualifiedName(uint32_t id, char16_t* out, uint32_t units) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = credentials_.find(id);
    if (it == credentials_.end() || !out || !units) return makeStatus(0x80000006);
    const std::u16string q =
        it->second.second.empty() ? it->second.first : it->second.second + u"\\" + it->second.first;
    const size_t n = std::min<size_t>(q.size(), units - 1);
    std::copy(q.begin(), q.begin() + n, out);
    out[n] = 0;
    return 0;
  }
  //   "notice-value E V", "use-saved E"; saved users are declared with setSavedUser.
  void setSavedUser(uint32_t id) {
    std::lock_guard<std::mutex> g(mu_);
    saved_[id] = true;
  }
  Status authEntitySetNoticeValue(uint32_t id, uint32_t value) override {
    return log("notice-value " + std::to_string(id) + " " + std::to_string(value));
  }
  bool authEntityHasSavedUser(uint32_t id) override {
    std::lock_guard<std::mutex> g(mu_);
    return saved_.count(id) != 0;
  }
  Status authEntityUseSavedCredentials(uint32_t id) override { return log("use-saved " + std::to_string(id)); }
  //   "clear-authenticated E"; stage, authenticated and password-changed marks as set.
  void setStage(uint32_t id, uint32_t stage, bool authenticated) {
    std::lock_guard<std::mutex> g(mu_);
    stages_[id] = {stage, authenticated};
  }
  void setPasswordChanged(uint32_t id) {
    std::lock_guard<std::mutex> g(mu_);
    passwordChanged_[id] = true;
  }
  uint32_t authEntityGetStage(uint32_t id) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = stages_.find(id);
    return it == stages_.end() ? 1 : it->second.first;
  }
  bool authEntityIsAuthenticated(uint32_t id) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = stages_.find(id);
    return it != stages_.end() && it->second.second;
  }
  void authEntityClearAuthenticated(uint32_t id) override { log("clear-authenticated " + std::to_string(id)); }
  bool authEntityIsFlag48Set(uint32_t id) override {
    std::lock_guard<std::mutex> g(mu_);
    return passwordChanged_.count(id) != 0;
  }
  // The SecurID authenticator names by entity.
  Status authEntityGetSecurIdAuthenticator(uint32_t id, char16_t* out, uint32_t units) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = authenticators_.find(id);
    if (it == authenticators_.end() || !out || !units) return makeStatus(0x80000006);
    const size_t n = std::min<size_t>(it->second.size(), units - 1);
    std::copy(it->second.begin(), it->second.begin() + n, out);
    out[n] = 0;
    return 0;
  }
  Status authEntitySetSecurIdAuthenticator(uint32_t id, const char16_t* name) override {
    std::lock_guard<std::mutex> g(mu_);
    authenticators_[id] = name ? name : u"";
    return 0;
  }
  // The secret last stored with the credentials.
  std::u16string secretOf(uint32_t id) {
    std::lock_guard<std::mutex> g(mu_);
    return secrets_[id];
  }
  //   "mark-reset E", "smart-card E 0|1"; the reset mark reads false unless set.
  void setCredentialsReset(uint32_t id, bool on) {
    std::lock_guard<std::mutex> g(mu_);
    reset_[id] = on;
  }
  bool authEntityWereCredentialsReset(uint32_t id) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = reset_.find(id);
    return it != reset_.end() && it->second;
  }
  void authEntityMarkCredentialsReset(uint32_t id) override {
    log("mark-reset " + std::to_string(id));
    std::lock_guard<std::mutex> g(mu_);
    reset_[id] = true;
  }
  void authEntitySetSmartCardMode(uint32_t id, bool on) override {
    log("smart-card " + std::to_string(id) + (on ? " 1" : " 0"));
    std::lock_guard<std::mutex> g(mu_);
    if (on)
      smartCard_[id] = true;
    else
      smartCard_.erase(id);
  }
  // --- The EAP machines: "marked E T" (authEntityMarkAuthenticated),
  // "flag48 E" / "clear-flag48 E" (the password-changed mark, kept for
  // authEntityIsFlag48Set), and the secret last given to authEntitySetSecret. ---
  Status authEntityMarkAuthenticated(uint32_t id, uint32_t type) override {
    return log("marked " + std::to_string(id) + " " + std::to_string(type));
  }
  Status authEntitySetFlag48(uint32_t id) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      passwordChanged_[id] = true;
    }
    return log("flag48 " + std::to_string(id));
  }
  Status authEntityClearFlag48(uint32_t id) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      passwordChanged_.erase(id);
    }
    return log("clear-flag48 " + std::to_string(id));
  }
  std::u16string setSecretOf(uint32_t id) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = setSecrets_.find(id);
    return it == setSecrets_.end() ? u"<none>" : it->second;
  }
  std::map<uint32_t, std::u16string> setSecrets_;
  // --- end of the EAP machines' block ---
  bool authEntityIsSmartCardMode(uint32_t id) override {
    std::lock_guard<std::mutex> g(mu_);
    return smartCard_.count(id) != 0;
  }

  // --- NTLM password change: "suppress E" authEntitySuppressNotice(E). ---
  void authEntitySuppressNotice(uint32_t id) override {
    log("suppress " + std::to_string(id));
    std::lock_guard<std::mutex> g(mu_);
    notices_[id].suppressed = true;
  }

 private:
  std::map<uint32_t, bool> held_;
  Status log(std::string line) {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back(std::move(line));
    return 0;
  }

  std::mutex mu_;
  uint32_t regular_ = 0;
  bool outOfIds_ = false;
  bool multipleUsers_ = false;
  Status initStatus_ = 0;
  std::map<uint32_t, uint32_t> byKey_;
  std::map<uint32_t, uint32_t> credentialTypes_;
  std::map<std::pair<uint32_t, std::string>, std::vector<uint8_t>> userValues_;
  std::vector<std::string> calls_;
  std::map<uint32_t, bool> exists_;
  std::map<uint32_t, bool> saved_;
  std::map<uint32_t, bool> reset_;
  std::map<uint32_t, std::u16string> authenticators_;
  std::map<uint32_t, std::u16string> secrets_;
  std::map<uint32_t, std::pair<uint32_t, bool>> stages_;
  std::map<uint32_t, bool> passwordChanged_;
  std::map<uint32_t, bool> withoutNotice_;
  struct NoticeState {
    uint32_t value = 0xFFFFFFFFu;
    bool tray = false;
    bool suppressed = false;
    bool shown = false;
  };
  std::map<uint32_t, NoticeState> notices_;
  std::map<uint32_t, std::pair<std::u16string, std::u16string>> credentials_;
  std::map<uint32_t, bool> smartCard_;
  std::map<uint32_t, uint32_t> lastReasons_;
  uint32_t atDesktop_ = kAuthEntityNone;
  uint32_t sole_ = kAuthEntityNone;
};

}  // namespace krv::testing
