#include "testing/gateway/auth/gateway_securid_method.h"

#include "crypto/session_labels.h"

namespace krv::gateway {

bool GatewaySecurIdUserMethod::takes(const GwAuthMessage& message) const {
  return message.find(0x802) || message.find(0x804) || message.find(0x81B);
}

GwUserMethodTurn GatewaySecurIdUserMethod::promptOrAccept() {
  GwUserMethodTurn turn;
  if (std::optional<GwAuthMessage> prompt = server_.nextPrompt()) {
    turn.answers.push_back(std::move(*prompt));
    return turn;
  }
  ended_ = true;
  turn.outcome = GwUserMethodTurn::Outcome::Accepted;
  turn.clientToServer = c2s_;
  turn.serverToClient = s2c_;
  // Above SMR 5.15 both ends mix the last text the client sent.
  turn.compoundLabel = session_labels::kSecurIdUserAuthSigningLabel;
  turn.compoundMaterial.assign(server_.lastText().begin(), server_.lastText().end());
  return turn;
}

GwUserMethodTurn GatewaySecurIdUserMethod::onClientMessage(const GwAuthMessage& message) {
  GwUserMethodTurn turn;
  if (ended_) return turn;
  if (message.find(0x802)) {
    GwAuthMessage challenge;
    challenge.attributes.push_back({0x803, Bytes{0, 0}});
    turn.answers.push_back(std::move(challenge));
    return turn;
  }
  const bool right = message.find(0x804) ? server_.takeResponse(message) : server_.takeAnswer(message);
  if (!right) {
    ended_ = true;
    turn.outcome = GwUserMethodTurn::Outcome::Rejected;
    turn.answers.push_back(gwUserRefusedMessage());
    return turn;
  }
  if (message.find(0x81B)) ++answers_;
  return promptOrAccept();
}

}  // namespace krv::gateway
