// The test gateway's EAP backend as a RADIUS client: the gateway relays the
// client's EAP to a RADIUS server (FreeRADIUS in the tests), as a server in
// front of an enterprise AAA does, and takes the MSK from the MS-MPPE keys
// of the Access-Accept (Recv-Key, then Send-Key). Test programs only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "testing/gateway/auth/eap/gateway_eap.h"
#include "testing/radius/radius_codec.h"

namespace krv::radius {

class RadiusEapBackend final : public krv::gateway::GwEapBackend {
 public:
  RadiusEapBackend(uint16_t port, std::string secret);
  krv::gateway::GwEapStep start(const krv::gateway::GwEapHello& hello) override;
  krv::gateway::GwEapStep answer(std::span<const uint8_t> response) override;
  uint8_t lastCode() const { return lastCode_; }

 private:
  krv::gateway::GwEapStep turn(const Bytes& eapResponse);
  RadiusClient client_;
  std::string userName_;
  uint8_t lastCode_ = 0;
};

}  // namespace krv::radius
