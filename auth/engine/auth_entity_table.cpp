#include "auth/engine/auth_entity_table.h"

#include <openssl/crypto.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "auth/engine/auth_entity_events.h"
#include "auth/engine/auth_events.h"
#include "auth/engine/auth_queue.h"
#include "auth/engine/prompt_bridge.h"
#include "crypto/aes_cipher.h"
#include "crypto/random.h"
#include "core/delayed_callback.h"
#include "core/time_functions.h"
#include "services/auth/auth_services.h"
#include "services/session/session_services.h"
#include "config/config_store.h"
#include "config/named_settings.h"
#include "config/numbered_settings.h"
#include "config/settings_encryption.h"

namespace auth_entity_table {

constexpr Status kEntityUnknown = makeStatus(0x80070027);
constexpr uint32_t kEntityStringBytes = 512;
constexpr uint32_t kEntityLogoffDelaySetting = 1077;

// --- protected strings ------------------------------------------------------

struct EntityProtectedString {
  uint8_t iv[16] = {};
  uint8_t cipher[kEntityStringBytes] = {};
  uint64_t length = 0;  // units
};

uint32_t entityUnits(const char16_t* text, uint32_t cap) {
  uint32_t n = 0;
  if (text)
    while (n < cap && text[n]) ++n;
  return n;
}

// --- records ------------------------------------------------------------------

struct EntityAttachment {
  uint32_t bindingId = 0;
  uint32_t sessionValue = 0;
  bool released = false;
};

struct EntityQueuedPrompt {
  bool used = false;
  bool isRecord = false;
  uint16_t kind = 0;
  std::vector<uint8_t> data;
};

struct EntityRecord {
  uint32_t id = 0;
  uint32_t key = 0;
  bool loggedOff = false;
  uint32_t presence = 0;
  std::vector<EntityAttachment> attachments;  // most recent first
  uint32_t stage = 1;
  bool held = false;
  uint64_t holdDeadline = 0;
  bool noticeSuppressed = false;
  uint32_t noticeValue = 0xFFFFFFFFu;
  bool noticeShown = false;
  uint32_t lastReason = 0;
  bool authenticated = false;
  bool credentialsReset = false;
  bool flag48 = false;
  bool authWithoutNotice = false;
  uint32_t logoffTimer = 0;
  uint32_t expiryTimer = 0;
  char16_t name[kAuthEntityStringUnits + 1] = {};
  EntityProtectedString savedUser, savedDomain, user, secret, domain, securId;
  // Where user, domain and secret were given: the settings key of the
  // profile and server then current (empty: none given). They are offered
  // for that profile and server only.
  std::string credentialScope;
  uint32_t credentialType = 0;
  bool smartCardMode = false;
  uint32_t pendingPrompts = 0;
  std::array<EntityQueuedPrompt, kAuthEntityQueuedPrompts> prompts;

  ~EntityRecord() {
    for (auto& a : attachments) OPENSSL_cleanse(&a, sizeof a);
    for (auto& p : prompts)
      if (!p.data.empty()) OPENSSL_cleanse(p.data.data(), p.data.size());
    OPENSSL_cleanse(name, sizeof name);
    for (EntityProtectedString* s : {&savedUser, &savedDomain, &user, &secret, &domain, &securId})
      OPENSSL_cleanse(s, sizeof *s);
  }
};

// The profile and server a connection now runs for: the key path of the
// current profile's per-server settings (its subkey names the gateway).
std::string currentCredentialScope() { return krv::configBuildKeyPath(nullptr, krv::ConfigScope::ProfileCurrentSubkey); }

uint32_t entitySlotOf(uint32_t id) {
  if (id == kAuthEntityDefaultId) return kAuthEntityDefaultSlot;
  return id;
}

// The default outlet: the engine's queue and the session core.
class EngineEntityOutlet final : public AuthEntityOutlet {
 public:
  void postEvent(uint32_t code, uint32_t bindingId, uint32_t length, const void* payload, bool front) override {
    if (front)
      authPostEventFront(code, bindingId, length, payload);
    else
      authPostEvent(code, bindingId, length, payload);
  }
  void postConnectionState(bool connected, bool bypass, uint32_t reason) override {
    clientPostConnectionState(connected, bypass, reason);
  }
  void schedulePolicyEvaluation() override { clientSchedulePolicyEvaluation(); }
  void sendPromptRecord(const uint8_t* record, uint32_t length, uint32_t entityId) override {
    if (length >= sizeof(AuthPromptRecord))
      authRequestPrompt(reinterpret_cast<const AuthPromptRecord*>(record), entityId, nullptr);
  }
  void sendRawPrompt(uint16_t kind, uint64_t length, const uint8_t* data, uint32_t entityId) override {
    authSendRawPrompt(kind, length, data, entityId);
  }
};

EngineEntityOutlet& engineEntityOutlet() {
  static EngineEntityOutlet outlet;
  return outlet;
}

}  // namespace auth_entity_table

using namespace auth_entity_table;

struct AuthEntityTable::State {
  std::mutex lock;
  AuthEntityOutlet* outlet = nullptr;
  uint16_t total = 0;
  uint16_t regular = 0;
  std::unique_ptr<EntityRecord> slots[kAuthEntitySlotCount];
  uint32_t hint = 49;
  bool tableFull = false;
  bool tableFullLogged = false;
  std::atomic<uint32_t> currentBinding{kAuthEntityAllBindings};
  std::atomic<uint32_t> passthroughMode{0};
  // The key lives in a page of its own, locked in memory.
  uint8_t* key = nullptr;
  std::unique_ptr<Crypto::AESCipher> encryptor;
  std::unique_ptr<Crypto::AESCipher> decryptor;

  EntityRecord* find(uint32_t id) {
    const uint32_t slot = entitySlotOf(id);
    if (slot >= kAuthEntitySlotCount) return nullptr;
    return slots[slot].get();
  }
  EntityRecord* findRegular(uint32_t id) { return isValidEntityId(id) ? slots[id].get() : nullptr; }
  uint32_t findKeyLocked(uint32_t key) {
    uint32_t seen = 0;
    for (uint32_t i = 0; i < kAuthEntityRegularCount && seen < regular; ++i) {
      if (!slots[i]) continue;
      ++seen;
      if (slots[i]->key == key) return i;
    }
    return kAuthEntityNone;
  }

