// The test gateway's answers to the client's negotiation and its half of
// the continuity exchange, on OpenSSL directly: the hello refusal (attribute
// 25 or 34, optional 68), the SMR version attribute 16, the mode attribute
// 33; the continuity signature (35) in the legacy HMAC-MD5 or the SHA-512
// form with the check of the client's answer, and the acknowledgement 36.
// Test programs only.
#pragma once

#include <cstdint>
#include <vector>

#include "testing/gateway/auth/gateway_auth.h"

namespace krv::gateway {

struct GwHelloRefusal {
  uint32_t smrMinor = 19;  // SMR 5.<minor>: 8, 15, 19...
  uint32_t authType = 1;
  uint32_t credentialType = 1;
  uint32_t mode = 1;
  bool asAttribute34 = false;
  bool fastReconnect = false;  // attribute 68
};

GwAuthAttribute gwSmrVersionAttr(uint32_t minor);
GwAuthMessage gwHelloNak(const GwHelloRefusal& refusal);
GwAuthMessage gwAuthModeMessage(uint32_t mode);

struct GwContinuityConfig {
  bool shaForm = false;  // the SHA-512 form (a CNSA mode at SMR 5.15 or lower)
  // The compound form (servers above SMR 5.15): the compound signer's keys
  // (SHA-384, updated with each nonce under its label) and the server nonce.
  bool compound = false;
  Bytes compoundClientToServer, compoundServerToClient;
  const char* serverNonceLabel = nullptr;
  const char* clientNonceLabel = nullptr;
  Bytes serverNonce;
  // Updates the compound keys above already had (a user method's material).
  uint32_t compoundUpdatesBefore = 0;
  uint32_t sequence = 0;
  Bytes clientToServer, serverToClient;  // the legacy signer keys
  Bytes clientValues, serverValues;      // each side's public value and nonce
  bool wrongSignature = false;
};

class GatewayContinuity {
 public:
  explicit GatewayContinuity(GwContinuityConfig config) : config_(std::move(config)) {}
  // The server's continuity message: attribute 35 and the extra attributes.
  GwAuthMessage message(std::vector<GwAuthAttribute> extra = {}) const;
  // The client's answer (message 35): its attribute 35 checked.
  bool checkClientAnswer(const GwAuthMessage& answer) const;
  static GwAuthMessage ack();

 private:
  Bytes signature(const Bytes& key, const Bytes& first, const Bytes& second) const;
  GwContinuityConfig config_;
  // The compound keys after the server nonce (the answer's check adds the client's).
  mutable Bytes c2s_, s2c_;
  mutable uint32_t c2sUpdates_ = 0, s2cUpdates_ = 0;
};

// One update of a compound signer key (SHA-384 SSKDF over the scheme label,
// the update counter, the label and the data).
Bytes gwCompoundUpdate(const Bytes& key, uint32_t counter, const char* label, const Bytes& data);

// The server's copy of one binding's compound signer: the initial keys of
// both directions (SHA-384, 32 bytes, from the scheme label, the context
// text and each direction's label, without a secret), then each update in
// the order the client makes it, counted per direction.
Bytes gwCompoundInitialKey(uint32_t direction);  // 0 client to server, 1 server to client
class GwCompoundKeys {
 public:
  GwCompoundKeys();
  // Selector 0 both keys (client to server first), 1 client to server, 2
  // server to client.
  void update(const char* label, const Bytes& data, uint32_t selector = 0);
  const Bytes& clientToServer() const { return c2s_; }
  const Bytes& serverToClient() const { return s2c_; }

 private:
  Bytes c2s_, s2c_;
  uint32_t c2sUpdates_ = 0, s2cUpdates_ = 0;
};

}  // namespace krv::gateway
