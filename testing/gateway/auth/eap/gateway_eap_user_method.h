// EAP as a user method of the running gateway: the client's user hello
// (0x1002) starts the carriage, each 0x1003 goes to the backend; after the
// backend's Success the client's logoff notice (0x1014 or 0x8014) hands the
// responder the signer keys the client mixed from the MSK (see
// gwEapSignerKeys). The backend is the test's (a
// FreeRADIUS client made where the server can be reached, or a script).
#pragma once

#include <cstdint>
#include <string>

#include "testing/gateway/auth/eap/gateway_eap.h"
#include "testing/gateway/auth/gateway_user_method.h"

namespace krv::gateway {

class GatewayEapUserMethod final : public GatewayUserMethod {
 public:
  // `before`: the signer keys the binding held before the method (what a
  // method without key material, such as GTC, leaves in place); none given,
  // the legacy keys every binding starts with (SMR 5.15 and below).
  // `device`: the device's authentication (the refusal names type 4096,
  // the client's device hello 0x2002 starts it) in place of the user's.
  GatewayEapUserMethod(GwEapBackend& backend, uint32_t smrMinor, GwSignerKeys before = {}, bool device = false)
      : carriage_(backend),
        smrMinor_(smrMinor),
        before_(before.clientToServer.empty() && smrMinor <= 15 ? gwBuiltInLegacySignerKeys() : std::move(before)),
        device_(device) {}
  uint32_t authType() const override { return device_ ? 4096 : 64; }
  bool takes(const GwAuthMessage& message) const override;
  GwUserMethodTurn onClientMessage(const GwAuthMessage& message) override;
  std::string account() const override { return identity_; }
  const GatewayEapCarriage& carriage() const { return carriage_; }

 private:
  GatewayEapCarriage carriage_;
  uint32_t smrMinor_;
  GwSignerKeys before_;
  bool device_ = false;
  std::string identity_;
  bool ended_ = false;  // the outcome was handed over
};

}  // namespace krv::gateway
