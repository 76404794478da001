// The fixed texts that the client and the server both feed into the
// session-key derivation and the signing keys. Their lengths are part of the
// protocol; their bytes are this project's (the test gateway includes this
// same header). A server of another make needs its own texts here.
//
// Each text is a character array; its length constant says how many bytes
// enter the derivation, the terminating NUL included only where stated.
#pragma once

#include <cstdint>

namespace krv::session_labels {

// Session-key derivation (labelled form): the 35-character name and version
// of the key set, a semicolon and the seven key names in split order; the
// terminating NUL is hashed too.
inline constexpr char kKeyDerivationLabel[] =
    "krv session key derivation ECDHE v1;QOR_ENC,QOR_IV,RTQOR_MAC,RTQOR_ENC,SMR_ENC,SMR_IV,SMR_MAC";
inline constexpr uint32_t kKeyDerivationLabelLength = 94;
static_assert(sizeof(kKeyDerivationLabel) == kKeyDerivationLabelLength);

// Names the derived ECDHE session keys when their SMR_MAC keys are mixed into
// the compound signer (without NUL).
inline constexpr char kSessionKeysSigningLabel[] = "krv derived ECDHE sess key";
inline constexpr uint32_t kSessionKeysSigningLabelLength = 26;
static_assert(sizeof(kSessionKeysSigningLabel) - 1 == kSessionKeysSigningLabelLength);

// Legacy signer: the seed text (15 characters and the NUL) and one text per
// direction (without NUL).
inline constexpr char kLegacySeedText[] = "krv legacy seed";
inline constexpr uint32_t kLegacySeedTextLength = 16;
static_assert(sizeof(kLegacySeedText) == kLegacySeedTextLength);

inline constexpr char kLegacyClientToServerText[] = "krv legacy message signing key: client to server direction v01";
inline constexpr char kLegacyServerToClientText[] = "krv legacy message signing key: server to client direction v01";
inline constexpr uint32_t kLegacyDirectionTextLength = 62;
static_assert(sizeof(kLegacyClientToServerText) - 1 == kLegacyDirectionTextLength);
static_assert(sizeof(kLegacyServerToClientText) - 1 == kLegacyDirectionTextLength);

// Legacy signer's derivation from EAP keying material (without NUL).
inline constexpr char kEapClientToServerLabel[] = "krv EAP signing, client->server";
inline constexpr char kEapServerToClientLabel[] = "krv EAP signing, server->client";
inline constexpr uint32_t kEapSigningLabelLength = 31;
static_assert(sizeof(kEapClientToServerLabel) - 1 == kEapSigningLabelLength);
static_assert(sizeof(kEapServerToClientLabel) - 1 == kEapSigningLabelLength);

inline constexpr char kLegacyEapContextText[] = "krv legacy signing keys from EAP keying v01";
inline constexpr uint32_t kLegacyEapContextTextLength = 43;
static_assert(sizeof(kLegacyEapContextText) - 1 == kLegacyEapContextTextLength);

// Compound signer: the scheme label per digest algorithm (the 35-character
// name and version of the scheme, a semicolon and the digest's name; without
// NUL), its context text and one initial-key label per direction.
inline constexpr char kCompoundSchemeSha1[] = "krv compound message MAC scheme v01;SHA-1";
inline constexpr char kCompoundSchemeSha256[] = "krv compound message MAC scheme v01;SHA-2-256";
inline constexpr char kCompoundSchemeSha384[] = "krv compound message MAC scheme v01;SHA-2-384";
inline constexpr char kCompoundSchemeSha512[] = "krv compound message MAC scheme v01;SHA-2-512";
inline constexpr char kCompoundSchemeUnspecified[] = "Unspecified";
static_assert(sizeof(kCompoundSchemeSha1) - 1 == 41);
static_assert(sizeof(kCompoundSchemeSha256) - 1 == 45);
static_assert(sizeof(kCompoundSchemeSha384) - 1 == 45);
static_assert(sizeof(kCompoundSchemeSha512) - 1 == 45);

inline constexpr char kCompoundContextText[] = "krv compound MAC: initial signing key setup";
inline constexpr uint32_t kCompoundContextTextLength = 43;
static_assert(sizeof(kCompoundContextText) - 1 == kCompoundContextTextLength);

inline constexpr char kCompoundClientToServerLabel[] =
    "krv compound MAC initial signing key of the client to server direction";
inline constexpr char kCompoundServerToClientLabel[] =
    "krv compound MAC initial signing key of the server to client direction";
inline constexpr uint32_t kCompoundDirectionLabelLength = 70;
static_assert(sizeof(kCompoundClientToServerLabel) - 1 == kCompoundDirectionLabelLength);
static_assert(sizeof(kCompoundServerToClientLabel) - 1 == kCompoundDirectionLabelLength);

// The scheme label of a digest algorithm (1 to 4), "Unspecified" otherwise.
constexpr const char* compoundSchemeLabel(uint32_t algorithm) {
  switch (algorithm) {
    case 1:
      return kCompoundSchemeSha1;
    case 2:
      return kCompoundSchemeSha256;
    case 3:
      return kCompoundSchemeSha384;
    case 4:
      return kCompoundSchemeSha512;
    default:
      return kCompoundSchemeUnspecified;
  }
}

// --- NTLMv2 user method: the text signed with the server's NTLM keys after
// the server accepted the user (45 characters, without NUL), and the label
// under which that signature is mixed into the compound signer (33
// characters, without NUL). ---
inline constexpr char kNtlmCompoundSignedText[] = "krv NTLM user authentication signature v00001";
inline constexpr uint32_t kNtlmCompoundSignedTextLength = 45;
static_assert(sizeof(kNtlmCompoundSignedText) - 1 == kNtlmCompoundSignedTextLength);
inline constexpr char kNtlmUserAuthSigningLabel[] = "krv NTLM user authentication done";
inline constexpr uint32_t kNtlmUserAuthSigningLabelLength = 33;
static_assert(sizeof(kNtlmUserAuthSigningLabel) - 1 == kNtlmUserAuthSigningLabelLength);

// --- EAP user and device methods: the labels under which the EAP key
// material (or the label alone, without keys) is mixed into the compound
// signer once the local EAP peer reports success (32 and 34 characters,
// without NUL). ---
inline constexpr char kEapUserAuthCompletionLabel[] = "krv EAP user authentication done";
static_assert(sizeof(kEapUserAuthCompletionLabel) - 1 == 32);
inline constexpr char kEapDeviceAuthCompletionLabel[] = "krv EAP device authentication done";
static_assert(sizeof(kEapDeviceAuthCompletionLabel) - 1 == 34);

// --- LEAP, SecurID PAP, SAML and OIDC user methods: the labels under which
// each mixes its material into the compound signer (without NUL). ---
inline constexpr char kLeapUserAuthSigningLabel[] = "krv LEAP user authentication done";
inline constexpr char kSecurIdUserAuthSigningLabel[] = "krv SecurID user authentication done";
inline constexpr char kSamlUserAuthSigningLabel[] = "krv SAML user authentication done";
inline constexpr char kOidcUserAuthSigningLabel[] = "krv OIDC user authentication done";
static_assert(sizeof(kLeapUserAuthSigningLabel) - 1 == 33);
static_assert(sizeof(kSecurIdUserAuthSigningLabel) - 1 == 36);
static_assert(sizeof(kSamlUserAuthSigningLabel) - 1 == 33);
static_assert(sizeof(kOidcUserAuthSigningLabel) - 1 == 33);

// --- Continuity exchange and fast reconnect: the fixed sequence value of
// every continuity signature ("cont"), the labels under which the two
// continuity nonces are mixed into the compound signer (32 characters), and
// the label under which a fast-reconnect token is (34 characters; all
// without NUL). ---
inline constexpr uint32_t kContinuitySequenceValue = 0x636F6E74;
inline constexpr char kContinuityServerNonceText[] = "continuity exchange server nonce";
inline constexpr char kContinuityClientNonceText[] = "continuity exchange client nonce";
static_assert(sizeof(kContinuityServerNonceText) - 1 == 32);
static_assert(sizeof(kContinuityClientNonceText) - 1 == 32);
inline constexpr char kFastReconnectTokenText[] = "client fast reconnect token mixing";
static_assert(sizeof(kFastReconnectTokenText) - 1 == 34);

}  // namespace krv::session_labels
