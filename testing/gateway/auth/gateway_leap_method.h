// LEAP as a user method of the running gateway: the client's user hello
// (0x402) gets the server's challenge, its response is checked against the
// account's password, the EAP success follows, the client's own challenge
// is answered, and the client's accept (0x414) lets the user in with the
// signer keys the LEAP session key makes (the legacy pair, servers at SMR
// 5.15 and below). A reject (0x415) or a wrong response refuses the user
// (gwUserRefusedMessage).
#pragma once

#include <cstdint>
#include <string>

#include "testing/gateway/auth/gateway_user_method.h"
#include "testing/gateway/auth/gateway_user_methods.h"

namespace krv::gateway {

class GatewayLeapUserMethod final : public GatewayUserMethod {
 public:
  explicit GatewayLeapUserMethod(GwLeapAccount account) : server_(std::move(account)) {}
  uint32_t authType() const override { return 8; }
  bool takes(const GwAuthMessage& message) const override;
  GwUserMethodTurn onClientMessage(const GwAuthMessage& message) override;
  std::string account() const override { return "leap"; }

 private:
  GatewayLeapServer server_;
  bool ended_ = false;
};

}  // namespace krv::gateway
