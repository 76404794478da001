// The test gateway's side of the LEAP, SecurID PAP, SAML and OIDC user
// methods, each keyed to a test account. Written on OpenSSL directly (MD4,
// DES and MD5 from its legacy and default providers), apart from the
// client's own computations, so that each end checks the other.
//
// LEAP: the server's challenge (PC), the check of the client's response
// (PR), the EAP success, the answer (APR) to the client's challenge (APC),
// the session key and the signer keys it makes on both ends.
// SecurID PAP: the passcode check and a script of prompts (4 next token
// code, 5 new PIN accepted, 6 new PIN required) with the answers expected.
// SAML and OIDC: the challenges with configurable texts and flags and the
// check of the assertion or code returned. Test programs only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/gateway/auth/gateway_auth.h"

namespace krv::gateway {

// The LEAP attributes' blob {u32 total, u16 kind 3, u16 header length, u16
// name length, name, padding} with one EAP segment; the EAP packet
// {code, id, BE length, 17, 1, 0, count, bytes, name}.
struct GwLeapPacket {
  uint8_t code = 0;
  uint8_t identifier = 0;
  Bytes data;        // the count bytes
  std::string name;  // after the data
};
Bytes gwLeapAttribute(uint16_t type, const std::string& blobUser, const GwLeapPacket& packet, bool legacyHeader = false);
// The EAP success (code 3) or failure (4) of the first accept.
Bytes gwLeapOutcomeAttribute(uint8_t code, uint8_t identifier);
// The packet of a LEAP attribute as the gateway reads it (the blob and its
// segment bounded by the attribute), or nothing.
std::optional<GwLeapPacket> gwLeapReadPacket(const Bytes& value);

// MD4 of the UTF-16LE password, ChallengeResponse, MD4 of that hash.
Bytes gwNtPasswordHash(const std::u16string& password);
Bytes gwLeapChallengeResponse(const Bytes& challenge8, const Bytes& hash16);

struct GwLeapAccount {
  std::u16string password;
};

class GatewayLeapServer {
 public:
  explicit GatewayLeapServer(GwLeapAccount account, Bytes challenge = Bytes(8, 0x5A));
  // 1. The challenge message (0x403).
  GwAuthMessage challengeMessage() const;
  // 2. The client's 0x404: PR checked against the account's password.
  bool takeResponse(const GwAuthMessage& message);
  // 3. The EAP success (0x414), or another code.
  GwAuthMessage successMessage(uint8_t code = 3) const;
  // 4. The client's challenge (0x403) taken; 5. the answer (0x414) with APR,
  // tampered in its last byte when asked, naming a user when asked; the
  // header of the servers at SMR 5.15 (12 bytes, no name) unless a name is given.
  bool takeClientChallenge(const GwAuthMessage& message);
  GwAuthMessage responseMessage(bool tamper = false, const std::string& name = "") const;
  // 6. The client's verdict: 0x414 accept or 0x415 reject, 0 for neither.
  static uint16_t verdict(const GwAuthMessage& message);
  // MD5(hash hash || APC || APR || PC || PR).
  Bytes sessionKey() const;

 private:
  GwLeapAccount account_;
  Bytes pc_, pr_, apc_;
};

// The signer keys the LEAP session key makes: the legacy pair (servers at
// SMR 5.15 and below; MD5 of the seed and each direction text) and one
// compound update of a key (servers above).
std::pair<Bytes, Bytes> gwLegacyKeysFromSeed(const Bytes& seed16);

// SecurID PAP.
struct GwSecurIdStep {
  uint32_t kind = 4;        // 4, 5, 6 (or another to test refusals)
  Bytes newPinInfo;         // 22 bytes for kind 6
  std::string expectedAnswer;
};
struct GwSecurIdAccount {
  std::string passcode;
  std::vector<GwSecurIdStep> script;
};
// The PAP text of a 0x804 or 0x81B attribute, or nothing.
std::optional<std::string> gwSecurIdText(const Bytes& value);
Bytes gwSecurIdPromptAttribute(uint32_t kind, const Bytes& newPinInfo);

class GatewaySecurIdServer {
 public:
  explicit GatewaySecurIdServer(GwSecurIdAccount account) : account_(std::move(account)) {}
  // The client's 0x804 with the passcode.
  bool takeResponse(const GwAuthMessage& message);
  // The next prompt of the script (0x81A), nothing when the script is done.
  std::optional<GwAuthMessage> nextPrompt();
  // The client's 0x81B answering the last prompt.
  bool takeAnswer(const GwAuthMessage& message);
  // The last text the client sent (what both ends mix into their signers).
  const std::string& lastText() const { return lastText_; }

 private:
  GwSecurIdAccount account_;
  size_t step_ = 0;
  std::string lastText_;
};

// SAML (0x5003: flag, four texts) and OIDC (0x303: two flags, three texts).
GwAuthMessage gwSamlChallenge(const std::vector<std::string>& texts, uint8_t flag);
GwAuthMessage gwOidcChallenge(const std::vector<std::string>& texts, uint8_t flag1, uint8_t flag2);
// The assertion of 0x5004 or the code of 0x304 (without the zero L counts),
// nothing when the attribute does not hold together.
std::optional<std::string> gwSamlAssertion(const GwAuthMessage& message);
std::optional<std::string> gwOidcCode(const GwAuthMessage& message);

}  // namespace krv::gateway
