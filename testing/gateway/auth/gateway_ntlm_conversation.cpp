#include "testing/gateway/auth/gateway_ntlm_conversation.h"

#include <openssl/rand.h>

namespace krv::gateway {

namespace {

void gwConvPut16(Bytes& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void gwConvPut32(Bytes& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

constexpr uint32_t kLogonFailure = 1326;

}  // namespace

GwAuthAttribute gwStatusAttr(uint16_t value, uint32_t value1, uint32_t value2) {
  Bytes v;
  gwConvPut16(v, value);
  gwConvPut32(v, value1);
  gwConvPut32(v, value2);
  return {8, v};
}

GatewayNtlmConversation::GatewayNtlmConversation(std::vector<GatewayNtlmAccount> accounts,
                                                 GatewayNtlmServerNames names, uint32_t flags)
    : accounts_(std::move(accounts)), names_(std::move(names)), flags_(flags) {}

GwAuthMessage GatewayNtlmConversation::challenge() {
  if (RAND_bytes(serverChallenge_, sizeof serverChallenge_) != 1) return {};
  challenged_ = true;
  const Bytes ntlm = gwNtlmChallenge(serverChallenge_, flags_, names_);
  Bytes a3;
  gwConvPut16(a3, static_cast<uint32_t>(ntlm.size()));
  a3.insert(a3.end(), ntlm.begin(), ntlm.end());
  GwAuthMessage m;
  m.attributes.push_back({3, a3});
  if (names_.time) {
    Bytes a22;
    for (int i = 0; i < 8; ++i) a22.push_back(static_cast<uint8_t>(names_.time >> (8 * i)));
    m.attributes.push_back({22, a22});
  }
  return m;
}

GwNtlmVerdict GatewayNtlmConversation::onAuthenticate(const GwAuthMessage& message, GwAuthMessage* answer) {
  const GwAuthAttribute* a4 = message.find(4);
  if (!challenged_ || !a4 || a4->value.size() < 2) return GwNtlmVerdict::kNone;
  const size_t length = a4->value[0] | (a4->value[1] << 8);
  if (length + 2 > a4->value.size()) return GwNtlmVerdict::kNone;
  const Bytes authenticate(a4->value.begin() + 2, a4->value.begin() + 2 + static_cast<long>(length));
  challenged_ = false;  // one answer per challenge
  for (size_t i = 0; i < accounts_.size(); ++i) {
    GatewayNtlmSession session;
    if (!gwNtlmVerifyAuthenticate(authenticate, serverChallenge_, accounts_[i], session)) continue;
    if (accounts_[i].passwordExpired) {
      expiredAccount_ = i;
      *answer = GwAuthMessage{};
      answer->attributes.push_back(gwStatusAttr(6));
      return GwNtlmVerdict::kExpired;
    }
    session_ = session;
    signer_ = std::make_unique<GatewayNtlmSigner>(*session_);
    return GwNtlmVerdict::kAccepted;
  }
  *answer = GwAuthMessage{};
  answer->attributes.push_back(gwStatusAttr(0, kLogonFailure));
  return GwNtlmVerdict::kRejected;
}

GwNtlmVerdict GatewayNtlmConversation::onPasswordChange(const GwAuthMessage& message, GwAuthMessage* answer) {
  const GwAuthAttribute* a23 = message.find(23);
  if (!a23 || !expiredAccount_) return GwNtlmVerdict::kNone;
  GatewayNtlmAccount& account = accounts_[*expiredAccount_];
  const uint32_t result = gwNtlmChangeAccountPassword(account, a23->value);
  *answer = GwAuthMessage{};
  answer->attributes.push_back(gwStatusAttr(static_cast<uint16_t>(result)));
  if (result != 7) return GwNtlmVerdict::kRefused;
  account.passwordExpired = false;
  expiredAccount_.reset();
  return GwNtlmVerdict::kChanged;
}

}  // namespace krv::gateway
