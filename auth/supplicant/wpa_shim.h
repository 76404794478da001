// The EAP supplicant module ("WPA Supplicant Shim"): the one descriptor of
// the shipped method list. It hosts the registered EAP methods (MSCHAPv2
// 26 and GTC 6 here; TLS 13 and PEAP 25 register with their own modules)
// and adapts them to the descriptor's entry points: every open makes a
// ShimContext for the method of the request's type, holding its
// configuration, running state and outcome. The methods call back for their
// configuration, to ask the user for a token or a new password, and to
// record a fatal status.
//
// Everything runs on the "eap r3" thread; the context list has no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "auth/supplicant/eap_method.h"
#include "auth/supplicant/eap_support.h"

constexpr uint32_t kShimPromptToken = 7;
constexpr uint32_t kShimPromptChangePassword = 2;
constexpr uint32_t kShimTokenDataLength = 1544;
constexpr uint32_t kShimChangeDataLength = 2056;

// A certificate block of the configuration (the outer run's, and the inner
// phase-2 run's twin).
struct ShimCertBlock {
  std::string caCert;
  std::string clientCert;
  std::string privateKey;
  std::string privateKeyPasswd;
  std::string dhFile;
  std::string subjectMatch;
  std::string checkCertSubject;
  std::string altSubjectMatch;
};

// The configuration the methods read (UTF-8 texts; wiped when replaced).
struct ShimConfig {
  std::string identity;
  std::string password;
  std::string newPassword;
  std::string token;
  std::string tokenChallenge;
  ShimCertBlock cert;   // privateKey is the outer run's key
  ShimCertBlock cert2;  // privateKey is "private_key2", the inner run's key
  std::string pacFile;
  std::string phase1;
  std::string phase2;
  bool passwordNeeded = false;
  bool newPasswordRequested = false;
  bool mschapv2Retry = false;
  uint32_t fragmentSize = 1020;
};

struct tls_context;

struct ShimContext {
  ShimConfig config;
  uint32_t id = 0;
  uint32_t references = 0;
  const eap_method_entry* method = nullptr;
  void* methodState = nullptr;
  uint32_t sessionHandle = 0;
  Status lastStatus = 0;
  bool fatal = false;
  MethodOutcome outcome{};
  bool platformKey = false;
  uint32_t tokenPrompts = 0;
  uint32_t kind = 1;
  const uint8_t* sessionConfig = nullptr;  // borrowed from the peer
  std::vector<uint8_t> keptRequest;
  bool outerCredentialWarned = false;
  // The TLS-based methods: the context's TLS context, the phase-2 mark (set
  // while a tunnel starts its inner method) and the RSA-PSS restriction.
  tls_context* tls = nullptr;
  bool phase2 = false;
  bool rsaPssRestricted = false;
};

// --- the descriptor ("WPA Supplicant Shim", id all zero: every type) ---
const EapMethodDescriptor* shimDescriptor();
// Installs the shipped method list (this module's descriptor).
void shimInstallShippedList();

// --- services for the methods ---
const std::string& shimGetIdentity(ShimContext* context);
const std::string& shimGetPassword(ShimContext* context);
const std::string& shimGetNewPassword(ShimContext* context);
const std::string& shimGetToken(ShimContext* context);
void shimClearToken(ShimContext* context);
void shimRequestPassword(ShimContext* context);
void shimRequestNewPassword(ShimContext* context);
void shimSetTokenChallenge(ShimContext* context, const char* text, size_t length);
void shimSetStatus(ShimContext* context, Status status, bool fatal);
// Builds a Response of the method's type carrying `typeData` for the
// request's identifier (null when it cannot be allocated).
wpabuf* shimBuildResponse(uint32_t type, uint8_t identifier, const uint8_t* typeData, size_t length);

// --- phase 2 (the tunnelled methods' choices) ---
// Vendor 0, type 13 while the inner private key is empty records 0x8013000B
// as fatal.
void shimCheckPhase2Method(ShimContext* context, uint32_t vendor, uint32_t type);
// An Identity Response (code 2, the identifier, type 1, the identity).
wpabuf* shimBuildIdentityResponse(ShimContext* context, uint8_t identifier);
struct ShimPhase2Type {
  uint32_t vendor;
  uint32_t type;
};
// The registered methods a tunnel may run inside: no vendor methods and
// none of types 21, 25 and 43; 13 only where certificates are allowed (a
// user context unless "AllowCertAuth" is false, a device context always),
// and a device context only 13. A null context keeps every remaining type.
std::vector<ShimPhase2Type> shimAllowedPhase2Types(ShimContext* context);
// The registered type of that name; 0 for vendor methods and 21, 25, 43.
uint32_t shimPhase2TypeByName(const char* name, uint32_t* vendor);

// --- services for the TLS engine (keyed by the TLS context) ---
// Named configuration blobs: none are held, so always null.
const uint8_t* shimGetConfigBlob(ShimContext* context, const char* name);
void shimSetStatusByTls(tls_context* tls, Status status, bool fatal);
void shimDisableRsaPssOnce(tls_context* tls);
// The server's chain (DER certificates, leaf first) judged by the platform;
// a refusal is recorded as fatal (0x80120001 when the check gives no status).
bool shimValidateServerChain(tls_context* tls, const uint8_t* chain, size_t length);
// The profile identity's certificate (DER, free() it) and a new key id; 0
// when the identity cannot be used (the status recorded as fatal).
uint32_t eap_acquire_keycert(tls_context* tls, const char* reference, uint8_t** der, size_t* length, void* unused);
// The private RSA operation of the key: `pkcs1` 1 pads a DigestInfo with
// PKCS#1 type 1, 0 is the raw operation on a whole block. 1 or 0.
int eap_encrypt_private_rsa_data(tls_context* tls, uint32_t key, size_t inLength, const uint8_t* in,
                                 size_t* outLength, uint8_t* out, int pkcs1);
void shimReleaseKey(uint32_t key);
size_t shimKeyCount();

// --- the methods' registration (the module's first open runs them) ---
int eap_peer_mschapv2_register();
int gtc_method_register();

// --- tests ---
size_t shimContextCount();
// Forgets the registry and the process start (the next open registers again).
void shimResetForTests();
