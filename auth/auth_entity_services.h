// What the authentication engine's core asks of its authenticated-entity
// table: the calls the thread, the router, the binding context and the
// teardown make. The entity table provides them by installing its
// AuthEntityTableServices; while none is installed there is no entity: no
// user has one, nothing is linked, and the table cannot be started
// (authEntityInit answers 0x80000012, so the engine does not start without
// it). Tests install the one shared double (tests/fixtures/fake_entity_table.h).
//
// Lock order: the prompt sender's lock, then the table's lock, then the
// event queue's lock (the table may post while it holds its own).
#pragma once

#include <cstdint>

#include "core/status.h"
#include "services/auth/auth_services.h"  // kAuthEntityNone

class AuthEntityTableServices {
 public:
  virtual ~AuthEntityTableServices() = default;
  virtual Status authEntityInit() = 0;
  virtual void authEntityShutdown() = 0;
  // True once the table has run out of entity ids (no binding can be made).
  virtual bool authEntityOutOfIds() = 0;
  virtual uint32_t authEntityRegularCount() = 0;
  virtual Status authEntityResetCredentials(uint32_t entityId) = 0;
  // Resets the credentials of the one regular entity; 0xFFFFFFFF (changing
  // nothing) unless exactly one exists.
  virtual Status authEntityResetSoleCredentials() = 0;
  // Entity events the "auth" thread hands on.
  virtual void authEntityOnDesktopUserLogoff(uint32_t userId) = 0;
  virtual void authEntityReportConnectionState(uint32_t bindingId, uint32_t value) = 0;
  virtual void authEntityOnUserConnected(uint32_t entityId, uint32_t bindingId, uint32_t value) = 0;
  // Links between bindings and entities.
  virtual void authSetCurrentBinding(uint32_t bindingId) = 0;
  virtual void authClearCurrentBinding(uint32_t bindingId) = 0;
  virtual void authEntityDetachBinding(uint32_t entityId, uint32_t bindingId) = 0;
  virtual void authEntityDetachBindingEverywhere(uint32_t bindingId) = 0;
  virtual void authEntityMarkBindingReleased(uint32_t entityId, uint32_t bindingId) = 0;
  virtual bool authEntityIsSoleUser(uint32_t entityId, uint32_t authenticationMode) = 0;
  // The entity's last credential type (0 when unknown) and the end of its
  // credential hold (0x80070027 for none or an unknown id).
  virtual uint32_t authEntityGetCredentialType(uint32_t entityId) = 0;
  virtual Status authEntityEndHold(uint32_t entityId) = 0;
  // A value stored for the entity's user (encrypted, scope 3): 0x80000006 for
  // no data or name; reading with a short or null buffer gives 0x80000007 and
  // the length needed.
  virtual Status authEntityStoreUserValue(uint32_t entityId, const void* data, uint32_t length,
                                          const char* valueName, const char* subkey) = 0;
  virtual Status authEntityReadUserValue(uint32_t entityId, void* out, uint32_t* inOutLength,
                                         const char* valueName, const char* subkey) = 0;
  virtual bool authEntityCheckMultipleUsers() = 0;
  // The session core's status text, broadcast to the entities' prompts.
  virtual void authEntityPostNotice(uint32_t kind, uint32_t value, const char16_t* text) = 0;
  // The entry points of AuthEngineServices that are the table's.
  virtual uint32_t authEntityFindByKey(uint32_t key) = 0;
  virtual Status authEntityOnUserAtDesktop(uint32_t key, const char16_t* name) = 0;
  virtual Status authEntityOnUserAtTray(uint32_t key) = 0;
  virtual void authEntityMarkLoggedOff(uint32_t id) = 0;
  // Entities the continuity exchange makes and names (the default entity
  // for an authenticated device): the key 0xFFFFFFFE asks for it.
  virtual bool authEntityIsHeld(uint32_t id) = 0;
  virtual uint32_t authEntityCreate(uint32_t key, const char16_t* name, uint32_t presence) = 0;
  virtual Status authEntityStoreCredentials(uint32_t id, const char16_t* user, const char16_t* domain,
                                            const char16_t* secret) = 0;