  // Under the lock: encrypts the text (at most 255 units) into the string.
  void store(EntityProtectedString& s, const char16_t* text) {
    uint8_t work[kEntityStringBytes];
    uint8_t iv[16];
    uint32_t units = 0;
    if (text) {
      cryptoRandomFill(work, sizeof work, true);
      units = entityUnits(text, kAuthEntityStringUnits);
      std::memcpy(work, text, units * 2);
      work[units * 2] = 0;
      work[units * 2 + 1] = 0;
    } else {
      std::memset(work, 0, sizeof work);
    }
    Status st = cryptoRandomFill(iv, sizeof iv, true);
    if (st == kStatusSuccess && encryptor) {
      encryptor->setIv(iv, sizeof iv);
      st = encryptor->init();
      if (st == kStatusSuccess) st = encryptor->process(work, sizeof work);
    } else if (st == kStatusSuccess) {
      st = kStatusFail;
    }
    if (st == kStatusSuccess) {
      std::memcpy(s.cipher, work, sizeof work);
      std::memcpy(s.iv, iv, sizeof iv);
    }
    s.length = units;
    OPENSSL_cleanse(work, sizeof work);
  }
  // Under the lock: decrypts into `out` (bounded by `units`, terminated).
  Status read(const EntityProtectedString& s, char16_t* out, uint32_t units) {
    if (!out || units == 0) return kStatusSuccess;
    if (s.length == 0) {
      out[0] = 0;
      return kStatusSuccess;
    }
    if (!decryptor) return kStatusFail;
    uint8_t work[kEntityStringBytes];
    std::memcpy(work, s.cipher, sizeof work);
    decryptor->setIv(s.iv, sizeof s.iv);
    Status st = decryptor->init();
    if (st == kStatusSuccess) st = decryptor->process(work, sizeof work);
    if (st == kStatusSuccess) {
      const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(s.length), units - 1);
      std::memcpy(out, work, n * 2);
      out[n] = 0;
    }
    OPENSSL_cleanse(work, sizeof work);
    return st;
  }
  bool empty(const EntityProtectedString& s) const { return s.length == 0; }

  void cancelTimers(EntityRecord& r) {
    if (r.logoffTimer) cancelDelayedCallback(r.logoffTimer);
    if (r.expiryTimer) cancelDelayedCallback(r.expiryTimer);
    r.logoffTimer = 0;
    r.expiryTimer = 0;
  }
  void setHold(EntityRecord& r, bool held, uint64_t deadline) {
    if (r.held != held) {
      if (held) {
        r.authenticated = false;
        r.holdDeadline = deadline;
      } else {
        r.holdDeadline = 0;
      }
    }
    r.held = held;
  }
  // Credentials given for another profile or server are dropped before
  // anything reads, extends or holds them: they are never offered to this
  // one. Their hold goes with them, so the credential machines ask for this
  // server's credentials instead of taking the emptied ones as ready.
  // Without a current profile no connection runs and nothing changes.
  void bindCredentialsLocked(EntityRecord& r, const std::string& scope) {
    if (scope.empty() || r.credentialScope == scope) return;
    if (!r.credentialScope.empty()) {
      krv::evt::report(krv::auth::EV_ZAN_CREDS_CLEARED_1, kEvtLevelDebug, r.id);
      store(r.user, nullptr);
      store(r.domain, nullptr);
      store(r.secret, nullptr);
      setHold(r, false, 0);
      r.authenticated = false;
    }
    r.credentialScope = scope;
  }
  void resetLocked(EntityRecord& r) {
    krv::evt::report(krv::auth::EV_ZAN_CREDS_CLEARED_1, kEvtLevelDebug, r.id);
    if (r.expiryTimer) cancelDelayedCallback(r.expiryTimer);
    r.expiryTimer = 0;
    r.credentialsReset = true;
    store(r.secret, nullptr);
    r.stage = 4;
    setHold(r, false, 0);
  }
  void logAll() {
    for (uint32_t i = 0; i < kAuthEntityRegularCount; ++i) {
      if (!slots[i]) continue;
      const EntityRecord& r = *slots[i];
      krv::evt::report(krv::auth::EV_SSI_ENTITY_DUMP, kEvtLevelDebug, r.id, r.key, r.presence,
                       static_cast<uint32_t>(r.loggedOff));
    }
  }
  bool hasMultipleLocked(bool countLoggedOff) {
    if (regular < 2) return false;
    uint32_t n = 0;
    for (uint32_t i = 0; i < kAuthEntityRegularCount; ++i)
      if (slots[i] && (countLoggedOff || !slots[i]->loggedOff)) ++n;
    return n >= 2;
  }
};

namespace {

// Timer callbacks: context is the table's state, context2 the entity id; the
// entity's timer id tells whether this firing is still the armed one.
struct EntityTimerTicket {
  AuthEntityTable* table;
  uint32_t id;
};

}  // namespace

AuthEntityTable::AuthEntityTable(AuthEntityOutlet* outlet) : state_(std::make_unique<State>()) {
  state_->outlet = outlet ? outlet : &engineEntityOutlet();
}

AuthEntityTable::~AuthEntityTable() { authEntityTableShutdown(); }

Status AuthEntityTable::authEntityTableInit() {
  State& s = *state_;
  std::lock_guard<std::mutex> g(s.lock);
  for (auto& slot : s.slots) slot.reset();
  s.total = 0;
  s.regular = 0;
  s.currentBinding = kAuthEntityAllBindings;
  if (!s.key) {
    void* page = nullptr;
    if (posix_memalign(&page, 4096, 4096) != 0) return kStatusFail;
    s.key = static_cast<uint8_t*>(page);
    mlock(s.key, 4096);
  }
  if (cryptoRandomFill(s.key, 48, true) != kStatusSuccess) return kStatusFail;
  Crypto::AESCipher::Config config{};
  config.mode = Crypto::AESCipher::kModeCbc;
  config.setKey(s.key, 32).setIV(s.key + 32, 16);
  s.encryptor.reset(Crypto::AESCipher::create(config, Crypto::AESCipher::kEncrypt));
  s.decryptor.reset(Crypto::AESCipher::create(config, Crypto::AESCipher::kDecrypt));
  if (!s.encryptor || !s.decryptor) {
    s.encryptor.reset();
    s.decryptor.reset();
    return kStatusFail;
  }
  return kStatusSuccess;
}

void AuthEntityTable::authEntityTableShutdown() {
  State& s = *state_;
  std::lock_guard<std::mutex> g(s.lock);
  for (auto& slot : s.slots) {
    if (!slot) continue;
    s.cancelTimers(*slot);
    slot.reset();
    if (s.total) --s.total;
  }
  s.regular = 0;
  s.currentBinding = kAuthEntityAllBindings;
  s.encryptor.reset();
  s.decryptor.reset();
  if (s.key) {
    OPENSSL_cleanse(s.key, 4096);
    munlock(s.key, 4096);
    free(s.key);
    s.key = nullptr;
  }
}

