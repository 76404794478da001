// The implicit-authentication client identity: an RSA key and a self-signed
// certificate ("CN=Client") that the client makes itself and keeps per
// server, so that a server can recognise the device it has seen before.
//
// Stored form: the certificate PEM followed by the unencrypted PKCS#8 key
// PEM, as UTF-16, in one encrypted setting of the global scope:
//   "IMA Sec State\Pending"  "IMAClientCert"          made ahead of time
//   "IMA Sec State\Pool-<h>" "IMAClientCert"          in use with a server
//                            "IMAClientCertTimestamp" 8 bytes, Unix seconds
//                            "IMAClientCertPending"   the rotation's replacement
// where <h> is the lowercase hex SHA-256 of the pinned server name
// ("IMAServerCertCN" of the current server) in UTF-8, so that no name can
// reach another key or overflow the 276-byte path.
//
// Runs on the "eap r3 service" thread; the configuration store serialises
// its own access. Key generation (RSA-3072) never runs on "auth".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"

struct evp_pkey_st;
struct x509_st;

constexpr Status kImaStatusFail = makeStatus(0x80000000);
constexpr Status kImaStatusNoMemory = makeStatus(0x80000001);
constexpr Status kImaStatusBadArgument = makeStatus(0x80000006);
constexpr Status kImaStatusPathTooLong = makeStatus(0x80000007);
constexpr Status kImaStatusNotFound = makeStatus(0x80000008);
constexpr Status kImaStatusMissing = makeStatus(0x80000012);
constexpr Status kImaStatusNoKeyMarker = makeStatus(0x80000016);

constexpr uint32_t kImaKeyBits = 3072;
constexpr uint32_t kImaValidityDays = 1825;
constexpr uint32_t kImaPoolPathSize = 276;
constexpr uint32_t kImaDigestSha384 = 1;
constexpr uint32_t kImaDigestSha512 = 2;
constexpr uint32_t kImaPaddingPkcs1 = 1;
constexpr uint32_t kImaPaddingPss = 2;

inline constexpr char kImaStateKey[] = "IMA Sec State";
inline constexpr char kImaPendingKey[] = "IMA Sec State\\Pending";
inline constexpr char kImaClientCertValue[] = "IMAClientCert";
inline constexpr char kImaClientCertTimestampValue[] = "IMAClientCertTimestamp";
inline constexpr char kImaClientCertPendingValue[] = "IMAClientCertPending";
inline constexpr char kImaServerCertCnValue[] = "IMAServerCertCN";

class ImaClientIdentity {
 public:
  ImaClientIdentity() = default;
  ~ImaClientIdentity() { clear(); }
  ImaClientIdentity(const ImaClientIdentity&) = delete;
  ImaClientIdentity& operator=(const ImaClientIdentity&) = delete;

  void clear();
  bool hasKey() const { return key_ != nullptr; }
  bool hasCertificate() const { return certificate_ != nullptr; }

  // PEM replacing the certificate or the key: 0x80000006 for length 0,
  // 0x80000000 when it does not parse.
  Status loadCertificatePem(const char* text, uint32_t length);
  Status loadPrivateKeyPem(const char* text, uint32_t length);
  // DER replacing the certificate: 0x80000006 without bytes, 0x80000000
  // when it does not parse (or has bytes after the certificate).
  Status loadCertificateDer(const uint8_t* bytes, uint32_t length);
  // 0x80000012 without a certificate / key.
  Status certificateDer(std::vector<uint8_t>& out) const;
  Status certificatePem(std::string& out) const;
  // The key PEM; the caller wipes it.
  Status privateKeyPem(std::string& out) const;

  // A signature over a digest the caller made: digest algorithm 1 SHA-384,
  // 2 SHA-512, its exact length; padding 1 PKCS#1 v1.5, 2 PSS with the salt
  // as long as the digest (RSA keys). 0x80000006 for other values,
  // 0x80000012 without a key, 0x80000000 for an OpenSSL failure.
  Status sign(const uint8_t* digest, uint32_t digestLength, uint32_t digestAlgorithm, uint32_t padding,
              std::vector<uint8_t>& signature) const;
  // The same check with the certificate's public key (PSS: the salt length
  // is taken from the signature): 0 valid, 0x80000000 not, 0x80000012
  // without a certificate, 0x80000006 for bad parameters.
  Status verify(const uint8_t* digest, uint32_t digestLength, uint32_t digestAlgorithm, uint32_t padding,
                const uint8_t* signature, uint32_t signatureLength) const;
  std::string subjectCommonName() const;
  bool isSelfSigned() const;
  // True when the key belongs to the certificate.
  bool keyMatchesCertificate() const;

  // For the maker (takes ownership).
  void adopt(evp_pkey_st* key, x509_st* certificate);
  x509_st* certificate() const { return certificate_; }
  evp_pkey_st* key() const { return key_; }

 private:
  evp_pkey_st* key_ = nullptr;
  x509_st* certificate_ = nullptr;
};

// Clears the identity and makes a key of `bits` and a self-signed v3
// certificate (serial 1, now to now + days, CN = the name, digitalSignature,
// critical clientAuth, SHA-384): 0x80000001 when the key cannot be made,
// 0x80000000 for a certificate step.
Status imaCreateIdentity(ImaClientIdentity& identity, uint32_t bits, uint32_t days, const char* commonName);

// Tests only: the RSA keys handed to imaCreateIdentity instead of generating
// (a new reference to the returned key is taken; null: generate). Keys
// generated once per test program keep the tests quick.
using ImaTestKeySource = evp_pkey_st* (*)();
void imaSetTestKeySource(ImaTestKeySource source);

// --- stored identities ---------------------------------------------------------
// The pool subkey of the pinned server name into `out` (276 bytes):
// 0x80000007 when "IMAServerCertCN" cannot be read (or is empty).
Status imaPoolPath(char out[kImaPoolPathSize]);
// The pool subkey of a given name (UTF-8).
std::string imaPoolPathForName(const std::string& nameUtf8);

// Makes an identity (3072 bits, 1825 days, "Client") and stores it.
Status imaMakeAndStoreIdentity(const char* subkey, const char* valueName);
// Loads a stored identity; a value that is missing, unreadable, without the
// key marker (0x80000016) or whose key does not belong to its certificate
// is deleted and the failure returned.
Status imaLoadStoredIdentity(const char* subkey, const char* valueName, ImaClientIdentity& identity);
// Parses the stored text (certificate PEM, then the key from the PKCS#8
// marker on) into the identity; nothing is deleted.
Status imaParseStoredText(const char* text, uint32_t length, ImaClientIdentity& identity);
// The pending identity moved to the target (0x80000008 without one); the
// pending value is deleted either way.
Status imaMovePendingIdentity(const char* subkey, const char* valueName);

Status imaPreparePendingIdentity();
Status imaGetClientIdentity(ImaClientIdentity& identity);
Status imaGetReplacementIdentity(ImaClientIdentity& identity, bool force);
Status imaCommitReplacementIdentity();

// Current Unix seconds from the process clock.
int64_t imaNowSeconds();