  // --- What the Binding and Bound machines look up.
  virtual bool authEntityExists(uint32_t id) = 0;
  virtual void authEntityDelete(uint32_t id) = 0;
  // An entity at the desktop or the tray (presence 3 or 4), or 0xFFFFFFFF.
  virtual uint32_t authEntityFindAtDesktop() = 0;
  // The last disconnect reason (73 does not replace a recorded 12).
  virtual void authEntitySetLastReason(uint32_t id, uint32_t reason) = 0;
  virtual uint32_t authEntityGetLastReason(uint32_t id) = 0;
  // The only regular entity, when its presence is not 2 and the binding is
  // not attached to it yet; else 0xFFFFFFFF.
  virtual uint32_t authEntitySoleEntityForBinding(uint32_t bindingId) = 0;
  // The entity authenticates with a smart card ("SmartCardMode" 1 when made).
  virtual bool authEntityIsSmartCardMode(uint32_t id) = 0;
  // The stored secret replaced (fast reconnect clears it) and the stored
  // credentials read (sizes in UTF-16 units; each buffer optional).
  virtual Status authEntitySetSecret(uint32_t id, const char16_t* secret) = 0;
  virtual Status authEntityGetCredentials(uint32_t id, char16_t* user, uint32_t userUnits, char16_t* domain,
                                          uint32_t domainUnits, char16_t* secret, uint32_t secretUnits) = 0;
  // The UserAuth machine's marks: the credentials-reset mark cleared; the
  // session cleared (authenticated, hold ended, secret emptied); the hold
  // started; the auth-without-notice and notice-suppressed marks; the
  // info-notice bookkeeping and the presence at the tray.
  virtual void authEntityClearCredentialsReset(uint32_t id) = 0;
  virtual void authEntityClearSession(uint32_t id) = 0;
  virtual Status authEntityStartHold(uint32_t id, uint32_t bindingId, uint64_t deadline) = 0;
  virtual void authEntityMarkAuthWithoutNotice(uint32_t id) = 0;
  virtual void authEntityClearAuthWithoutNotice(uint32_t id) = 0;
  virtual bool authEntityWasAuthWithoutNotice(uint32_t id) = 0;
  virtual bool authEntityIsNoticeSuppressed(uint32_t id) = 0;
  virtual void authEntityClearNoticeSuppression(uint32_t id) = 0;
  virtual uint32_t authEntityGetNoticeValue(uint32_t id) = 0;
  virtual bool authEntityIsNoticeShown(uint32_t id) = 0;
  virtual void authEntityMarkNoticeShown(uint32_t id) = 0;
  virtual bool authEntityHasTray(uint32_t id) = 0;
  virtual Status authEntityRaiseState(uint32_t id, uint32_t stage) = 0;
  // What a successful user authentication records on its entity: the
  // credential-expiry timer, the credential type; the qualified name read.
  virtual Status authEntityArmCredentialExpiry(uint32_t id) = 0;
  virtual Status authEntitySetCredentialType(uint32_t id, uint32_t type) = 0;
  virtual Status authEntityGetQualifiedName(uint32_t id, char16_t* out, uint32_t units) = 0;
  // GettingCreds: the pending info-notice value, whether a saved user name
  // exists, and the saved credentials made current (the secret cleared).
  virtual Status authEntitySetNoticeValue(uint32_t id, uint32_t value) = 0;
  virtual bool authEntityHasSavedUser(uint32_t id) = 0;
  virtual Status authEntityUseSavedCredentials(uint32_t id) = 0;
  // The credential dialogs: the entity's stage and authenticated mark, the
  // mark cleared, and the password-changed mark.
  virtual uint32_t authEntityGetStage(uint32_t id) = 0;
  virtual bool authEntityIsAuthenticated(uint32_t id) = 0;
  virtual void authEntityClearAuthenticated(uint32_t id) = 0;
  virtual bool authEntityIsFlag48Set(uint32_t id) = 0;
  // The SecurID authenticator name kept with the entity's credentials.
  virtual Status authEntityGetSecurIdAuthenticator(uint32_t id, char16_t* out, uint32_t units) = 0;
  virtual Status authEntitySetSecurIdAuthenticator(uint32_t id, const char16_t* name) = 0;
  // The certificate dialog: the credentials-reset mark (read: true when
  // unknown) and the entity's smart-card mode.
  virtual bool authEntityWereCredentialsReset(uint32_t id) = 0;
  virtual void authEntityMarkCredentialsReset(uint32_t id) = 0;
  virtual void authEntitySetSmartCardMode(uint32_t id, bool on) = 0;

