#include "testing/gateway/gateway_policy_rpc.h"

#include <cstring>

namespace krv::gateway {

namespace {

uint16_t gwLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t gwLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
void gwPut16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void gwPut32(std::vector<uint8_t>& b, uint32_t v) {
  gwPut16(b, static_cast<uint16_t>(v));
  gwPut16(b, static_cast<uint16_t>(v >> 16));
}

constexpr uint16_t kGwAppDefinition = 51;
constexpr uint16_t kGwProcessStart = 52;
constexpr uint16_t kGwProcessEnd = 53;
constexpr uint16_t kGwReputationRequest = 79;
constexpr uint16_t kGwReputationAnswer = 80;
constexpr uint16_t kGwReputationFlush = 83;

}  // namespace

std::optional<uint64_t> GatewayAppDefinition::number(uint16_t type) const {
  for (const auto& [t, value] : attributes) {
    if (t != type || value.size() != 8) continue;
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | value[static_cast<size_t>(i)];
    return v;
  }
  return std::nullopt;
}

std::optional<std::string> GatewayAppDefinition::text(uint16_t type) const {
  for (const auto& [t, value] : attributes) {
    if (t != type) continue;
    std::string s;
    for (size_t i = 0; i + 1 < value.size(); i += 2) {
      const uint16_t unit = static_cast<uint16_t>(value[i] | (value[i + 1] << 8));
      if (unit == 0) return s;
      s.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    }
    return std::nullopt;  // no NUL
  }
  return std::nullopt;
}

bool decodeAppDefinition(const uint8_t* payload, size_t length, GatewayAppDefinition* out) {
  if (payload == nullptr || length < 4) return false;
  GatewayAppDefinition d;
  d.applicationId = gwLe32(payload);
  size_t at = 4;
  while (at < length) {
    if (length - at < 4) return false;
    const uint16_t type = gwLe16(payload + at);
    const uint16_t size = gwLe16(payload + at + 2);
    at += 4;
    if (size > length - at) return false;
    const bool number = type == 1 || type == 3 || type == 4 || type == 10;
    if (number ? size != 8 : size % 4 != 0) return false;
    d.attributes.emplace_back(type, std::vector<uint8_t>(payload + at, payload + at + size));
    at += size;
  }
  *out = std::move(d);
  return true;
}

bool decodeProcessStart(const uint8_t* payload, size_t length, GatewayProcessStart* out) {
  if (payload == nullptr || length != 12) return false;
  *out = GatewayProcessStart{gwLe32(payload), gwLe32(payload + 4), gwLe32(payload + 8)};
  return true;
}

bool decodeProcessEnd(const uint8_t* payload, size_t length, uint32_t* pid) {
  if (payload == nullptr || length != 4) return false;
  *pid = gwLe32(payload);
  return true;
}

bool decodeReputationRequest(const uint8_t* payload, size_t length, std::string* name) {
  if (payload == nullptr || length == 0 || payload[length - 1] != 0) return false;
  const void* nul = std::memchr(payload, 0, length);
  if (nul != payload + length - 1) return false;  // exactly one NUL, at the end
  name->assign(reinterpret_cast<const char*>(payload), length - 1);
  return true;
}

std::vector<uint8_t> buildReputationAnswer(const std::string& name, const GatewayReputation& r) {
  std::vector<uint8_t> b;
  gwPut16(b, 92);  // the field list follows the record
  gwPut32(b, r.ttl);
  gwPut32(b, r.risk);
  gwPut16(b, 0);
  for (size_t i = 0; i < 10; ++i) gwPut32(b, i < r.categories.size() ? r.categories[i] : 0);
  for (size_t i = 0; i < 10; ++i) gwPut32(b, i < r.categoryGroups.size() ? r.categoryGroups[i] : 0);
  gwPut16(b, 1);
  gwPut16(b, static_cast<uint16_t>(name.size() + 1));
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(0);
  return b;
}

std::vector<uint8_t> buildRpcMessage(uint16_t type, uint16_t sequence, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> b;
  gwPut16(b, type);
  gwPut16(b, 0);
  gwPut16(b, sequence);
  gwPut16(b, static_cast<uint16_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

void PolicyRpcResponder::setReputation(const std::string& name, const GatewayReputation& reputation) {
  std::lock_guard<std::mutex> g(mu_);
  reputations_[name] = reputation;
}

Status PolicyRpcResponder::sendFlush(GatewaySession& session) {
  uint16_t sequence;
  {
    std::lock_guard<std::mutex> g(mu_);
    sequence = ++sequence_;
  }
  const std::vector<uint8_t> m = buildRpcMessage(kGwReputationFlush, sequence, {});
  return session.sendData(m.data(), m.size());
}

void PolicyRpcResponder::onRpcData(GatewaySession& session, const uint8_t* payload, size_t length) {
  size_t at = 0;
  while (at < length) {
    if (length - at < 8) {
      std::lock_guard<std::mutex> g(mu_);
      ++malformed_;
      return;
    }
    const uint16_t type = gwLe16(payload + at);
    const uint16_t size = gwLe16(payload + at + 6);
    if (size > length - at - 8) {
      std::lock_guard<std::mutex> g(mu_);
      ++malformed_;
      return;
    }
    const uint8_t* body = payload + at + 8;
    at += 8 + size;
    if (type != kGwAppDefinition && type != kGwProcessStart && type != kGwProcessEnd &&
        type != kGwReputationRequest) {
      continue;
    }
    std::vector<uint8_t> answer;
    {
      std::lock_guard<std::mutex> g(mu_);
      messages_.push_back(Message{session.clientId(), type, std::vector<uint8_t>(body, body + size)});
      std::string name;
      if (type == kGwReputationRequest && decodeReputationRequest(body, size, &name)) {
        const auto it = reputations_.find(name);
        answer = buildRpcMessage(kGwReputationAnswer, ++sequence_,
                                 buildReputationAnswer(name, it != reputations_.end() ? it->second
                                                                                       : GatewayReputation{}));
      }
    }
    if (!answer.empty()) session.sendData(answer.data(), answer.size());
  }
}

std::vector<PolicyRpcResponder::Message> PolicyRpcResponder::messages() const {
  std::lock_guard<std::mutex> g(mu_);
  return messages_;
}

std::vector<PolicyRpcResponder::Message> PolicyRpcResponder::messages(uint16_t type) const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<Message> out;
  for (const Message& m : messages_) {
    if (m.type == type) out.push_back(m);
  }
  return out;
}

uint32_t PolicyRpcResponder::malformed() const {
  std::lock_guard<std::mutex> g(mu_);
  return malformed_;
}

}  // namespace krv::gateway
