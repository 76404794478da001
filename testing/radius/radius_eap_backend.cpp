#include "testing/radius/radius_eap_backend.h"

namespace krv::radius {

using krv::gateway::GwEapStep;

RadiusEapBackend::RadiusEapBackend(uint16_t port, std::string secret) : client_(port, std::move(secret)) {}

GwEapStep RadiusEapBackend::start(const krv::gateway::GwEapHello& hello) {
  userName_ = hello.outerIdentity;
  // The client's identity as an EAP-Response/Identity opens the conversation.
  Bytes identity = {2, 0, 0, static_cast<uint8_t>(5 + userName_.size()), 1};
  identity.insert(identity.end(), userName_.begin(), userName_.end());
  return turn(identity);
}

GwEapStep RadiusEapBackend::answer(std::span<const uint8_t> response) {
  return turn(Bytes(response.begin(), response.end()));
}

GwEapStep RadiusEapBackend::turn(const Bytes& eapResponse) {
  GwEapStep step;
  const auto answer = client_.exchange(userName_, eapResponse);
  if (!answer) {
    step.kind = GwEapStep::Kind::Failure;
    step.packet = {4, static_cast<uint8_t>(eapResponse.size() > 1 ? eapResponse[1] : 0), 0, 4};
    return step;
  }
  lastCode_ = answer->code;
  step.packet = answer->eapMessage;
  if (answer->code == kAccessChallenge) {
    step.kind = GwEapStep::Kind::Request;
  } else if (answer->code == kAccessAccept) {
    step.kind = GwEapStep::Kind::Success;
    step.msk = answer->mppeRecvKey;
    step.msk.insert(step.msk.end(), answer->mppeSendKey.begin(), answer->mppeSendKey.end());
  } else {
    step.kind = GwEapStep::Kind::Failure;
  }
  return step;
}

}  // namespace krv::radius
