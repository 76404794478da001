// The test gateway's implicit-authentication server, written on OpenSSL
// directly: its own RSA key and self-signed certificate (attribute 57), the
// challenge 0x3003 with its RSA-PSS signature (59) over the SHA-384
// transcript fed in the client's order, its ECDH value and the labelled
// key derivation, the finish (60, with 61 announcing its next certificate),
// the check of the client's certificate (56) and signature (58), an
// optional request (62) for the client's pending certificate (63), and the
// accept 0x3014 (with the next certificate in 63). Faults a test may want
// are switches of the configuration. Test programs only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/gateway/auth/gateway_auth.h"
#include "testing/gateway/crypto/gateway_crypto.h"

namespace krv::gateway {

// An RSA key with a self-signed certificate naming `commonName`.
class GwImaIdentity {
 public:
  GwImaIdentity(const std::string& commonName, int bits);
  ~GwImaIdentity();
  GwImaIdentity(const GwImaIdentity&) = delete;
  GwImaIdentity& operator=(const GwImaIdentity&) = delete;
  bool valid() const { return key_ != nullptr && !der_.empty(); }
  const Bytes& certificateDer() const { return der_; }
  // RSA-PSS (SHA-384, salt 48) over a 48-byte digest.
  Bytes signDigest(const Bytes& digest) const;

 private:
  evp_pkey_st* key_ = nullptr;
  Bytes der_;
};

// SHA-384 / SHA-512 of bytes.
Bytes gwSha384(const Bytes& data);
Bytes gwSha512(const Bytes& data);
// RSA-PSS (SHA-384) check of a signature over a digest with the public key
// of a DER certificate.
bool gwVerifyPss(const Bytes& certificateDer, const Bytes& digest, const Bytes& signature);

struct GwImplicitConfig {
  uint32_t smrMinor = 19;
  uint32_t curve = 1;
  uint32_t keyAgreementId = 6;
  uint32_t cnsaMode = 1;
  uint32_t encryptionId = 7;
  uint32_t realTimeCipher = 3;
  std::vector<uint32_t> selected = {10, 12};
  // The next certificate: announced in the finish (61) and delivered in the accept (63).
  std::shared_ptr<const GwImaIdentity> nextIdentity;
  bool requestPendingCertificate = true;  // answer a client's 61 with 62
  // Faults.
  bool omitSignature = false;      // no attribute 59
  bool wrongSignature = false;     // 59 over other bytes
  bool shortFinish = false;        // 60 one byte short
};

// A whole attribute (type, total length, value) as both ends feed it.
Bytes gwWholeAttribute(const GwAuthAttribute& attribute);
// SHA-384(digest || attribute), from 48 zero bytes.
class GwTranscript {
 public:
  GwTranscript() : digest_(48, 0) {}
  void feed(const GwAuthAttribute& attribute);
  const Bytes& digest() const { return digest_; }

 private:
  Bytes digest_;
};

class GatewayImplicitAuth {
 public:
  GatewayImplicitAuth(GwImplicitConfig config, std::shared_ptr<const GwImaIdentity> identity);

  // The client's hello (0x4002): its SMR version, 0x4002, 17, 45 and 54 fed.
  bool takeHello(const GwAuthMessage& hello);
  GwAuthMessage challenge();
  // The client's 0x3004 with its ECDH value: fed, keys derived.
  bool takeClientKeyExchange(const GwAuthMessage& message);
  const std::optional<GatewaySessionKeys>& keys() const { return keys_; }
  GwAuthMessage finish();
  // The client's proof (0x3004 with 60, 56, 58 / message 60): 60 must equal
  // the transcript, 58 verify with 56's key. False with `error` set.
  bool takeClientProof(const GwAuthMessage& message);
  bool wantsPendingCertificate() const { return !pendingHash_.empty() && config_.requestPendingCertificate; }
  GwAuthMessage pendingRequest();
  // The client's 63: its SHA-384 must equal the 61 it sent.
  bool takePendingCertificate(const GwAuthMessage& message);
  GwAuthMessage accept();

  const Bytes& clientCertificate() const { return clientCertificate_; }
  const Bytes& pendingCertificate() const { return pendingCertificate_; }
  bool clientSigned() const { return clientSigned_; }
  bool clientAskedNextCertificate() const { return clientAskedNext_; }
  const GwTranscript& transcript() const { return transcript_; }
  const std::string& error() const { return error_; }

 private:
  bool fail(const char* why) {
    error_ = why;
    return false;
  }
  GwImplicitConfig config_;
  std::shared_ptr<const GwImaIdentity> identity_;
  GatewayEcdh ecdh_;
  GwTranscript transcript_;
  Bytes offer_;
  std::optional<GatewaySessionKeys> keys_;
  Bytes clientCertificate_, pendingHash_, pendingCertificate_;
  bool clientSigned_ = false;
  bool clientAskedNext_ = false;
  std::string error_;
};

}  // namespace krv::gateway
