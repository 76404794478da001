// The binding context: the per-binding record every state handler receives.
// It is the binding's WrkCtx (pending copies, root and current context), its
// values (the state the machines share: progress flags, entity links, the
// negotiated choices), the key-exchange values the frame and message
// protection read, and the binding's error record. Its reports reach the
// tunnel protocol and the session core through the binding's secured
// connection.
//
// Lives from BINDING to UNBIND; used on the "auth" thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "auth/engine/auth_events.h"
#include "auth/engine/tree_ctx.h"
#include "security/session/message_signing.h"

class c_SecHvxConnectionClnt;
struct NtlmKeyBlock;

constexpr uint32_t kAuthDefaultEntity = 12345;

class BindValues {
 public:
  explicit BindValues(c_SecHvxConnectionClnt* c) : connection(c) {}
  BindValues(const BindValues&) = delete;
  BindValues& operator=(const BindValues&) = delete;
  virtual ~BindValues() = default;

  bool serverSmrAtLeast5_16() const { return smrMajor >= 6 || (smrMajor == 5 && smrMinor > 15); }
  void setServerSmrVersion(uint16_t major, uint16_t minor) {
    smrMajor = major;
    smrMinor = minor;
  }
  bool isEntityLinked(uint32_t id) const;
  // The fast-reconnect token ("FRToken") of the binding's user entity:
  // stored and read through the entity table, deleted from the store, and
  // as attribute 64 {u16 64, u16 length + 6, u16 length, token} from the
  // fast data heap (wiped when freed), or null.
  bool storeFastReconnectToken(const uint8_t* data, uint32_t length);
  bool readFastReconnectToken(uint8_t* buffer, uint32_t* length);
  bool hasFastReconnectToken();
  static void deleteFastReconnectToken();
  uint8_t* buildFastReconnectTokenAttr();
  // The binding's user entity (kept with the authentication values).
  virtual uint32_t bindingUserEntity() const { return 0xFFFFFFFFu; }
  // Ignores 0xFFFFFFFF and ids already attached; counts users except 12345.
  void attachEntity(uint32_t id);
  // Detaches every attached entity from the binding (each told so), or one.
  void detachAllEntities(uint32_t bindingId);
  void unlinkEntity(uint32_t id, uint32_t bindingId);
  // The server's SSI release: marked once; the user entity's attachment
  // counts as released.
  void markSsiReleased(uint32_t bindingId);

  c_SecHvxConnectionClnt* connection;
  uint16_t smrMajor = 0;
  uint16_t smrMinor = 0;
  uint8_t smrVersionSent = 0;
  uint8_t helloSent = 0;
  uint8_t serverCredTypeReceived = 0;
  uint8_t authNegotiated = 0;
  uint8_t ssiReleased = 0;
  uint8_t disconnectReported = 0;
  uint8_t internalUnbind = 0;
  uint8_t userAuthenticated = 0;
  uint32_t attachedUserCount = 0;
  uint8_t noRedirection = 0;
  uint32_t serverCredentialType = 0;
  uint8_t awaitingUser = 0;
  uint8_t awaitingUserAtTray = 0;
  uint8_t firstUserWait = 0;
  uint8_t awaitingSsiRelease = 0;
  uint8_t bound = 0;
  // Progress flags of the Binding and Bound machines.
  uint8_t awaitingServiceReady = 0;
  uint8_t reconnectPending = 0;
  uint8_t implicitAuthDone = 0;
  uint8_t reauthRequested = 0;
  // Re-authentication: the server's notify flag and whether one runs.
  uint8_t reauthNotify = 0;
  uint8_t reauthInProgress = 0;
  std::vector<uint32_t> attachedEntities;
  // Key agreement: the acceptable classes (a mask of class values), the
  // class in force, the server's key-agreement id and CNSA mode.
  uint32_t keyAgreementClasses = 2;
  uint32_t keyAgreementClass = 2;
  uint32_t keyAgreement = 0;
  uint32_t suiteBMode = 1;
  uint8_t userAuthInProgress = 0;
  uint8_t credentialTypeOverridden = 0;
  uint32_t serverAuthType = 0;
  uint8_t deviceAuthenticated = 0;
  // Copies of the key-exchange values: the client's public value and nonce
  // (as its key-exchange message carried them) and the server's.
  std::vector<uint8_t> clientKeyValues;
  std::vector<uint8_t> serverKeyValues;
  // Device authentication runs (DeviceAuth's lifetime).
  uint8_t deviceAuthInProgress = 0;
};