uint32_t AuthEntityTable::authEntityCreate(uint32_t key, const char16_t* name, uint32_t presence) {
  State& s = *state_;
  uint32_t slot;
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (key == kAuthEntityAskDefault) {
      if (s.slots[kAuthEntityDefaultSlot]) return kAuthEntityDefaultId;
      if (s.tableFull) return kAuthEntityNone;
      slot = kAuthEntityDefaultSlot;
      key = kAuthEntityNone;
    } else if (key == kAuthEntityNone) {
      return kAuthEntityNone;
    } else {
      const uint32_t existing = s.findKeyLocked(key);
      if (existing != kAuthEntityNone) return existing;
      if (s.tableFull) return kAuthEntityNone;
      slot = kAuthEntityNone;
      uint32_t start;
      if (s.hint >= 49) {
        s.hint = 49;
        start = 0;
      } else {
        start = s.hint + 1;
      }
      for (uint32_t n = 0; n < kAuthEntityRegularCount; ++n) {
        const uint32_t i = (start + n) % kAuthEntityRegularCount;
        if (!s.slots[i]) {
          slot = i;
          break;
        }
      }
      if (slot == kAuthEntityNone) {
        s.tableFull = true;
        if (!s.tableFullLogged) {
          s.tableFullLogged = true;
          krv::evt::report(krv::auth::EV_SSI_ENTITY_TABLE_FULL, kEvtLevelWarning, key);
        }
        // Posted under the table lock: the queue's lock nests inside it.
        s.outlet->postEvent(static_cast<uint32_t>(AuthEventCode::TOO_MANY_USERS), kAuthEntityAllBindings, 0, nullptr,
                            false);
        return kAuthEntityNone;
      }
      s.hint = slot;
    }
  }

  auto record = std::make_unique<EntityRecord>();
  const bool isDefault = slot == kAuthEntityDefaultSlot;
  record->id = isDefault ? kAuthEntityDefaultSlot : slot;
  record->key = key;
  record->presence = presence;
  record->stage = presence == kAuthPresenceDefault ? 4 : 1;
  if (name) std::memcpy(record->name, name, entityUnits(name, kAuthEntityStringUnits) * 2);
  record->credentialType = krv::getUserCredentialType();
  if (record->credentialType == 8) {
    uint32_t mode = 0;
    record->smartCardMode =
        krv::configGetDword(&mode, "SmartCardMode", nullptr, krv::ConfigScope::ProfileSettings) == kStatusSuccess &&
        mode == 1;
  }
  // Saved credentials of the configuration store.
  char16_t buffer[kAuthEntityStringUnits + 1];
  uint32_t count = kAuthEntityStringUnits + 1;
  const bool haveUser = krv::configGetWideString(buffer, &count, "Username", nullptr,
                                                 krv::ConfigScope::ProfileCurrentSubkey) == kStatusSuccess;
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (haveUser) {
      s.store(record->savedUser, buffer);
      count = kAuthEntityStringUnits + 1;
      if (krv::configGetWideString(buffer, &count, "Domain", nullptr, krv::ConfigScope::ProfileCurrentSubkey) ==
          kStatusSuccess)
        s.store(record->savedDomain, buffer);
      count = kAuthEntityStringUnits + 1;
      if (krv::configGetWideString(buffer, &count, "SecurIDAuthenticator", nullptr,
                                   krv::ConfigScope::ProfileCurrentSubkey) == kStatusSuccess)
        s.store(record->securId, buffer);
    }
  }
  OPENSSL_cleanse(buffer, sizeof buffer);

  bool firstUser = false;
  bool multiple = false;
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (s.slots[slot]) {
      // Another thread made the same slot's entity meanwhile (only the
      // default entity can race here: regular slots are reserved by the hint).
      return isDefault ? kAuthEntityDefaultId : slot;
    }
    s.slots[slot] = std::move(record);
    ++s.total;
    if (!isDefault) {
      ++s.regular;
      firstUser = s.regular == 1;
      multiple = s.hasMultipleLocked(false);
      if (multiple) s.logAll();
    }
  }
  if (firstUser) {
    const uint32_t mode = krv::getDefaultPassthruMode();
    s.passthroughMode = mode;
    if (mode == 1)
      s.outlet->postConnectionState(false, true, 50);
    else
      s.outlet->postConnectionState(true, false, 0);
  }
  if (multiple) {
    const AuthStatusRecord record2{0x8007000Au, 107, 0, 0, 1, 1077, kAuthEntityNone};
    s.outlet->postEvent(static_cast<uint32_t>(AuthEventCode::DELETE_ALL_CONNECTIONS), kAuthEntityAllBindings,
                        sizeof record2, &record2, true);
  }
  return isDefault ? kAuthEntityDefaultId : slot;
}

bool AuthEntityTable::authEntityExists(uint32_t id) {
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->find(id) != nullptr;
}

void AuthEntityTable::authEntityDelete(uint32_t id) {
  State& s = *state_;
  const uint32_t slot = entitySlotOf(id);
  if (slot > kAuthEntityDefaultSlot) return;
  std::unique_ptr<EntityRecord> r;
  bool lastUserGone = false;
  {
    std::lock_guard<std::mutex> g(s.lock);
    r = std::move(s.slots[slot]);
    if (!r) return;
    s.cancelTimers(*r);
    if (isValidEntityId(slot) && s.regular) {
      --s.regular;
      lastUserGone = s.regular == 0;
    }
    if (s.total) --s.total;
  }
  if (lastUserGone) s.outlet->schedulePolicyEvaluation();
  const bool atDesktop = r->presence == kAuthPresenceAtDesktop || r->presence == kAuthPresenceAtTray;
  const uint32_t code = static_cast<uint32_t>(atDesktop ? AuthEventCode::USER_LOGGED_OFF
                                                        : AuthEventCode::ENTITY_DELETED);
  const uint32_t payload = r->id;
  const bool hadAttachments = !r->attachments.empty();
  for (const auto& a : r->attachments) s.outlet->postEvent(code, a.bindingId, 4, &payload, true);
  r.reset();
  if (!hadAttachments && lastUserGone) {
    const uint32_t mode = krv::getDefaultPassthruMode();
    s.passthroughMode = mode;
    if (mode != 0)
      s.outlet->postConnectionState(false, true, 50);
    else
      s.outlet->postConnectionState(true, false, 0);
  }
}

