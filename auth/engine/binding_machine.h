// The Binding machine (from a new connection to BOUND) and the Bound machine
// (while bound, until UNBIND), with the makers of the child machines they
// start. The Binding machine waits for the first user when it must, runs the
// optional biometric check, waits for the client-side service, then has
// NegotiateAuth choose implicit, device or user authentication and
// NegotiateMode settle the mode. The Bound machine starts re-keys,
// re-authentications, token refreshes and the authentication of a user
// arriving on a device binding. Both turn every failure, cancel, bypass,
// disconnect and server release into the disconnect report to the tunnel
// and one unbind notice to the entity table.
//
// Everything runs on the "auth" thread.
#pragma once

#include <cstdint>
#include <vector>

#include "crypto/session_labels.h"

class BndCtx;
class BaseBindTreeCtx;

// The child machines. Each maker makes the context under the binding's
// current one; a maker that is not installed counts as a child that cannot
// be made (the binding then fails with 0x80000001, reason 15).
struct AuthBindingChildMakers {
  BaseBindTreeCtx* (*negotiateAuth)(BndCtx* context) = nullptr;
  BaseBindTreeCtx* (*negotiateMode)(BndCtx* context, uint32_t unsolicited) = nullptr;
  BaseBindTreeCtx* (*implicitAuth)(BndCtx* context) = nullptr;
  BaseBindTreeCtx* (*deviceAuth)(BndCtx* context) = nullptr;
  BaseBindTreeCtx* (*userAuth)(BndCtx* context) = nullptr;
  BaseBindTreeCtx* (*biometricCheck)(BndCtx* context) = nullptr;
  BaseBindTreeCtx* (*reAuth)(BndCtx* context) = nullptr;
  BaseBindTreeCtx* (*continuity)(BndCtx* context, uint32_t start) = nullptr;
  // The children of UserAuth.
  BaseBindTreeCtx* (*gettingCreds)(BndCtx* context) = nullptr;
  BaseBindTreeCtx* (*authenticateUser)(BndCtx* context) = nullptr;
  BaseBindTreeCtx* (*ntlmChangePassword)(BndCtx* context) = nullptr;
  BaseBindTreeCtx* (*logonNotice)(BndCtx* context) = nullptr;
  // The user methods AuthenticateUser starts on the server's challenge.
  BaseBindTreeCtx* (*ntlm)(BndCtx* context) = nullptr;
  BaseBindTreeCtx* (*leap)(BndCtx* context) = nullptr;
  BaseBindTreeCtx* (*eapUser)(BndCtx* context) = nullptr;
  BaseBindTreeCtx* (*securIdPap)(BndCtx* context) = nullptr;
  BaseBindTreeCtx* (*saml)(BndCtx* context) = nullptr;
  BaseBindTreeCtx* (*oidc)(BndCtx* context) = nullptr;
  BaseBindTreeCtx* (*fastReconnect)(BndCtx* context) = nullptr;
  // The credential machines GettingCreds chooses from.
  BaseBindTreeCtx* (*certCreds)(BndCtx* context) = nullptr;
  BaseBindTreeCtx* (*otpCreds)(BndCtx* context) = nullptr;
  BaseBindTreeCtx* (*windowsCreds)(BndCtx* context) = nullptr;
  BaseBindTreeCtx* (*usernameCred)(BndCtx* context) = nullptr;
  BaseBindTreeCtx* (*waitUserAtTray)(BndCtx* context) = nullptr;
  // The children of DeviceAuth: the device's credential collection and
  // the device method against the server.
  BaseBindTreeCtx* (*deviceCreds)(BndCtx* context) = nullptr;
  BaseBindTreeCtx* (*authenticateDevice)(BndCtx* context) = nullptr;
};
// The built machines (NegotiateAuth, NegotiateMode, UserAuth, ReAuth, the
// continuity exchange); the others are added
// as they are built.
AuthBindingChildMakers authDefaultBindingChildMakers();
void authSetBindingChildMakers(const AuthBindingChildMakers& makers);
const AuthBindingChildMakers& authBindingChildMakers();

