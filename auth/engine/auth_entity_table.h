// The authenticated-entity table: the engine's process-wide memory of who is
// being authenticated. Slots 0 to 49 hold the desktop users (regular
// entities, made for a numeric user id, their key); slot 53 holds the default
// entity 12345 that stands for the device. Each entity carries its presence,
// stage, credential hold, notice bookkeeping, the bindings that
// authenticated it, its prompt bookkeeping and its credentials.
//
// Credentials are kept as protected strings: a 512-byte buffer (255 UTF-16
// units and a terminator, the rest random padding) encrypted with AES-256-CBC
// under the table key with a fresh random IV per string; plaintext exists
// only in the callers' buffers and wiped temporaries. The table key is
// locked in memory and wiped at shutdown; nothing of it is written anywhere.
//
// One lock guards the table (not recursive). Lock order: the prompt bridge,
// then this table, then the event queue: TOO_MANY_USERS is the one event
// posted while the table lock is held. The logoff delay and the credential
// expiry run on the timer service; the hold deadline reads the process
// clock's wall time, so tests drive all three with the virtual clock.
//
// AuthEntityTable is the real AuthEntityTableServices; authCreateThread
// installs the process-wide instance unless a table is already installed.
#pragma once

#include <cstdint>
#include <memory>

#include "auth/auth_entity_services.h"

constexpr uint32_t kAuthEntityDefaultId = 12345;
constexpr uint32_t kAuthEntityDefaultSlot = 53;
constexpr uint32_t kAuthEntitySlotCount = 54;
constexpr uint32_t kAuthEntityAskDefault = 0xFFFFFFFEu;  // key asking for the default entity
constexpr uint32_t kAuthEntityAllBindings = 0x4031966;
constexpr uint32_t kAuthEntityStringUnits = 255;         // units kept of a string
constexpr uint32_t kAuthEntityQueuedPrompts = 10;
constexpr uint32_t kAuthEntityCredentialExpiryMs = 120000;

enum AuthEntityPresence : uint32_t {
  kAuthPresenceLoggingOff = 1,
  kAuthPresenceAtDesktop = 3,
  kAuthPresenceAtTray = 4,
  kAuthPresenceDefault = 5,
};

// Where the table's events and reports go. The default sends them to the
// engine's queue and the session core; tests record them.
class AuthEntityOutlet {
 public:
  virtual ~AuthEntityOutlet() = default;
  // An authentication event to a binding (0x4031966: all), at the queue's
  // tail or head.
  virtual void postEvent(uint32_t code, uint32_t bindingId, uint32_t length, const void* payload, bool front) = 0;
  // clientPostConnectionState and clientSchedulePolicyEvaluation of the session core.
  virtual void postConnectionState(bool connected, bool bypass, uint32_t reason) = 0;
  virtual void schedulePolicyEvaluation() = 0;
  // The prompt bridge's senders for queued prompts: a prompt record (its
  // bytes) or a raw request of a notification kind.
  virtual void sendPromptRecord(const uint8_t* record, uint32_t length, uint32_t entityId) = 0;
  virtual void sendRawPrompt(uint16_t kind, uint64_t length, const uint8_t* data, uint32_t entityId) = 0;
};

class AuthEntityTable final : public AuthEntityTableServices {
 public:
  // Null outlet: the engine's queue and the session core.
  explicit AuthEntityTable(AuthEntityOutlet* outlet = nullptr);
  ~AuthEntityTable() override;
  AuthEntityTable(const AuthEntityTable&) = delete;
  AuthEntityTable& operator=(const AuthEntityTable&) = delete;

  // --- life cycle and lookup ---
  Status authEntityTableInit();
  void authEntityTableShutdown();
  // New or existing entity id, 12345 for key 0xFFFFFFFE; 0xFFFFFFFF on failure.
  uint32_t authEntityCreate(uint32_t key, const char16_t* name, uint32_t presence) override;
  bool authEntityExists(uint32_t id) override;
  void authEntityDelete(uint32_t id) override;
  uint32_t authEntityGetKey(uint32_t id);
  uint32_t authEntityUserCount();
  uint32_t authEntitySingleUserId();
  uint32_t authEntityFindAtDesktop() override;
  uint32_t authEntityFindLoggingOff();
  uint32_t authEntityGetPresence(uint32_t id);
  Status authEntitySetPresence(uint32_t id, uint32_t presence);
  bool authEntityHasMultipleUsers(bool countLoggedOff);
  bool authEntityIsLoggedOff(uint32_t id);
  // The name (at most 255 units) into `out` of `units` units, terminated.
  Status authEntityGetName(uint32_t id, char16_t* out, uint32_t units);

  // --- credentials ---
  Status authEntityStoreCredentials(uint32_t id, const char16_t* user, const char16_t* domain,
                                    const char16_t* secret) override;
  // Sizes in UTF-16 units; each buffer optional.
  Status authEntityGetCredentials(uint32_t id, char16_t* user, uint32_t userUnits, char16_t* domain,
                                  uint32_t domainUnits, char16_t* secret, uint32_t secretUnits) override;
  Status authEntityGetQualifiedName(uint32_t id, char16_t* out, uint32_t units) override;
  Status authEntitySetSecret(uint32_t id, const char16_t* secret) override;
  Status authEntitySetCredentialType(uint32_t id, uint32_t type) override;
  Status authEntityArmCredentialExpiry(uint32_t id) override;

