// The test gateway's half of the key exchange and the continuity exchange,
// written on OpenSSL directly: the server's key-exchange message (server
// parameters, message cipher, key-exchange version, curve choice, public
// value, real-time cipher, the suite selection echoing the client's offer),
// its legacy HMAC-MD5 or compound HMAC-SHA-384 signature, the check of the
// client's signature, and the derivation with roles swapped from the
// client's key-exchange message. Each fault a test may want is a switch of
// the configuration. Test programs only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "testing/gateway/auth/gateway_auth.h"
#include "testing/gateway/crypto/gateway_crypto.h"

namespace krv::gateway {

struct GwKeyxConfig {
  uint32_t smrMinor = 15;          // the server is SMR 5.<minor>; above 15 it signs compound
  uint32_t curve = 1;              // 1 P-256, 2 P-384, 3 P-521
  uint32_t keyAgreementId = 6;     // attribute 48 (6 to 8 ECDH, 3 to 5 the other class)
  uint32_t cnsaMode = 1;
  uint32_t encryptionId = 7;       // attribute 13
  uint32_t keyExchangeVersion = 0; // attribute 14
  uint32_t realTimeCipher = 3;     // attribute 31
  std::vector<uint32_t> selected = {10, 12};  // suites marked in attribute 46
  bool sendAttr46 = true;
  bool sendAttr48 = true;
  bool sendAttr31 = true;
  // The accepted NTLM user's names in attribute 1 (UTF-16, each ending in a
  // NUL), as a server signing with NTLM session signatures sends them; none
  // when the user name is empty.
  std::u16string ntlmUser;
  std::u16string ntlmDomain;
  // Faults.
  bool wrongSignature = false;
  bool invalidPoint = false;
  bool shortNonce = false;
};

// HMAC-MD5 legacy record {2, first 8 bytes of HMAC(key, LE32(seq) || data), seq}.
Bytes gwLegacySignature(std::span<const uint8_t> key, uint32_t sequence, std::span<const uint8_t> data);
// HMAC with the digest ("SHA384", "SHA512") over BE32(seq) || data.
Bytes gwCompoundMac(const char* digest, std::span<const uint8_t> key, uint32_t sequence, std::span<const uint8_t> data);
// A whole message as the client's engine receives it: u32 body length, six
// bytes, the body.
Bytes gwWholeMessage(const Bytes& body);

class GatewayKeyExchange {
 public:
  explicit GatewayKeyExchange(GwKeyxConfig config);
  // The signer keys of both directions (as the binding holds them).
  void setSignerKeys(Bytes clientToServer, Bytes serverToClient) {
    c2s_ = std::move(clientToServer);
    s2c_ = std::move(serverToClient);
  }
  bool compound() const { return config_.smrMinor > 15; }
  // The server's key-exchange message body answering the client's offer
  // (attribute 45 as the client sent it).
  Bytes serverMessageBody(std::span<const uint8_t> offer45);
  // The signature of data the server sends (server-to-client key).
  Bytes sign(uint32_t sequence, std::span<const uint8_t> data) const;
  // The client's signature check (client-to-server key).
  bool verifyClient(uint32_t sequence, std::span<const uint8_t> data, std::span<const uint8_t> signature) const;
  // The client's key-exchange message: its attribute 19 taken, the keys derived.
  bool takeClientKeyMessage(const GwAuthMessage& message);
  const std::optional<GatewaySessionKeys>& keys() const { return keys_; }
  const Bytes& clientValues() const { return clientValues_; }  // client's X, Y, nonce
  const Bytes& serverValues() const { return serverValues_; }  // server's X, Y, nonce

 private:
  GwKeyxConfig config_;
  GatewayEcdh ecdh_;
  Bytes c2s_, s2c_;
  Bytes clientValues_, serverValues_;
  std::optional<GatewaySessionKeys> keys_;
};

}  // namespace krv::gateway