  // --- NTLM password change: a changed password's success suppresses the
  // entity's next info notice. ---
  virtual void authEntitySuppressNotice(uint32_t id) = 0;

  // --- The EAP user and device machines: the entity marked done with a
  // credential type, and its password-changed mark set and cleared. ---
  virtual Status authEntityMarkAuthenticated(uint32_t id, uint32_t credentialType) = 0;
  virtual Status authEntitySetFlag48(uint32_t id) = 0;
  virtual Status authEntityClearFlag48(uint32_t id) = 0;
  // --- end of the EAP machines' block ---
};

// The answers while no entity table is installed: there is no entity, no
// user has one, nothing is linked, and the table cannot be started.
class MissingEntityTable : public AuthEntityTableServices {
 public:
  Status authEntityInit() override { return kStatusNotInitialized; }
  void authEntityShutdown() override {}
  bool authEntityOutOfIds() override { return false; }
  uint32_t authEntityRegularCount() override { return 0; }
  Status authEntityResetCredentials(uint32_t) override { return kStatusNotInitialized; }
  Status authEntityResetSoleCredentials() override { return kStatusAuthNoSingleEntity; }
  void authEntityOnDesktopUserLogoff(uint32_t) override {}
  void authEntityReportConnectionState(uint32_t, uint32_t) override {}
  void authEntityOnUserConnected(uint32_t, uint32_t, uint32_t) override {}
  void authSetCurrentBinding(uint32_t) override {}
  void authClearCurrentBinding(uint32_t) override {}
  void authEntityDetachBinding(uint32_t, uint32_t) override {}
  void authEntityDetachBindingEverywhere(uint32_t) override {}
  void authEntityMarkBindingReleased(uint32_t, uint32_t) override {}
  bool authEntityIsSoleUser(uint32_t, uint32_t) override { return false; }
  uint32_t authEntityGetCredentialType(uint32_t) override { return 0; }
  Status authEntityEndHold(uint32_t) override { return makeStatus(0x80070027); }
  Status authEntityStoreUserValue(uint32_t, const void*, uint32_t, const char*, const char*) override {
    return kStatusFail;
  }
  Status authEntityReadUserValue(uint32_t, void*, uint32_t*, const char*, const char*) override { return kStatusFail; }
  bool authEntityCheckMultipleUsers() override { return false; }
  void authEntityPostNotice(uint32_t, uint32_t, const char16_t*) override {}
  uint32_t authEntityFindByKey(uint32_t) override { return kAuthEntityNone; }
  Status authEntityOnUserAtDesktop(uint32_t, const char16_t*) override { return kStatusNotInitialized; }
  Status authEntityOnUserAtTray(uint32_t) override { return kStatusNotInitialized; }
  void authEntityMarkLoggedOff(uint32_t) override {}
  bool authEntityIsHeld(uint32_t) override { return false; }
  uint32_t authEntityCreate(uint32_t, const char16_t*, uint32_t) override { return kAuthEntityNone; }
  Status authEntityStoreCredentials(uint32_t, const char16_t*, const char16_t*, const char16_t*) override {
    return makeStatus(0x80070027);
  }
  // What the Binding and Bound machines look up: a table without entities.
  bool authEntityExists(uint32_t) override { return false; }
  void authEntityDelete(uint32_t) override {}
  uint32_t authEntityFindAtDesktop() override { return 0xFFFFFFFFu; }
  void authEntitySetLastReason(uint32_t, uint32_t) override {}
  uint32_t authEntityGetLastReason(uint32_t) override { return 0; }
  uint32_t authEntitySoleEntityForBinding(uint32_t) override { return 0xFFFFFFFFu; }
  bool authEntityIsSmartCardMode(uint32_t) override { return false; }
  Status authEntitySetSecret(uint32_t, const char16_t*) override { return kStatusFail; }
  Status authEntityGetCredentials(uint32_t, char16_t*, uint32_t, char16_t*, uint32_t, char16_t*, uint32_t) override {
    return kStatusFail;
  }
  void authEntityClearCredentialsReset(uint32_t) override {}
  void authEntityClearSession(uint32_t) override {}
  Status authEntityStartHold(uint32_t, uint32_t, uint64_t) override { return kStatusFail; }
  void authEntityMarkAuthWithoutNotice(uint32_t) override {}
  void authEntityClearAuthWithoutNotice(uint32_t) override {}
  bool authEntityWasAuthWithoutNotice(uint32_t) override { return true; }
  bool authEntityIsNoticeSuppressed(uint32_t) override { return false; }
  void authEntityClearNoticeSuppression(uint32_t) override {}
  uint32_t authEntityGetNoticeValue(uint32_t) override { return 0xFFFFFFFFu; }
  bool authEntityIsNoticeShown(uint32_t) override { return true; }
  void authEntityMarkNoticeShown(uint32_t) override {}
  bool authEntityHasTray(uint32_t) override { return false; }
  Status authEntityRaiseState(uint32_t, uint32_t) override { return kStatusFail; }
  Status authEntityArmCredentialExpiry(uint32_t) override { return kStatusFail; }
  Status authEntitySetCredentialType(uint32_t, uint32_t) override { return kStatusFail; }
  Status authEntityGetQualifiedName(uint32_t, char16_t*, uint32_t) override { return kStatusFail; }
  Status authEntitySetNoticeValue(uint32_t, uint32_t) override { return kStatusFail; }
  bool authEntityHasSavedUser(uint32_t) override { return false; }
  Status authEntityUseSavedCredentials(uint32_t) override { return kStatusFail; }
  uint32_t authEntityGetStage(uint32_t) override { return 0; }
  bool authEntityIsAuthenticated(uint32_t) override { return false; }
  void authEntityClearAuthenticated(uint32_t) override {}
  bool authEntityIsFlag48Set(uint32_t) override { return false; }
  Status authEntityGetSecurIdAuthenticator(uint32_t, char16_t*, uint32_t) override { return kStatusFail; }
  Status authEntitySetSecurIdAuthenticator(uint32_t, const char16_t*) override { return kStatusFail; }
  bool authEntityWereCredentialsReset(uint32_t) override { return true; }
  void authEntityMarkCredentialsReset(uint32_t) override {}
  void authEntitySetSmartCardMode(uint32_t, bool) override {}
  void authEntitySuppressNotice(uint32_t) override {}
  Status authEntityMarkAuthenticated(uint32_t, uint32_t) override { return kStatusFail; }
  Status authEntitySetFlag48(uint32_t) override { return kStatusFail; }
  Status authEntityClearFlag48(uint32_t) override { return kStatusFail; }
};

// Installs the table (null: none). The caller keeps ownership.
void setAuthEntityTableServices(AuthEntityTableServices* services);
// Whether a table is installed.
bool authEntityTableInstalled();
// The installed table, or the answers of a missing one.
AuthEntityTableServices& authEntityTable();