uint32_t AuthEntityTable::authEntityGetKey(uint32_t id) {
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->findRegular(id);
  return r ? r->key : kAuthEntityNone;
}

uint32_t AuthEntityTable::authEntityUserCount() {
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->regular;
}

uint32_t AuthEntityTable::authEntitySingleUserId() {
  std::lock_guard<std::mutex> g(state_->lock);
  if (state_->regular != 1) return kAuthEntityNone;
  for (uint32_t i = 0; i < kAuthEntityRegularCount; ++i)
    if (state_->slots[i]) return i;
  return kAuthEntityNone;
}

uint32_t AuthEntityTable::authEntityFindAtDesktop() {
  std::lock_guard<std::mutex> g(state_->lock);
  for (uint32_t i = 0; i < kAuthEntityRegularCount; ++i) {
    const EntityRecord* r = state_->slots[i].get();
    if (r && (r->presence == kAuthPresenceAtDesktop || r->presence == kAuthPresenceAtTray)) return i;
  }
  return kAuthEntityNone;
}

uint32_t AuthEntityTable::authEntityFindLoggingOff() {
  std::lock_guard<std::mutex> g(state_->lock);
  for (uint32_t i = 0; i < kAuthEntityRegularCount; ++i) {
    const EntityRecord* r = state_->slots[i].get();
    if (r && r->presence == kAuthPresenceLoggingOff) return i;
  }
  return kAuthEntityNone;
}

uint32_t AuthEntityTable::authEntityGetPresence(uint32_t id) {
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->find(id);
  return r ? r->presence : 0;
}

Status AuthEntityTable::authEntitySetPresence(uint32_t id, uint32_t presence) {
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->findRegular(id);
  if (!r) return kEntityUnknown;
  r->presence = presence;
  return kStatusSuccess;
}

bool AuthEntityTable::authEntityHasMultipleUsers(bool countLoggedOff) {
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->hasMultipleLocked(countLoggedOff);
}

bool AuthEntityTable::authEntityIsLoggedOff(uint32_t id) {
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->findRegular(id);
  return r && r->loggedOff;
}

Status AuthEntityTable::authEntityGetName(uint32_t id, char16_t* out, uint32_t units) {
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->find(id);
  if (!r) return kEntityUnknown;
  if (!out || !units) return kStatusSuccess;
  const uint32_t n = std::min(entityUnits(r->name, kAuthEntityStringUnits), units - 1);
  std::memcpy(out, r->name, n * 2);
  out[n] = 0;
  return kStatusSuccess;
}

// --- credentials ---------------------------------------------------------------

Status AuthEntityTable::authEntityStoreCredentials(uint32_t id, const char16_t* user, const char16_t* domain,
                                                   const char16_t* secret) {
  State& s = *state_;
  bool noDomain = !domain || krv::isNoneUserName(domain);
  const std::string scope = currentCredentialScope();
  std::lock_guard<std::mutex> g(s.lock);
  EntityRecord* r = s.find(id);
  if (!r) return kEntityUnknown;
  s.bindCredentialsLocked(*r, scope);
  if (user) {
    if (user[0] == u'.' && user[1] == u'\\') {
      user += 2;
      noDomain = true;
    }
    char16_t work[kAuthEntityStringUnits + 1] = {};
    uint32_t n = entityUnits(user, kAuthEntityStringUnits);
    std::memcpy(work, user, n * 2);
    while (n > 0 && (work[n - 1] < 32 || work[n - 1] == 127)) work[--n] = 0;
    uint32_t start = 0;
    while (start < n && (work[start] < 32 || work[start] == 127)) ++start;
    s.store(r->user, work + start);
    OPENSSL_cleanse(work, sizeof work);
  }
  s.store(r->domain, noDomain ? u"" : domain);
  if (secret) s.store(r->secret, secret);
  return kStatusSuccess;
}

Status AuthEntityTable::authEntityGetCredentials(uint32_t id, char16_t* user, uint32_t userUnits, char16_t* domain,
                                                 uint32_t domainUnits, char16_t* secret, uint32_t secretUnits) {
  State& s = *state_;
  const std::string scope = currentCredentialScope();
  std::lock_guard<std::mutex> g(s.lock);
  EntityRecord* r = s.find(id);
  if (!r) return kEntityUnknown;
  s.bindCredentialsLocked(*r, scope);
  Status st = s.read(r->user, user, userUnits);
  if (st == kStatusSuccess) st = s.read(r->domain, domain, domainUnits);
  if (st == kStatusSuccess) st = s.read(r->secret, secret, secretUnits);
  return st;
}

Status AuthEntityTable::authEntityGetQualifiedName(uint32_t id, char16_t* out, uint32_t units) {
  if (!out || !units) return kStatusInvalidArg;
  char16_t user[kAuthEntityStringUnits + 1] = {};
  char16_t domain[2 * kAuthEntityStringUnits + 2] = {};
  out[0] = 0;
  const Status st = authEntityGetCredentials(id, user, kAuthEntityStringUnits + 1, domain,
                                             kAuthEntityStringUnits + 1, nullptr, 0);
  if (st == kStatusSuccess && user[0]) {
    std::u16string joined = domain[0] ? std::u16string(domain) + u"\\" + user : std::u16string(user);
    const size_t n = std::min<size_t>(joined.size(), units - 1);
    std::memcpy(out, joined.data(), n * 2);
    out[n] = 0;
    OPENSSL_cleanse(joined.data(), joined.size() * 2);
  }
  OPENSSL_cleanse(user, sizeof user);
  OPENSSL_cleanse(domain, sizeof domain);
  return st;
}

Status AuthEntityTable::authEntitySetSecret(uint32_t id, const char16_t* secret) {
  const std::string scope = currentCredentialScope();
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->find(id);
  if (!r) return kEntityUnknown;
  state_->bindCredentialsLocked(*r, scope);
  state_->store(r->secret, secret);
  return kStatusSuccess;
}

Status AuthEntityTable::authEntitySetCredentialType(uint32_t id, uint32_t type) {
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->find(id);
  if (!r) return kEntityUnknown;
  r->credentialType = type;
  return kStatusSuccess;
}

uint32_t AuthEntityTable::authEntityGetCredentialType(uint32_t id) {
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->find(id);
  return r ? r->credentialType : 0;
}

Status AuthEntityTable::authEntityResetCredentials(uint32_t id) {
  if (id == kAuthEntityNone) return kEntityUnknown;
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->find(id);
  if (!r) return kEntityUnknown;
  state_->resetLocked(*r);
  return kStatusSuccess;
}