BaseBindTreeCtx* authMakeBindingTreeCtx(BndCtx* context);
// Re-authentication of a bound user (INIT_ACTION: the u32 entity id) and the
// fast reconnect of a user attempt whose hello the server accepted.
BaseBindTreeCtx* authMakeReAuthTreeCtx(BndCtx* context);
BaseBindTreeCtx* authMakeFastReconnectTreeCtx(BndCtx* context);
// A user's authentication from credentials to USER_AUTHENTICATED
// (INIT_ACTION: the u32 entity id).
BaseBindTreeCtx* authMakeUserAuthTreeCtx(BndCtx* context);
// The credential notice of an entity (1056 bytes, type 8, pending kind 4, any
// binding): the value, then its user name and domain (256 units each, zero
// when they cannot be read). Raises the entity's stage to 4.
std::vector<uint8_t> authBuildCredentialNoticeRecord(uint32_t entityId, uint32_t value);
// The credential collection of one attempt, and the wait for the user's
// session that SAML and OIDC credentials need.
BaseBindTreeCtx* authMakeGettingCredsTreeCtx(BndCtx* context);
BaseBindTreeCtx* authMakeWaitUserAtTrayTreeCtx(BndCtx* context);
// The biometric confirmation the host asks of the user before the binding
// goes on ("A_ZAN_Biometrics"), and its 36-byte prompt record.
BaseBindTreeCtx* authMakeBiometricCheckTreeCtx(BndCtx* context);
std::vector<uint8_t> authBiometricPromptRecord(uint32_t bindingId, uint32_t entityId, bool required);
// The logon notice the user accepts (or that is accepted for the user), and
// its prompt record (36 + 2N bytes; empty when the text does not convert).
BaseBindTreeCtx* authMakeLogonNoticeTreeCtx(BndCtx* context);
std::vector<uint8_t> authLogonNoticePromptRecord(uint32_t bindingId, uint32_t entityId, const char* textUtf8);
// The password and user-name credential dialogs.
BaseBindTreeCtx* authMakeGetWindowsCredsTreeCtx(BndCtx* context);
BaseBindTreeCtx* authMakeGetUsernameCredTreeCtx(BndCtx* context);
constexpr uint32_t kPasswordPromptSize = 2604;
constexpr uint32_t kUsernamePromptSize = 556;
// The one-time passcode dialog (always asked, never reused).
BaseBindTreeCtx* authMakeGetOTPCredsTreeCtx(BndCtx* context);
constexpr uint32_t kPasscodePromptSize = 1580;
// The certificate dialog.
BaseBindTreeCtx* authMakeGetCertCredsTreeCtx(BndCtx* context);
constexpr uint32_t kCertificatePromptSize = 1076;
// The device certificate collection DeviceAuth runs (ends DEVICE_CREDS_READY).
BaseBindTreeCtx* authMakeGetDeviceCredsTreeCtx(BndCtx* context);
// A server FAST_RECONNECT_REFRESH message (whole, as its event carries it):
// attribute 66 whose length is its token length + 6 is stored as the user
// entity's "FRToken" (nothing without a user entity or for an empty token).
// 0, or reason << 16 | origin of the refusal (15 unparsable, 45 no
// consistent attribute 66).
uint32_t authFastReconnectRefresh(BndCtx& context, uint8_t* message, uint32_t length);

// The label both ends use to mix the token into the message-signing keys.
inline constexpr const char (&kFastReconnectSigningLabel)[35] = krv::session_labels::kFastReconnectTokenText;
BaseBindTreeCtx* authMakeBoundTreeCtx(BndCtx* context);

// The process-wide flag of the client-side service: set at start and by
// the broadcast ZANSERV_STARTED.
void authSetClientServiceStarted(bool started);
bool authClientServiceStarted();

// The origins the two machines record with their own reasons.
constexpr uint32_t kBindingOriginMethodOrder = 3170;    // 45: the server's method order
constexpr uint32_t kBindingOriginUnattendedUser = 3171;  // 129: a user at the desktop
constexpr uint32_t kBoundOriginNoPayload = 3301;         // 15: REAUTH_REQUEST / refresh without payload
constexpr uint32_t kBoundOriginUnparsable = 3302;        // 15: a message that does not parse
constexpr uint32_t kBoundOriginNoReauthAttr = 3303;      // 45: attribute 39 missing
constexpr uint32_t kBoundOriginUnknownEntity = 3304;     // 35: re-authentication of an unknown entity
constexpr uint32_t kBoundOriginBadRefresh = 3305;        // 45: no consistent attribute 66
constexpr uint32_t kBoundOriginUserCount = 3306;         // 107: more than one user
constexpr uint32_t kFastReconnectOriginNoEncryption = 131;  // 45: session encryption off
