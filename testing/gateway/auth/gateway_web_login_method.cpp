#include "testing/gateway/auth/gateway_web_login_method.h"

#include <openssl/crypto.h>

#include "crypto/session_labels.h"
#include "testing/gateway/auth/gateway_user_methods.h"

namespace krv::gateway {

bool GatewayWebLoginUserMethod::takes(const GwAuthMessage& message) const {
  return account_.oidc ? message.find(0x302) || message.find(0x304) : message.find(0x5002) || message.find(0x5004);
}

GwUserMethodTurn GatewayWebLoginUserMethod::onClientMessage(const GwAuthMessage& message) {
  GwUserMethodTurn turn;
  if (ended_) return turn;
  if (message.find(account_.oidc ? 0x302 : 0x5002)) {
    turn.answers.push_back(account_.oidc ? gwOidcChallenge(account_.texts, 1, 1) : gwSamlChallenge(account_.texts, 1));
    return turn;
  }
  const std::optional<std::string> answer = account_.oidc ? gwOidcCode(message) : gwSamlAssertion(message);
  ended_ = true;
  if (answer) answers_.push_back(*answer);
  if (!answer || answer->size() != account_.expectedAnswer.size() ||
      CRYPTO_memcmp(answer->data(), account_.expectedAnswer.data(), answer->size()) != 0) {
    turn.outcome = GwUserMethodTurn::Outcome::Rejected;
    turn.answers.push_back(gwUserRefusedMessage());
    return turn;
  }
  turn.outcome = GwUserMethodTurn::Outcome::Accepted;
  turn.compoundLabel = account_.oidc ? krv::session_labels::kOidcUserAuthSigningLabel
                                     : krv::session_labels::kSamlUserAuthSigningLabel;
  turn.compoundMaterial.assign(answer->begin(), answer->end());
  turn.compoundMaterial.push_back(0);
  return turn;
}

}  // namespace krv::gateway