Status AuthEntityTable::authEntityResetSoleCredentials() {
  const uint32_t id = authEntitySingleUserId();
  if (id == kAuthEntityNone) return kStatusAuthNoSingleEntity;
  return authEntityResetCredentials(id);
}

namespace {
void entityExpiryFired(void* context, void* context2) {
  auto* table = static_cast<AuthEntityTable*>(context);
  const auto ticket = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context2));
  table->authEntityResetCredentials(ticket & 0xFF);
}
}  // namespace

Status AuthEntityTable::authEntityArmCredentialExpiry(uint32_t id) {
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->findRegular(id);
  if (!r) return kEntityUnknown;
  if (r->expiryTimer) cancelDelayedCallback(r->expiryTimer);
  r->expiryTimer = scheduleDelayedCallback(kAuthEntityCredentialExpiryMs, entityExpiryFired, this,
                                           reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
  return r->expiryTimer ? kStatusSuccess : kStatusFail;
}

// --- stage, marks and hold -----------------------------------------------------

Status AuthEntityTable::authEntityRaiseState(uint32_t id, uint32_t stage) {
  if (!isValidEntityId(id)) return kStatusSuccess;
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->findRegular(id);
  if (!r) return kEntityUnknown;
  if (stage >= r->stage) r->stage = stage;
  return kStatusSuccess;
}

uint32_t AuthEntityTable::authEntityGetStage(uint32_t id) {
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->findRegular(id);
  return r ? r->stage : 4;
}

Status AuthEntityTable::authEntityMarkAuthenticated(uint32_t id, uint32_t credentialType) {
  if (!isValidEntityId(id)) return kStatusSuccess;
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->findRegular(id);
  if (!r) return kEntityUnknown;
  r->authenticated = true;
  if (r->stage == 1)
    r->stage = credentialType == 8 ? 3 : 2;
  else if (r->stage == 2 || r->stage == 3)
    r->stage = 4;
  return kStatusSuccess;
}

bool AuthEntityTable::authEntityIsAuthenticated(uint32_t id) {
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->find(id);
  return r ? r->authenticated : true;
}

Status AuthEntityTable::authEntityStartHold(uint32_t id, uint32_t, uint64_t deadline) {
  const std::string scope = currentCredentialScope();
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->find(id);
  if (!r) return kEntityUnknown;
  state_->bindCredentialsLocked(*r, scope);
  state_->setHold(*r, true, deadline);
  return kStatusSuccess;
}

Status AuthEntityTable::authEntityEndHold(uint32_t id) {
  if (id == kAuthEntityNone) return kEntityUnknown;
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->find(id);
  if (!r) return kEntityUnknown;
  state_->setHold(*r, false, 0);
  return kStatusSuccess;
}

bool AuthEntityTable::authEntityIsHeld(uint32_t id) {
  const std::string scope = currentCredentialScope();
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->find(id);
  if (!r) return false;
  state_->bindCredentialsLocked(*r, scope);
  if (!r->held) return false;
  if (r->holdDeadline == 0) return true;
  uint64_t now = 0;
  getSystemTimeFileTime(&now);
  if (now < r->holdDeadline) return true;
  state_->setHold(*r, false, 0);
  return false;
}

bool AuthEntityTable::authEntityWereCredentialsReset(uint32_t id) {
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->find(id);
  return r ? r->credentialsReset : true;
}

Status AuthEntityTable::authEntitySetNoticeValue(uint32_t id, uint32_t value) {
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->findRegular(id);
  if (!r) return kEntityUnknown;
  if (value == 0xFFFFFFFFu) {
    r->noticeValue = value;
  } else if (r->noticeValue == 0xFFFFFFFFu) {
    r->noticeValue = value;
  } else if (value < r->noticeValue) {
    r->noticeValue = value;
    r->noticeShown = false;
  }
  return kStatusSuccess;
}

uint32_t AuthEntityTable::authEntityGetNoticeValue(uint32_t id) {
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->findRegular(id);
  return r ? r->noticeValue : 0xFFFFFFFFu;
}

bool AuthEntityTable::authEntityIsNoticeShown(uint32_t id) {
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->findRegular(id);
  return r ? r->noticeShown : true;
}

void AuthEntityTable::authEntityMarkNoticeShown(uint32_t id) {
  std::lock_guard<std::mutex> g(state_->lock);
  if (EntityRecord* r = state_->findRegular(id)) r->noticeShown = true;
}

void AuthEntityTable::authEntitySetLastReason(uint32_t id, uint32_t reason) {
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->find(id);
  if (!r) return;
  if (r->lastReason == 12 && reason == 73) return;
  r->lastReason = reason;
}

uint32_t AuthEntityTable::authEntityGetLastReason(uint32_t id) {
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->find(id);
  return r ? r->lastReason : 0;
}

Status AuthEntityTable::authEntitySetFlag48(uint32_t id) {
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->find(id);
  if (!r) return kEntityUnknown;
  r->flag48 = true;
  return kStatusSuccess;
}

Status AuthEntityTable::authEntityClearFlag48(uint32_t id) {
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->find(id);
  if (!r) return kEntityUnknown;
  r->flag48 = false;
  return kStatusSuccess;
}

bool AuthEntityTable::authEntityIsFlag48Set(uint32_t id) {
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->find(id);
  return r && r->flag48;
}

// --- prompts ---------------------------------------------------------------------

Status AuthEntityTable::authEntitySetPendingPrompt(uint32_t id, uint32_t kind) {
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->findRegular(id);
  if (!r) return kEntityUnknown;
  if (kind != 4 && kind != 256) r->pendingPrompts = kind;
  return kStatusSuccess;
}

Status AuthEntityTable::authEntityClearPendingPrompt(uint32_t id, uint32_t kinds) {
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->findRegular(id);
  if (!r) return kEntityUnknown;
  if (kinds == 0xFFFF) {
    r->pendingPrompts = 0;
  } else if ((kinds == 1 || kinds == 256) && r->pendingPrompts == 0) {
  } else if (r->pendingPrompts > kinds && (r->pendingPrompts & kinds) == 0) {
  } else {
    r->pendingPrompts &= ~kinds;
  }
  return kStatusSuccess;
}

Status AuthEntityTable::authEntityRestorePendingPrompts(uint32_t id, uint32_t mask) {
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->findRegular(id);
  if (!r) return kEntityUnknown;
  r->pendingPrompts = mask;
  return kStatusSuccess;
}

uint32_t AuthEntityTable::authEntityGetPendingPrompts(uint32_t id) {
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->findRegular(id);
  return r ? r->pendingPrompts : 0;
}

namespace {
Status entityQueuePrompt(EntityRecord* r, bool isRecord, uint16_t kind, const uint8_t* data, uint64_t length) {
  for (auto& e : r->prompts) {
    if (e.used) continue;
    e.used = true;
    e.isRecord = isRecord;
    e.kind = kind;
    e.data.assign(data, data + length);
    return kStatusSuccess;
  }
  return kStatusMoreData;
}
}  // namespace

Status AuthEntityTable::authEntityQueuePromptRecord(uint32_t id, const uint8_t* record, uint32_t length) {
  if (!record || !length) return kStatusInvalidArg;
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->findRegular(id);
  if (!r) return kEntityUnknown;
  return entityQueuePrompt(r, true, 0, record, length);
}

Status AuthEntityTable::authEntityQueuePromptMessage(uint32_t id, uint16_t kind, uint64_t length,
                                                     const uint8_t* data) {
  if (length && !data) return kStatusInvalidArg;
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->findRegular(id);
  if (!r) return kEntityUnknown;
  return entityQueuePrompt(r, false, kind, data, length);
}

void AuthEntityTable::authEntityFlushQueuedPrompts(uint32_t id) {
  std::array<EntityQueuedPrompt, kAuthEntityQueuedPrompts> taken;
  {
    std::lock_guard<std::mutex> g(state_->lock);
    EntityRecord* r = state_->findRegular(id);
    if (!r) return;
    taken.swap(r->prompts);
  }
  for (auto& e : taken) {
    if (!e.used) continue;
    if (e.isRecord)
      state_->outlet->sendPromptRecord(e.data.data(), static_cast<uint32_t>(e.data.size()), id);
    else if (e.kind)
      state_->outlet->sendRawPrompt(e.kind, e.data.size(), e.data.data(), id);
    if (!e.data.empty()) OPENSSL_cleanse(e.data.data(), e.data.size());
  }
}

void AuthEntityTable::authEntityPostNotice(uint32_t kind, uint32_t value, const char16_t* text) {
  // The status text to every regular entity not logged off: {u32 value, text
  // with its terminator}; the lock is not held while sending.
  std::vector<uint32_t> ids;
  {
    std::lock_guard<std::mutex> g(state_->lock);
    for (uint32_t i = 0; i < kAuthEntityRegularCount; ++i)
      if (state_->slots[i] && !state_->slots[i]->loggedOff) ids.push_back(i);
  }
  if (ids.empty()) return;
  std::vector<uint8_t> request(4);
  std::memcpy(request.data(), &value, 4);
  if (text) {
    const uint32_t n = entityUnits(text, 0xFFFF);
    const auto* p = reinterpret_cast<const uint8_t*>(text);
    request.insert(request.end(), p, p + (n + 1) * 2);
  }
  for (uint32_t id : ids)
    state_->outlet->sendRawPrompt(static_cast<uint16_t>(kind), request.size(), request.data(), id);
}

// --- bindings ------------------------------------------------------------------------

Status AuthEntityTable::authEntityAttachBinding(uint32_t id, uint32_t bindingId, uint32_t sessionValue) {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> g(s.lock);
    EntityRecord* r = s.find(id);
    if (!r) return kEntityUnknown;
    for (const auto& a : r->attachments)
      if (a.bindingId == bindingId) return kStatusSuccess;
    r->attachments.insert(r->attachments.begin(), EntityAttachment{bindingId, sessionValue, false});
  }
  if (sessionValue == 0) {
    s.passthroughMode = krv::getDefaultPassthruMode();
    const uint32_t entity = id;
    s.outlet->postEvent(static_cast<uint32_t>(AuthEventCode::USER_CONNECTED), bindingId, 4, &entity, false);
  }
  return kStatusSuccess;
}