// The credential-reuse values: whether the credential machines must collect
// new credentials, the always-prompt mode (setting 1142 "A_ZAN_AlwaysPrompt":
// 0 not set, 1 always, other values after a disconnect), re-authentication on
// resume (setting 1145) and the error record the next prompt shows.
class WindowsCredsValues {
 public:
  WindowsCredsValues() = default;
  WindowsCredsValues(const WindowsCredsValues&) = delete;
  WindowsCredsValues& operator=(const WindowsCredsValues&) = delete;
  virtual ~WindowsCredsValues() = default;

  // Reads both settings (tracing a set always-prompt mode for the binding).
  void loadCredentialSettings(uint32_t bindingId);
  // Re-reads setting 1142.
  uint32_t getSavePasswordMode();
  // With the prompt-mode check on: whether the mode is not "always".
  bool mayReuseCredentials();
  void setCollectCredentials() { collectCredentials = 1; }
  void clearCollectCredentials() { collectCredentials = 0; }
  // Copies the record into the last-error record, or clears it (entity none).
  void setCredentialSelection(const AuthStatusRecord* record);

  uint32_t promptModeCheck = 1;
  uint32_t alwaysPromptMode = 0;
  uint8_t collectCredentials = 1;
  uint8_t reAuthenticateOnResume = 0;
  AuthStatusRecord lastError{0, 0, 0, 0, 0, 0, 0xFFFFFFFFu};
};

class AuthValues : public WindowsCredsValues {
 public:
  AuthValues() = default;

  // A valid (regular) entity becomes the binding's user; the first one ends
  // its credential hold when its last credential type is known and differs
  // from the binding's. False for other ids (nothing changes).
  bool setUserEntity(uint32_t entityId);
  // A new attempt with the credential entity: hello mask, qualified name and
  // continuity name cleared.
  void beginAttempt(uint32_t entityId);
  // The attempt's state back to its start (at construction and when the
  // device and user machines end).
  void resetAttempt();
  // Continuity name (a copy; an empty one gives 0x80000001 and leaves none,
  // null frees it) and the saved challenge (a copy of the whole incoming
  // message, body length + 10 bytes, as an event record carries it).
  Status setContinuityName(const char* name);
  const char* getContinuityName() const { return continuityName.empty() ? nullptr : continuityName.c_str(); }
  bool saveChallenge(const uint8_t* message);
  void releaseChallenge() { savedChallenge.clear(); }

  // Stores the mode in both fields when it is 1, 2, 4, 8 or 16, else 4.
  void setAuthenticationMode(uint32_t mode);
  static const char* authModeName(uint32_t mode);

  // The binding's settings (the profile's current subkey): the mode and a
  // behaviour stored once for this connection (then deleted), the configured
  // authentication and credential types, the user credential type.
  void loadSettings();

