#include "testing/gateway/auth/eap/gateway_eap_user_method.h"

#include "crypto/session_labels.h"

namespace krv::gateway {

bool GatewayEapUserMethod::takes(const GwAuthMessage& message) const {
  for (const GwAuthAttribute& a : message.attributes)
    if (a.type == (device_ ? kGwEapHelloDevice : kGwEapHelloUser) || a.type == kGwEapPacketAttr || a.type == 0x1014 || a.type == 0x1015 || a.type == 0x8014 ||
        a.type == 0x8015)
      return true;
  return false;
}

GwUserMethodTurn GatewayEapUserMethod::onClientMessage(const GwAuthMessage& message) {
  GwUserMethodTurn turn;
  if (ended_) {
    carriage_.onClientMessage(message);  // notices after the end are only counted
    return turn;
  }
  if (identity_.empty()) {
    if (const GwAuthAttribute* hello = message.find(device_ ? kGwEapHelloDevice : kGwEapHelloUser))
      if (const auto read = gwEapReadHello(hello->value)) identity_ = read->outerIdentity;
  }
  if (std::optional<GwAuthAttribute> answer = carriage_.onClientMessage(message)) {
    GwAuthMessage m;
    m.attributes.push_back(std::move(*answer));
    turn.answers.push_back(std::move(m));
  }
  switch (carriage_.outcome()) {
    case GatewayEapCarriage::Outcome::Running: break;
    case GatewayEapCarriage::Outcome::Failed:
      ended_ = true;
      turn.outcome = GwUserMethodTurn::Outcome::Rejected;
      break;
    case GatewayEapCarriage::Outcome::Succeeded: {
      // The client's logoff notice says it took the Success: the key
      // exchange may start (sooner, its first message would find the
      // client still reading the Success).
      if (!message.find(0x1014) && !message.find(0x8014)) break;
      const GwSignerKeys keys = carriage_.signerKeys(smrMinor_, before_);
      ended_ = true;
      turn.outcome = GwUserMethodTurn::Outcome::Accepted;
      turn.clientToServer = keys.clientToServer;
      turn.serverToClient = keys.serverToClient;
      // Above 5.15 on a keyed binding: the completion label with the MSK
      // (or alone, for a method without one).
      turn.compoundLabel = device_ ? krv::session_labels::kEapDeviceAuthCompletionLabel
                                   : krv::session_labels::kEapUserAuthCompletionLabel;
      turn.compoundMaterial = carriage_.msk();
      break;
    }
  }
  return turn;
}

}  // namespace krv::gateway