  // --- stage, marks and hold ---
  Status authEntityRaiseState(uint32_t id, uint32_t stage) override;
  uint32_t authEntityGetStage(uint32_t id) override;
  Status authEntityMarkAuthenticated(uint32_t id, uint32_t credentialType) override;
  bool authEntityIsAuthenticated(uint32_t id) override;
  // Deadline: FILETIME, 0 until ended explicitly.
  Status authEntityStartHold(uint32_t id, uint32_t bindingId, uint64_t deadline) override;
  bool authEntityIsHeld(uint32_t id) override;
  bool authEntityWereCredentialsReset(uint32_t id) override;
  Status authEntitySetNoticeValue(uint32_t id, uint32_t value) override;
  uint32_t authEntityGetNoticeValue(uint32_t id) override;
  bool authEntityIsNoticeShown(uint32_t id) override;
  void authEntityMarkNoticeShown(uint32_t id) override;
  void authEntitySetLastReason(uint32_t id, uint32_t reason) override;
  uint32_t authEntityGetLastReason(uint32_t id) override;
  // The password-changed mark.
  Status authEntitySetFlag48(uint32_t id) override;
  Status authEntityClearFlag48(uint32_t id) override;
  bool authEntityIsFlag48Set(uint32_t id) override;

  // --- prompts ---
  Status authEntitySetPendingPrompt(uint32_t id, uint32_t kind);
  Status authEntityClearPendingPrompt(uint32_t id, uint32_t kinds);
  uint32_t authEntityGetPendingPrompts(uint32_t id);
  // Puts the mask back as it was (the prompt bridge's undo).
  Status authEntityRestorePendingPrompts(uint32_t id, uint32_t mask);
  Status authEntityQueuePromptRecord(uint32_t id, const uint8_t* record, uint32_t length);
  Status authEntityQueuePromptMessage(uint32_t id, uint16_t kind, uint64_t length, const uint8_t* data);
  void authEntityFlushQueuedPrompts(uint32_t id);

  // --- bindings ---
  // USER_CONNECTED's {binding id, session value}.
  Status authEntityAttachBinding(uint32_t id, uint32_t bindingId, uint32_t sessionValue);
  uint32_t authEntityFirstBinding(uint32_t id);
  uint32_t authEntitySoleEntityForBinding(uint32_t bindingId) override;
  void authEntityClearCredentialsReset(uint32_t id) override;
  void authEntityClearSession(uint32_t id) override;
  void authEntityMarkAuthWithoutNotice(uint32_t id) override;
  void authEntityClearAuthWithoutNotice(uint32_t id) override;
  bool authEntityWasAuthWithoutNotice(uint32_t id) override;
  bool authEntityIsNoticeSuppressed(uint32_t id) override;
  void authEntityClearNoticeSuppression(uint32_t id) override;
  void authEntitySuppressNotice(uint32_t id) override;
  bool authEntityHasTray(uint32_t id) override;
  bool authEntityHasSavedUser(uint32_t id) override;
  void authEntityClearAuthenticated(uint32_t id) override;
  void authEntityMarkCredentialsReset(uint32_t id) override;
  void authEntitySetSmartCardMode(uint32_t id, bool on) override;
  Status authEntityGetSecurIdAuthenticator(uint32_t id, char16_t* out, uint32_t units) override;
  Status authEntitySetSecurIdAuthenticator(uint32_t id, const char16_t* name) override;
  Status authEntityUseSavedCredentials(uint32_t id) override;
  bool authEntityIsSmartCardMode(uint32_t id) override;
  uint32_t currentBinding() const;
  uint32_t cachedPassthroughMode() const;

  // --- AuthEntityTableServices ---
  Status authEntityInit() override { return authEntityTableInit(); }
  void authEntityShutdown() override { authEntityTableShutdown(); }
  bool authEntityOutOfIds() override;
  uint32_t authEntityRegularCount() override { return authEntityUserCount(); }
  Status authEntityResetCredentials(uint32_t entityId) override;
  Status authEntityResetSoleCredentials() override;
  void authEntityOnDesktopUserLogoff(uint32_t userId) override;
  void authEntityReportConnectionState(uint32_t bindingId, uint32_t value) override;
  void authEntityOnUserConnected(uint32_t entityId, uint32_t bindingId, uint32_t value) override;
  void authSetCurrentBinding(uint32_t bindingId) override;
  void authClearCurrentBinding(uint32_t bindingId) override;
  void authEntityDetachBinding(uint32_t entityId, uint32_t bindingId) override;
  void authEntityDetachBindingEverywhere(uint32_t bindingId) override;
  void authEntityMarkBindingReleased(uint32_t entityId, uint32_t bindingId) override;
  bool authEntityIsSoleUser(uint32_t entityId, uint32_t skip) override;
  uint32_t authEntityGetCredentialType(uint32_t entityId) override;
  Status authEntityEndHold(uint32_t entityId) override;
  Status authEntityStoreUserValue(uint32_t entityId, const void* data, uint32_t length, const char* valueName,
                                  const char* subkey) override;
  Status authEntityReadUserValue(uint32_t entityId, void* out, uint32_t* inOutLength, const char* valueName,
                                 const char* subkey) override;
  bool authEntityCheckMultipleUsers() override;
  void authEntityPostNotice(uint32_t kind, uint32_t value, const char16_t* text) override;
  uint32_t authEntityFindByKey(uint32_t key) override;
  Status authEntityOnUserAtDesktop(uint32_t key, const char16_t* name) override;
  Status authEntityOnUserAtTray(uint32_t key) override;
  void authEntityMarkLoggedOff(uint32_t id) override;

  struct State;  // the table's data (auth_entity_table.cpp)

 private:
  std::unique_ptr<State> state_;
};

// The process-wide table that authCreateThread installs.
AuthEntityTable& authEntityTableInstance();