  uint32_t credentialEntity = 0xFFFFFFFFu;
  uint32_t userEntity = 0xFFFFFFFFu;
  uint32_t authenticationMode = 0;
  uint32_t authenticationBehavior = 0;
  uint32_t userCredentialType = 1;
  uint32_t configuredDeviceAuthType = 0;
  uint32_t configuredDeviceCredType = 0;
  uint32_t configuredUserAuthType = 1;
  uint32_t configuredUserCredType = 0;
  uint8_t awaitingServerCredType = 0;
  uint8_t eapFlagB = 1;
  // The user typed a password into an EAP prompt (cleared when credentials are ready).
  uint8_t eapPasswordTyped = 0;
  uint32_t helloMask = 0;
  uint8_t fastReconnect = 0;
  std::u16string qualifiedName;
  std::string continuityName;
  // The names the server confirmed for the user entity (key and continuity
  // exchanges) and the value that came with them.
  void storeEntityMaterial(const std::u16string& user, const std::u16string& domain, uint32_t value) {
    entityUserName = user;
    entityDomain = domain;
    entityValue = value;
    entityMaterialStored = 1;
  }
  std::u16string entityUserName;
  std::u16string entityDomain;
  uint32_t entityValue = 0xFFFFFFFFu;
  uint8_t entityMaterialStored = 0;
  std::vector<uint8_t> savedChallenge;

  // --- implicit authentication: whether the server certificate pin is in
  // force, the client certificate and its pending replacement (DER, as the
  // service thread gave them), the next-certificate flag (the server
  // announced a next certificate the client has not stored), and the
  // once-per-binding warning that the settings turned the pin off. ---
  bool checkImaServerCertPin();
  void setImplicitAuthData1(const uint8_t* bytes, uint32_t length) { imaClientCert.assign(bytes, bytes + length); }
  void setImplicitAuthData2(const uint8_t* bytes, uint32_t length) { imaPendingCert.assign(bytes, bytes + length); }
  void releaseImplicitAuthBlob() { imaPendingCert.clear(); }
  std::vector<uint8_t> imaClientCert;
  std::vector<uint8_t> imaPendingCert;
  uint8_t imaNextCertFlag = 0;
  uint8_t imaValidationWarned = 0;

  // --- EAP (the EAP user and device machines and the EAP layer): the EAP
  // offer went out in the hello; EAP-GTC seen; first answer still to give
  // (the automatic one); the next GTC answer is a changed password; the
  // password was changed in an EAP prompt. The binding's EAP session state
  // (0 none, 1 open) and handle, which the EAP layer keeps. ---
  bool isEapGtc() const { return eapGtc != 0; }
  void setEapGtc(uint8_t v) { eapGtc = v; }
  uint8_t getEapFlagB() const { return eapFlagB; }
  uint8_t getEapFlagC() const { return eapFlagC; }
  void setEapFlagC(uint8_t v) { eapFlagC = v; }
  uint8_t getEapFlagD() const { return eapFlagD; }
  void setEapFlagD(uint8_t v) { eapFlagD = v; }
  void setEapFlagE(uint8_t v) { eapFlagE = v; }
  void setEapInHello(uint8_t v) { eapInHello = v; }
  uint8_t eapInHello = 0;
  uint8_t eapGtc = 0;
  uint8_t eapFlagC = 1;
  uint8_t eapFlagD = 0;
  uint8_t eapFlagE = 0;
  uint32_t eapSessionState = 0;
  uint32_t eapSessionHandle = 0xFFFFFFFFu;
  // --- end of the EAP block ---
};

// The key-exchange values the framework, the codec and the frame handlers
// read (the key exchange writes them).
class KeyValues {
 public:
  KeyValues() = default;
  KeyValues(const KeyValues&) = delete;
  KeyValues& operator=(const KeyValues&) = delete;
  virtual ~KeyValues() = default;

  BindFSM* savedState = nullptr;  // the state a bound re-key interrupted
  uint8_t isRekey = 0;
  uint8_t sessionEncrypted = 0;   // messages are encrypted with the send session
  uint32_t negotiationFlags = 0;
  uint32_t keyExchangeVersion = 0;