void AuthEntityTable::authEntityOnUserConnected(uint32_t id, uint32_t bindingId, uint32_t value) {
  authEntityAttachBinding(id, bindingId, value);
}

uint32_t AuthEntityTable::authEntityFirstBinding(uint32_t id) {
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->find(id);
  if (r && !r->attachments.empty() && r->attachments.front().bindingId != kAuthEntityAllBindings)
    return r->attachments.front().bindingId;
  return state_->currentBinding;
}

uint32_t AuthEntityTable::authEntitySoleEntityForBinding(uint32_t bindingId) {
  std::lock_guard<std::mutex> g(state_->lock);
  if (state_->regular != 1) return kAuthEntityNone;
  for (uint32_t i = 0; i < kAuthEntityRegularCount; ++i) {
    const EntityRecord* r = state_->slots[i].get();
    if (!r) continue;
    if (r->presence == 2) return kAuthEntityNone;
    for (const EntityAttachment& a : r->attachments)
      if (a.bindingId == bindingId) return kAuthEntityNone;
    return i;
  }
  return kAuthEntityNone;
}

bool AuthEntityTable::authEntityIsSmartCardMode(uint32_t id) {
  std::lock_guard<std::mutex> g(state_->lock);
  const EntityRecord* r = state_->find(id);
  return r && r->smartCardMode;
}

void AuthEntityTable::authEntityClearCredentialsReset(uint32_t id) {
  std::lock_guard<std::mutex> g(state_->lock);
  if (EntityRecord* r = state_->find(id)) r->credentialsReset = false;
}

void AuthEntityTable::authEntityClearSession(uint32_t id) {
  authEntitySetSecret(id, u"");
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->find(id);
  if (!r) return;
  state_->setHold(*r, false, 0);
  r->authenticated = true;
}

void AuthEntityTable::authEntityMarkAuthWithoutNotice(uint32_t id) {
  std::lock_guard<std::mutex> g(state_->lock);
  if (EntityRecord* r = state_->find(id)) r->authWithoutNotice = true;
}

void AuthEntityTable::authEntityClearAuthWithoutNotice(uint32_t id) {
  std::lock_guard<std::mutex> g(state_->lock);
  if (EntityRecord* r = state_->find(id)) r->authWithoutNotice = false;
}

bool AuthEntityTable::authEntityWasAuthWithoutNotice(uint32_t id) {
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->find(id);
  return r ? r->authWithoutNotice : true;
}

bool AuthEntityTable::authEntityIsNoticeSuppressed(uint32_t id) {
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->findRegular(id);
  return r && r->noticeSuppressed;
}

