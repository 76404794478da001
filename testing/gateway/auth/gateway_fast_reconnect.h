// The test gateway's binding-level conversation once a binding is bound or
// comes back: its fast-reconnect token store (tokens issued per account with
// the refresh message, attribute 66; a hello's attribute 64 looked up), the
// re-authentication request (attribute 39) and the SSI release reasons.
// Accounts can be marked "FR only": they are let in by their token alone.
// Test programs only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "testing/gateway/auth/gateway_auth.h"
#include "testing/gateway/auth/gateway_negotiation.h"

namespace krv::gateway {

class GatewayTokenStore {
 public:
  // A token of `length` random bytes, the account's only valid one.
  Bytes issue(const std::string& account, size_t length = 32);
  void seed(const std::string& account, Bytes token);
  void markFastReconnectOnly(const std::string& account) { frOnly_[account] = true; }
  bool fastReconnectOnly(const std::string& account) const;
  // The refresh a bound binding gets: attribute 66 {u16 length, token} with
  // a new token for the account.
  GwAuthMessage refresh(const std::string& account, size_t length = 32);
  // The account whose valid token the client's hello carries (attribute 64
  // {u16 length, token} of a consistent length), or none.
  std::optional<std::string> accountOf(const GwAuthMessage& hello) const;
  // The account's valid token, or none.
  std::optional<Bytes> tokenOf(const std::string& account) const;
  // The answer to a user hello: the refusal, with attribute 68 when the
  // hello carries a valid token.
  GwAuthMessage helloAnswer(const GwAuthMessage& hello, GwHelloRefusal refusal) const;

 private:
  std::map<std::string, Bytes> tokens_;
  std::map<std::string, bool> frOnly_;
};

// The server's re-authentication request: attribute 39 {u32 entity, u8 notify}.
GwAuthMessage gwReauthRequest(uint32_t entity, uint8_t notify);
// The client's acknowledgement of a refresh (message 67) is one attribute 67
// without value; true when `message` is exactly that.
bool gwIsRefreshAck(const GwAuthMessage& message);

}  // namespace krv::gateway