  // --- key-exchange values (key_exchange_values.cpp) ---
  void setKeyExchangeComplete() {
    if (!keyExchangeComplete) keyExchangeComplete = 1;
  }
  bool isKeyExchangeComplete() const { return keyExchangeComplete != 0; }
  static uint32_t getHashAlgorithm() { return 3; }
  // Setters that also write the secured connection's copy.
  void setKeyExchangeKind(uint32_t v);
  void setEncryptionId(uint32_t v);
  void setRealTimeCipher(uint32_t v);
  void setKeyExchangeVersion(uint32_t v);
  // The legacy record {u32 2, first 8 bytes of HMAC-MD5(key of the direction,
  // LE32(sequence) || data), u32 sequence}; 0x80000000 without a key.
  Status legacySign(uint8_t out[16], uint32_t direction, uint32_t sequence, const uint8_t* data,
                    uint32_t length) const;
  // HMAC with the digest over BE32(sequence) || data into `out`.
  static Status compoundMac(uint32_t digestAlgorithm, const uint8_t* key, uint32_t keyLength, uint32_t sequence,
                            const uint8_t* data, uint32_t length, uint8_t* out, uint32_t capacity);
  // SHA-384(digest || the whole attribute), from 48 zero bytes; false on failure.
  bool updateTranscript(const uint8_t* attribute);
  void releaseTranscript() { transcriptDigest.clear(); }
  bool setHelloBlob(const uint8_t* bytes, uint32_t length);
  // Attribute 54 from the hello blob; 0x80000000 without one.
  Status buildHelloBlobAttr(std::vector<uint8_t>& attribute) const;
  // Attribute 47 from the binding's stored offer; 0x80000000 without one.
  Status buildSuiteConfirmAttr(std::vector<uint8_t>& attribute) const;
  // Checks the server's attribute 46 against the stored offer and takes the
  // suites it selects; 0, or 0x80000000 with reason 45/1004 recorded.
  Status checkServerSuiteSelection(const uint8_t* attribute);

  // Key exchange and continuity.
  uint8_t keyExchangeComplete = 0;  // set once, never cleared
  uint32_t signatureScheme = 0;     // 1 legacy HMAC-MD5, 2 NTLM session signature
  uint32_t continuityScheme = 0;
  uint32_t keyExchangeKind = 4;
  uint32_t encryptionId = 7;
  uint32_t realTimeCipher = 3;
  uint32_t messageSuite = 7;
  uint32_t realTimeSuite = 9;
  std::vector<uint8_t> helloBlob;
  std::vector<uint8_t> transcriptDigest;
  // The binding's signers of key-exchange and continuity messages.
  c_LegacySigning legacySigner;
  c_CompoundMacSigning compoundSigner;
  bool constantKeysWarned = false;

  // --- NTLM session signatures (signature scheme 2, servers at SMR 5.15 and
  // below): the NTLM message signature with extended session security over
  // the binding's NTLM key block (ntlm_machine.cpp). Side 1 signs with the
  // client's signing key, sealing state and sequence number, side 0 with the
  // server's; the sequence number is the key block's, and the caller
  // advances it after a successful use. ntlmSign: 0, 0x80070004 without a
  // key block. ntlmVerify checks a server record with the server keys: 0
  // (the server sequence number advances), or 0x80000000 (a mismatch also
  // records reason 45, origin 387 and traces which fields differed).
  Status ntlmSign(const uint8_t* data, uint32_t length, uint8_t out[16], uint32_t side);
  Status ntlmVerify(const uint8_t* data, uint32_t length, const uint8_t received[16], uint32_t bindingId);
  virtual NtlmKeyBlock* ntlmKeyBlock() { return nullptr; }
  virtual void recordNtlmSignatureRefusal() {}
};

struct NtlmV2Values;
struct UserMethodValues;

class BndCtx : public WrkCtx, public BindValues, public AuthValues, public KeyValues {
 public:
  BndCtx(uint32_t bindingId, c_SecHvxConnectionClnt* connection);
  ~BndCtx() override;

  uint32_t getEntityId() const { return bindingIdValue; }
  uint32_t bindingUserEntity() const override { return userEntity; }

  // --- NTLMv2 method: the binding's NTLM record (names from the challenge,
  // server time, key block); made by the NTLM machine, kept for the key and
  // continuity exchanges. ---
  std::unique_ptr<NtlmV2Values> ntlmValues;
  NtlmKeyBlock* ntlmKeyBlock() override;
  void recordNtlmSignatureRefusal() override { setErrorCode(45, 387); }

