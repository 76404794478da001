// The session-key material of one binding: an ECDH exchange on P-256, P-384
// or P-521 with a random nonce on each side, followed by the hash key
// derivation into seven keys, each with a client-to-server and a
// server-to-client value. The client protects and signs with the first and
// checks with the second. The binding's secured connection owns the
// material; it is created, filled and read on the authentication thread.
//
// Road: create (key pair and own nonce) -> addPublicValueAttribute and
// takePeerPublicValue (either order) -> deriveKeys -> the connection copies
// the keys into its record protection and message sessions -> scrubKeys.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "security/session/auth_attribute_bytes.h"
#include "core/status.h"

namespace Crypto {
class ECDHKeyAgreement;
}
class c_CompoundMacSigning;

// What the material reads of its binding and hands back to it (the binding
// context's key-exchange values).
struct CipherMaterialBinding {
  uint32_t bindingId = 0;
  uint32_t encryptionId = 0;    // negotiated message encryption: 5, 6, 7 AES-128/192/256, 10 none
  uint32_t realTimeCipher = 0;  // 0 "None", 1 "AES 128", 2 "AES 192", 3 "AES 256", 4 "Same as QOR"
  // The server's X, Y and nonce (attribute 19 after its head), kept for the
  // key exchange's signatures.
  std::vector<uint8_t> serverPublicValue;
};

enum class SessionKey : uint32_t { QOR_ENC, QOR_IV, RTQOR_MAC, RTQOR_ENC, SMR_ENC, SMR_IV, SMR_MAC };
constexpr uint32_t kSessionKeyCount = 7;
constexpr uint32_t kSessionKeyBufferSize = 32;

constexpr uint32_t kDerivationLegacy = 0;
constexpr uint32_t kDerivationLabelled = 1;

// L, the length of the three cipher keys, for the encryption id and the
// real-time cipher choice; -1 for ids or choices that have none.
int32_t cipherMaterialKeyLength(uint32_t encryptionId, uint32_t realTimeCipher);

// Zero bytes that end the legacy derivation's hashed block, so that secret,
// counter and the two 16-byte nonces fill whole 64-byte blocks: 1 to 64.
uint32_t cipherMaterialLegacyPadding(uint32_t secretLength);

// The curve code the server's key-exchange message asks for, 0 when none:
// attribute 48's key-agreement id, else the prime length of attribute 18.
uint32_t ecdhCurveFromMessage(AuthAttributeBytes message);

class c_Cipher_Material {
 public:
  c_Cipher_Material(const c_Cipher_Material&) = delete;
  c_Cipher_Material& operator=(const c_Cipher_Material&) = delete;
  virtual ~c_Cipher_Material();

  // X length + Y length.
  virtual Status getPublicValueLength(uint32_t* length) const = 0;
  uint32_t getNonceLength() const { return nonceLength_; }
  // Writes attribute 19 (X, Y and the own nonce) into the buffer; the length
  // written in `written`. 0xd0000008 when the buffer is too small.
  virtual Status addPublicValueAttribute(uint8_t* buffer, uint32_t capacity, uint32_t* written) = 0;
  // Reads the server's attribute 19, computes the shared secret and keeps the
  // server's nonce. 0x80070004 for a malformed value or a nonce of another
  // length; the key agreement's failure as it is.
  virtual Status takePeerPublicValue(CipherMaterialBinding& binding, AuthAttributeBytes message) = 0;
  // Derives the keys (form 1 labelled, 0 legacy) and releases the shared
  // secret. 0x80070004 before the server's value was taken or when the
  // derivation fails; 0x80000006 for an unknown form.
  virtual Status deriveKeys(const CipherMaterialBinding& binding, uint32_t digestAlgorithm, uint32_t form) = 0;
  // Mixes both SMR_MAC keys into the compound signer (client to server first).
  Status installSigningKeys(c_CompoundMacSigning& signer) const;

  bool isDerived() const { return derived_; }
  Status getStatus() const { return status_; }
  uint32_t getCurve() const { return curve_; }
  bool isReady() const { return ready_; }
  bool publicValueSent() const { return publicValueSent_; }
  bool peerValueTaken() const { return peerValueTaken_; }
  uint32_t derivationForm() const { return derivationForm_; }

  // The length a key answers (L for the cipher keys, 16 for the IVs, 32 for
  // the MAC keys) and its two buffers (32 bytes each; IVs use 16).
  uint32_t keyLength(SessionKey key) const;
  const uint8_t* clientToServer(SessionKey key) const;
  const uint8_t* serverToClient(SessionKey key) const;

  void releaseSharedSecret();
  // Overwrites every key buffer with random bytes and clears derived.
  void scrubKeys();

 protected:
  explicit c_Cipher_Material(uint32_t curve);

  Status status_ = kStatusFail;
  bool ready_ = false;
  bool publicValueSent_ = false;
  bool peerValueTaken_ = false;
  bool derived_ = false;
  std::unique_ptr<Crypto::ECDHKeyAgreement> agreement_;
  const uint32_t curve_;
  uint8_t* ownNonce_ = nullptr;
  uint8_t* peerNonce_ = nullptr;
  uint32_t nonceLength_ = 0;
  int32_t keyLength_ = 0;
  uint32_t derivationForm_ = kDerivationLegacy;
  uint8_t keys_[kSessionKeyCount][2][kSessionKeyBufferSize] = {};
};

class c_Cipher_Material_ECDH final : public c_Cipher_Material {
 public:
  // A new material (null without memory); check getStatus(): 0 once the key
  // pair and the own nonce exist.
  static c_Cipher_Material_ECDH* create(uint32_t curve);
  ~c_Cipher_Material_ECDH() override;

  Status getPublicValueLength(uint32_t* length) const override;
  Status addPublicValueAttribute(uint8_t* buffer, uint32_t capacity, uint32_t* written) override;
  Status takePeerPublicValue(CipherMaterialBinding& binding, AuthAttributeBytes message) override;
  Status deriveKeys(const CipherMaterialBinding& binding, uint32_t digestAlgorithm, uint32_t form) override;

 private:
  explicit c_Cipher_Material_ECDH(uint32_t curve);
};