void AuthEntityTable::authEntityClearNoticeSuppression(uint32_t id) {
  std::lock_guard<std::mutex> g(state_->lock);
  if (EntityRecord* r = state_->findRegular(id)) r->noticeSuppressed = false;
}

void AuthEntityTable::authEntitySuppressNotice(uint32_t id) {
  std::lock_guard<std::mutex> g(state_->lock);
  if (EntityRecord* r = state_->findRegular(id)) r->noticeSuppressed = true;
}

bool AuthEntityTable::authEntityHasTray(uint32_t id) {
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->findRegular(id);
  return r && r->presence == kAuthPresenceAtTray;
}

void AuthEntityTable::authEntityClearAuthenticated(uint32_t id) {
  std::lock_guard<std::mutex> g(state_->lock);
  if (EntityRecord* r = state_->find(id)) r->authenticated = false;
}

Status AuthEntityTable::authEntityGetSecurIdAuthenticator(uint32_t id, char16_t* out, uint32_t units) {
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->find(id);
  if (!r) return kEntityUnknown;
  return state_->read(r->securId, out, units);
}

Status AuthEntityTable::authEntitySetSecurIdAuthenticator(uint32_t id, const char16_t* name) {
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->find(id);
  if (!r) return kEntityUnknown;
  state_->store(r->securId, name);
  return kStatusSuccess;
}

void AuthEntityTable::authEntityMarkCredentialsReset(uint32_t id) {
  std::lock_guard<std::mutex> g(state_->lock);
  if (EntityRecord* r = state_->find(id)) r->credentialsReset = true;
}

void AuthEntityTable::authEntitySetSmartCardMode(uint32_t id, bool on) {
  std::lock_guard<std::mutex> g(state_->lock);
  if (EntityRecord* r = state_->find(id)) r->smartCardMode = on;
}

bool AuthEntityTable::authEntityHasSavedUser(uint32_t id) {
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->find(id);
  return r && r->savedUser.length != 0;
}

Status AuthEntityTable::authEntityUseSavedCredentials(uint32_t id) {
  char16_t user[kAuthEntityStringUnits + 1] = {};
  char16_t domain[kAuthEntityStringUnits + 1] = {};
  Status st;
  const std::string scope = currentCredentialScope();
  {
    std::lock_guard<std::mutex> g(state_->lock);
    EntityRecord* r = state_->find(id);
    if (!r) return kEntityUnknown;
    state_->bindCredentialsLocked(*r, scope);
    st = state_->read(r->savedUser, user, kAuthEntityStringUnits + 1);
    if (st == kStatusSuccess) st = state_->read(r->savedDomain, domain, kAuthEntityStringUnits + 1);
    if (st == kStatusSuccess) {
      state_->store(r->user, user);
      state_->store(r->domain, domain);
      state_->store(r->secret, u"");
    }
  }
  OPENSSL_cleanse(user, sizeof user);
  OPENSSL_cleanse(domain, sizeof domain);
  return st;
}

uint32_t AuthEntityTable::currentBinding() const { return state_->currentBinding; }
uint32_t AuthEntityTable::cachedPassthroughMode() const { return state_->passthroughMode; }

void AuthEntityTable::authSetCurrentBinding(uint32_t bindingId) { state_->currentBinding = bindingId; }

void AuthEntityTable::authClearCurrentBinding(uint32_t bindingId) {
  uint32_t expected = bindingId;
  state_->currentBinding.compare_exchange_strong(expected, kAuthEntityAllBindings);
}

void AuthEntityTable::authEntityDetachBinding(uint32_t id, uint32_t bindingId) {
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->find(id);
  if (!r) return;
  std::erase_if(r->attachments, [&](const EntityAttachment& a) { return a.bindingId == bindingId; });
}

void AuthEntityTable::authEntityDetachBindingEverywhere(uint32_t bindingId) {
  std::lock_guard<std::mutex> g(state_->lock);
  for (auto& slot : state_->slots)
    if (slot)
      std::erase_if(slot->attachments, [&](const EntityAttachment& a) { return a.bindingId == bindingId; });
}

void AuthEntityTable::authEntityMarkBindingReleased(uint32_t id, uint32_t bindingId) {
  std::lock_guard<std::mutex> g(state_->lock);
  EntityRecord* r = state_->findRegular(id);
  if (!r) return;
  for (auto& a : r->attachments)
    if (a.bindingId == bindingId) a.released = true;
}

void AuthEntityTable::authEntityReportConnectionState(uint32_t, uint32_t value) {
  // Of the binding entity events only INTERNAL_UNBIND_BYPASSED changes the
  // connection state the session core shows.
  if (value != 1008) return;
  const bool noUsers = authEntityUserCount() == 0;
  const uint32_t mode = state_->passthroughMode;
  if (krv::isTrayMenuEnabled() || (noUsers && (mode == 1 || mode == 2)))
    state_->outlet->postConnectionState(false, true, 50);
  else
    state_->outlet->postConnectionState(true, false, 0);
}

bool AuthEntityTable::authEntityIsSoleUser(uint32_t id, uint32_t skip) {
  if (skip || id >= kAuthEntityRegularCount) return id < kAuthEntityRegularCount;
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->slots[id] && state_->regular == 1;
}

bool AuthEntityTable::authEntityCheckMultipleUsers() {
  std::lock_guard<std::mutex> g(state_->lock);
  const bool multiple = state_->hasMultipleLocked(true);
  if (multiple) state_->logAll();
  return multiple;
}

bool AuthEntityTable::authEntityOutOfIds() {
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->tableFull;
}

// --- desktop events ----------------------------------------------------------------

uint32_t AuthEntityTable::authEntityFindByKey(uint32_t key) {
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->findKeyLocked(key);
}

Status AuthEntityTable::authEntityOnUserAtDesktop(uint32_t key, const char16_t* name) {
  State& s = *state_;
  uint32_t id;
  {
    std::lock_guard<std::mutex> g(s.lock);
    id = s.findKeyLocked(key);
    if (id != kAuthEntityNone) {
      EntityRecord& r = *s.slots[id];
      if (r.presence == kAuthPresenceAtTray || r.presence == kAuthPresenceAtDesktop) return kStatusSuccess;
      if (name) {
        std::memset(r.name, 0, sizeof r.name);
        std::memcpy(r.name, name, entityUnits(name, kAuthEntityStringUnits) * 2);
      }
      r.presence = kAuthPresenceAtDesktop;
    }
  }
  if (id == kAuthEntityNone) {
    id = authEntityCreate(key, name, kAuthPresenceAtDesktop);
    if (id == kAuthEntityNone) return kStatusSuccess;
  }
  s.outlet->postEvent(static_cast<uint32_t>(AuthEventCode::USER_AT_DESKTOP), kAuthEntityAllBindings, 4, &id, false);
  return kStatusSuccess;
}