  // --- LEAP and SecurID PAP methods: the LEAP values and the last SecurID
  // text sent (leap_core.h), made when a method first needs them and wiped
  // with the binding. ---
  std::unique_ptr<UserMethodValues> methodValues;
  UserMethodValues& userMethodValues();

  // --- error record ---
  void clearError();
  void setError(uint32_t reason, Status status, uint32_t value1, uint32_t value2, uint8_t flag, uint32_t origin);
  void setErrorCode(uint32_t reason, uint32_t origin) { setError(reason, 0, 0, 0, 0, origin); }
  void setErrorFromRecord(const AuthStatusRecord& r);
  void setErrorIfNone(uint32_t reason);
  void setErrorFromRecordIfNone(const AuthStatusRecord& r);
  uint32_t getErrorReason() const { return errorReason; }
  Status getErrorStatus() const { return errorStatus; }
  uint32_t getErrorValue1() const { return errorValue1; }
  uint32_t getErrorValue2() const { return errorValue2; }
  uint32_t getBlamedEntity() const { return errorEntity; }
  uint32_t getErrorOrigin() const { return errorOrigin; }
  static bool isFatalEapStatus(uint32_t value);

  // --- events and exits (the current context) ---
  void traceEvent(uint32_t code);
  int traceUnhandledEvent(uint32_t code);
  void queueEventCopy(const AuthEventRecord& record);
  void exitWithEvent(uint32_t code);
  void exitWithPayload(uint32_t code, const void* payload);
  void exitForwarding(const AuthEventRecord* record);
  void exitFailure() { exitWithEvent(static_cast<uint32_t>(AuthEventCode::CHILD_DISCONNECTED)); }
  void exitFailed(uint32_t reason, uint32_t origin);
  void exitFailedWithRecord(uint32_t reason, Status status, uint32_t value1, uint32_t value2, uint8_t flag,
                            uint32_t origin);
  // Starts a child machine under `parent`: the child (made by the caller, now
  // current) is recorded, a copy of `alsoDeliver` (when given) and then
  // INIT_ACTION go to the head. A null child fails the binding instead
  // (0x80000001, reason 15) and has it torn down.
  void startChild(TreeCtx* parent, BaseBindTreeCtx* child, const AuthEventRecord* alsoDeliver = nullptr);
  // Reports the failure, then has the root tear the binding down.
  void failBinding(Status status, uint32_t reason, uint32_t origin);

  // --- reports through the connection ---
  // Chooses the status/reason pair and gives it to the tunnel protocol; true
  // when it was reported (false once SSI-released or without a connection).
  bool reportDisconnect(Status status, uint32_t reason);
  // What the reason demands of the stored credentials: with its flags F and
  // the always-prompt mode M, when F has 0x4, or M is 1 and F lacks 0x40, or
  // F has 0x1 and M is not 0: the credential entity's credentials reset,
  // "FRToken" deleted and "SamlFlushBrowser" set; else nothing.
  void clearStoredCredentials(uint32_t reason);
  static void disconnectPair(Status status, uint32_t reason, Status* outStatus, uint32_t* outReason);
  bool reportNegotiation();
  // Unless SSI-released: the credential entity's id to the tunnel (request
  // 0x2011 without text); true unless SSI-released.
  bool postCredentialEntity();
  void notifyConnection13() { signalConnection(13, nullptr, 0); }
  bool notifyConnection(uint32_t value);
  void signalConnection(uint32_t code, const void* data, uint32_t length);
  void requestKeyUpdate(uint32_t value);

  Status errorStatus = 0;
  uint32_t errorReason = 0;
  uint32_t errorValue1 = 0;
  uint32_t errorValue2 = 0;
  uint8_t errorFlag = 0;
  uint32_t errorEntity = 0;
  uint32_t errorOrigin = 0;
  uint8_t errorDetailFlag = 0;
  uint8_t keyUpdateRequested = 0;
};
