// SecurID PAP as a user method of the running gateway: the client's user
// hello (0x802) is challenged (0x803), its passcode (0x804) checked against
// the account, then each prompt of the account's script (0x81A) sent and
// its answer (0x81B) checked; after the last one the user is accepted and
// the key exchange is signed with the signer keys the binding holds (the
// server's built-in legacy keys at SMR 5.15 and below, given by the test).
#pragma once

#include <cstdint>
#include <string>

#include "testing/gateway/auth/gateway_user_method.h"
#include "testing/gateway/auth/gateway_user_methods.h"

namespace krv::gateway {

class GatewaySecurIdUserMethod final : public GatewayUserMethod {
 public:
  GatewaySecurIdUserMethod(GwSecurIdAccount account, Bytes clientToServer, Bytes serverToClient)
      : server_(std::move(account)), c2s_(std::move(clientToServer)), s2c_(std::move(serverToClient)) {}
  uint32_t authType() const override { return 32; }
  uint32_t credentialType() const override { return 2; }
  bool takes(const GwAuthMessage& message) const override;
  GwUserMethodTurn onClientMessage(const GwAuthMessage& message) override;
  std::string account() const override { return "securid"; }
  // Prompts answered as the script expects.
  uint32_t answers() const { return answers_; }

 private:
  GwUserMethodTurn promptOrAccept();
  GatewaySecurIdServer server_;
  Bytes c2s_, s2c_;
  uint32_t answers_ = 0;
  bool ended_ = false;
};

}  // namespace krv::gateway