Status AuthEntityTable::authEntityOnUserAtTray(uint32_t key) {
  State& s = *state_;
  uint32_t id;
  uint32_t earlier = 0;
  {
    std::lock_guard<std::mutex> g(s.lock);
    id = s.findKeyLocked(key);
    if (id != kAuthEntityNone) {
      earlier = s.slots[id]->presence;
      s.slots[id]->presence = kAuthPresenceAtTray;
    }
  }
  if (id == kAuthEntityNone) {
    id = authEntityCreate(key, nullptr, kAuthPresenceAtTray);
    if (isValidEntityId(id))
      s.outlet->postEvent(static_cast<uint32_t>(AuthEventCode::USER_AT_DESKTOP), kAuthEntityAllBindings, 4, &id,
                          false);
    krv::evt::report(krv::auth::EV_SSI_KRLOGON_NOT_SIGNALED, kEvtLevelWarning, key);
    authEntityFlushQueuedPrompts(id);
    return kStatusSuccess;
  }
  if (earlier != kAuthPresenceAtDesktop)
    s.outlet->postEvent(static_cast<uint32_t>(AuthEventCode::USER_AT_DESKTOP), kAuthEntityAllBindings, 4, &id, false);
  s.outlet->postEvent(static_cast<uint32_t>(AuthEventCode::USER_AT_DESKTOP_WITH_TRAY), kAuthEntityAllBindings, 4, &id,
                      false);
  authEntityFlushQueuedPrompts(id);
  // A pending info notice is handed to the prompt bridge when it lands; it
  // counts as handled here either way.
  if (authEntityGetNoticeValue(id) != 0xFFFFFFFFu && !authEntityIsNoticeShown(id)) authEntityMarkNoticeShown(id);
  return kStatusSuccess;
}

void AuthEntityTable::authEntityMarkLoggedOff(uint32_t id) {
  std::lock_guard<std::mutex> g(state_->lock);
  if (EntityRecord* r = state_->findRegular(id)) r->loggedOff = true;
}

namespace {
void entityLogoffDelayExpired(void* context, void* context2) {
  auto* table = static_cast<AuthEntityTable*>(context);
  table->authEntityDelete(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context2)));
}
}  // namespace

void AuthEntityTable::authEntityOnDesktopUserLogoff(uint32_t key) {
  State& s = *state_;
  const uint32_t id = authEntityFindByKey(key);
  if (id == kAuthEntityNone) return;
  uint32_t delay = 0;
  if (krv::configGetDwordSetting(kEntityLogoffDelaySetting, &delay) != kStatusSuccess) delay = 0;
  bool deleteNow = delay == 0;
  if (!deleteNow) {
    std::lock_guard<std::mutex> g(s.lock);
    EntityRecord* r = s.findRegular(id);
    if (!r) return;
    if (r->attachments.empty()) {
      deleteNow = true;
    } else {
      if (r->logoffTimer) cancelDelayedCallback(r->logoffTimer);
      r->logoffTimer = scheduleDelayedCallback(delay * 1000, entityLogoffDelayExpired, this,
                                               reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
      if (r->logoffTimer) {
        r->presence = kAuthPresenceLoggingOff;
        krv::evt::report(krv::auth::EV_SSI_LOGOFF_DELAY, kEvtLevelDebug, delay);
      } else {
        deleteNow = true;
      }
    }
  }
  if (deleteNow) authEntityDelete(id);
}

// --- per-user encrypted values ---------------------------------------------------------

Status AuthEntityTable::authEntityStoreUserValue(uint32_t id, const void* data, uint32_t length,
                                                 const char* valueName, const char* subkey) {
  if (!data || !length || !valueName) return kStatusInvalidArg;
  char16_t name[kAuthEntityStringUnits + 1] = {};
  {
    std::lock_guard<std::mutex> g(state_->lock);
    EntityRecord* r = state_->findRegular(id);
    if (!r) return kStatusFail;
    std::memcpy(name, r->name, sizeof name);
  }
  const uint32_t nameBytes = entityUnits(name, kAuthEntityStringUnits) * 2;
  std::vector<uint8_t> value(nameBytes + length);
  std::memcpy(value.data(), name, nameBytes);
  std::memcpy(value.data() + nameBytes, data, length);
  const Status st = krv::configSetEncryptedBinary(value.data(), static_cast<uint32_t>(value.size()), valueName,
                                                  subkey, krv::ConfigScope::ProfileCurrentSubkey, 2);
  OPENSSL_cleanse(value.data(), value.size());
  return st;
}

Status AuthEntityTable::authEntityReadUserValue(uint32_t id, void* out, uint32_t* inOutLength, const char* valueName,
                                                const char* subkey) {
  if (!inOutLength || !valueName) return kStatusInvalidArg;
  uint32_t size = 0;
  if (krv::configGetEncryptedBinary(nullptr, &size, valueName, subkey, krv::ConfigScope::ProfileCurrentSubkey, 2) !=
      kStatusMoreData)
    return kStatusFail;
  std::vector<uint8_t> value(size);
  Status st = krv::configGetEncryptedBinary(value.data(), &size, valueName, subkey,
                                            krv::ConfigScope::ProfileCurrentSubkey, 2);
  if (st != kStatusSuccess) {
    OPENSSL_cleanse(value.data(), value.size());
    return st;
  }
  char16_t name[kAuthEntityStringUnits + 1] = {};
  bool known = false;
  {
    std::lock_guard<std::mutex> g(state_->lock);
    if (EntityRecord* r = state_->findRegular(id)) {
      std::memcpy(name, r->name, sizeof name);
      known = true;
    }
  }
  const uint32_t nameBytes = entityUnits(name, kAuthEntityStringUnits) * 2;
  if (!known || nameBytes == 0 || size <= nameBytes || std::memcmp(value.data(), name, nameBytes) != 0) {
    st = kStatusFail;
  } else {
    const uint32_t rest = size - nameBytes;
    if (!out || *inOutLength < rest) {
      *inOutLength = rest;
      st = kStatusMoreData;
    } else {
      std::memcpy(out, value.data() + nameBytes, rest);
      *inOutLength = rest;
      st = kStatusSuccess;
    }
  }
  OPENSSL_cleanse(value.data(), value.size());
  return st;
}

AuthEntityTable& authEntityTableInstance() {
  static AuthEntityTable table;
  return table;
}
