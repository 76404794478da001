#include "testing/gateway/auth/gateway_fast_reconnect.h"

#include <openssl/rand.h>

namespace krv::gateway {

namespace {

Bytes gwTokenValue(const Bytes& token) {
  Bytes v;
  v.push_back(static_cast<uint8_t>(token.size()));
  v.push_back(static_cast<uint8_t>(token.size() >> 8));
  v.insert(v.end(), token.begin(), token.end());
  return v;
}

}  // namespace

Bytes GatewayTokenStore::issue(const std::string& account, size_t length) {
  Bytes token(length);
  if (length && RAND_bytes(token.data(), static_cast<int>(length)) != 1) token.assign(length, 0x5A);
  tokens_[account] = token;
  return token;
}

void GatewayTokenStore::seed(const std::string& account, Bytes token) { tokens_[account] = std::move(token); }

bool GatewayTokenStore::fastReconnectOnly(const std::string& account) const {
  auto it = frOnly_.find(account);
  return it != frOnly_.end() && it->second;
}

GwAuthMessage GatewayTokenStore::refresh(const std::string& account, size_t length) {
  GwAuthMessage m;
  m.attributes.push_back({66, gwTokenValue(issue(account, length))});
  return m;
}

std::optional<std::string> GatewayTokenStore::accountOf(const GwAuthMessage& hello) const {
  const GwAuthAttribute* a = hello.find(64);
  if (!a || a->value.size() < 2) return std::nullopt;
  const size_t length = a->value[0] | (a->value[1] << 8);
  if (length == 0 || length + 2 != a->value.size()) return std::nullopt;
  const Bytes token(a->value.begin() + 2, a->value.end());
  for (const auto& [account, held] : tokens_)
    if (held == token) return account;
  return std::nullopt;
}

std::optional<Bytes> GatewayTokenStore::tokenOf(const std::string& account) const {
  auto it = tokens_.find(account);
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

GwAuthMessage GatewayTokenStore::helloAnswer(const GwAuthMessage& hello, GwHelloRefusal refusal) const {
  refusal.fastReconnect = accountOf(hello).has_value();
  return gwHelloNak(refusal);
}

GwAuthMessage gwReauthRequest(uint32_t entity, uint8_t notify) {
  GwAuthMessage m;
  Bytes v = {static_cast<uint8_t>(entity), static_cast<uint8_t>(entity >> 8), static_cast<uint8_t>(entity >> 16),
             static_cast<uint8_t>(entity >> 24), notify};
  m.attributes.push_back({39, v});
  return m;
}

bool gwIsRefreshAck(const GwAuthMessage& message) {
  return message.attributes.size() == 1 && message.attributes[0].type == 67 && message.attributes[0].value.empty();
}

}  // namespace krv::gateway
