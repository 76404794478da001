// A user method the test gateway's auth responder plays in place of NTLM:
// the method names itself in the hello refusal, takes the client's messages
// of its own conversation and answers them, and once it accepts the user
// hands over the signer keys both ends now hold. The responder then runs
// the key exchange signed with those keys (the legacy HMAC-MD5 record at
// SMR 5.15 and below, the compound SHA-384 MAC above). Test programs only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/gateway/auth/gateway_auth.h"

namespace krv::gateway {

struct GwUserMethodTurn {
  enum class Outcome { Running, Accepted, Rejected } outcome = Outcome::Running;
  std::vector<GwAuthMessage> answers;  // the gateway's messages, in order
  // With Accepted: the signer keys of both directions after the method.
  Bytes clientToServer, serverToClient;
  // With Accepted, above SMR 5.15 on a keyed binding: the label and the
  // material the method mixes into the binding's compound signer (both
  // directions) before the continuity exchange; no label, nothing mixed.
  const char* compoundLabel = nullptr;
  Bytes compoundMaterial;
};

class GatewayUserMethod {
 public:
  virtual ~GatewayUserMethod() = default;
  // The method and credential type the hello refusal names.
  virtual uint32_t authType() const = 0;
  virtual uint32_t credentialType() const { return 1; }
  // True for a client message of this method's conversation.
  virtual bool takes(const GwAuthMessage& message) const = 0;
  virtual GwUserMethodTurn onClientMessage(const GwAuthMessage& message) = 0;
  // The accepted user's name, as the gateway's view shows it.
  virtual std::string account() const = 0;
};

// The server's refusal of the user (status attribute 8, value 0, with the
// logon-failure code 1326): the client rejects the entity.
GwAuthMessage gwUserRefusedMessage();

// The header of a server message signed with the method's server-to-client
// signer key: {K, 1, signature over the message as it travels under
// `sequence` (the compound SHA-384 MAC above SMR 5.15, else the legacy
// HMAC-MD5 record), message}; empty when `plainHeader` carries no message.
Bytes gwSignedMethodHeader(bool compound, const Bytes& serverToClient, uint32_t sequence, const Bytes& plainHeader);

}  // namespace krv::gateway
