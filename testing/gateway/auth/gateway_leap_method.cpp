#include "testing/gateway/auth/gateway_leap_method.h"

#include "crypto/session_labels.h"

namespace krv::gateway {

bool GatewayLeapUserMethod::takes(const GwAuthMessage& message) const {
  for (uint16_t type : {0x402, 0x403, 0x404, 0x414, 0x415})
    if (message.find(type)) return true;
  return false;
}

GwUserMethodTurn GatewayLeapUserMethod::onClientMessage(const GwAuthMessage& message) {
  GwUserMethodTurn turn;
  if (ended_) return turn;
  auto refuse = [&] {
    ended_ = true;
    turn.outcome = GwUserMethodTurn::Outcome::Rejected;
    turn.answers.push_back(gwUserRefusedMessage());
    return turn;
  };
  if (message.find(0x402)) {
    turn.answers.push_back(server_.challengeMessage());
  } else if (message.find(0x404)) {
    if (!server_.takeResponse(message)) return refuse();
    turn.answers.push_back(server_.successMessage());
  } else if (message.find(0x403)) {
    if (!server_.takeClientChallenge(message)) return refuse();
    turn.answers.push_back(server_.responseMessage());
  } else if (GatewayLeapServer::verdict(message) == 0x414) {
    const std::pair<Bytes, Bytes> keys = gwLegacyKeysFromSeed(server_.sessionKey());
    ended_ = true;
    turn.outcome = GwUserMethodTurn::Outcome::Accepted;
    turn.clientToServer = keys.first;
    turn.serverToClient = keys.second;
    turn.compoundLabel = session_labels::kLeapUserAuthSigningLabel;  // above SMR 5.15
    turn.compoundMaterial = server_.sessionKey();
  } else {
    return refuse();
  }
  return turn;
}

}  // namespace krv::gateway
