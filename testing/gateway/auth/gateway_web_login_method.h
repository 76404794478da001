// SAML and OIDC as user methods of the running gateway (servers above SMR
// 5.15, on the binding the implicit authentication keyed): the client's
// user hello (0x5002 or 0x302) gets the challenge with the service's texts
// (0x5003 or 0x303), and the assertion or code it returns (0x5004 or 0x304)
// must be the one the identity provider stand-in handed the host. Then the
// answer (with its terminating zero, as both ends mix it) joins the
// binding's compound signer and the continuity exchange binds the user. Any
// other answer refuses the user (gwUserRefusedMessage). Test programs only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/gateway/auth/gateway_user_method.h"

namespace krv::gateway {

struct GwWebLoginAccount {
  bool oidc = false;             // OIDC, else SAML
  std::string expectedAnswer;    // the assertion or code the stand-in issued
  std::vector<std::string> texts;  // the challenge's texts (4 for SAML, 3 for OIDC)
  std::string user = "alice";    // the account's name in the gateway's view
};

class GatewayWebLoginUserMethod final : public GatewayUserMethod {
 public:
  explicit GatewayWebLoginUserMethod(GwWebLoginAccount account) : account_(std::move(account)) {}
  uint32_t authType() const override { return account_.oidc ? 256 : 128; }
  bool takes(const GwAuthMessage& message) const override;
  GwUserMethodTurn onClientMessage(const GwAuthMessage& message) override;
  std::string account() const override { return account_.user; }
  // The answers the client returned, as read.
  const std::vector<std::string>& answers() const { return answers_; }

 private:
  GwWebLoginAccount account_;
  std::vector<std::string> answers_;
  bool ended_ = false;
};

}  // namespace krv::gateway
