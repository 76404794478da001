#include "testing/gateway/gateway_datagram_policy.h"

#include <cstring>

namespace krv::gateway {

namespace {

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t rd32(const uint8_t* p) { return rd16(p) | static_cast<uint32_t>(rd16(p + 2)) << 16; }
void wr16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void wr32(std::vector<uint8_t>& b, uint32_t v) {
  wr16(b, static_cast<uint16_t>(v));
  wr16(b, static_cast<uint16_t>(v >> 16));
}

// An endpoint of 12 (IPv4) or 24 (IPv6) bytes: size, family, address, port.
Status readEndpoint(const uint8_t* p, size_t n, uint16_t expectedFamily, GwPolicyEndpoint* out, size_t* used) {
  const size_t size = expectedFamily == 23 ? 24 : 12;
  if (n < size || rd16(p) != size) return kStatusCheckFailed;
  *out = GwPolicyEndpoint{};
  out->family = rd16(p + 2);
  if (out->family != 0 && out->family != expectedFamily) return kStatusCheckFailed;
  const size_t addressBytes = expectedFamily == 23 ? 16 : 4;
  std::memcpy(out->address.data(), p + 4, addressBytes);
  out->port = static_cast<uint16_t>(p[4 + addressBytes] << 8 | p[5 + addressBytes]);
  *used = size;
  return kStatusSuccess;
}

}  // namespace

Status gwDecodeDatagramPolicy(const uint8_t* p, size_t n, GwDatagramPolicy* out) {
  if (p == nullptr || n < 16) return kStatusCheckFailed;
  GwDatagramPolicy d;
  d.family = rd16(p);
  if (d.family != 2 && d.family != 23) return kStatusCheckFailed;
  d.protocol = p[2];
  d.type = rd16(p + 4);
  d.id = rd32(p + 8);
  d.appId = rd32(p + 12);
  size_t at = 16, used = 0;
  if (failed(readEndpoint(p + at, n - at, d.family, &d.local, &used))) return kStatusCheckFailed;
  at += used;
  if (failed(readEndpoint(p + at, n - at, d.family, &d.remote, &used))) return kStatusCheckFailed;
  at += used;
  while (at < n) {
    if (n - at < 4) return kStatusCheckFailed;
    const uint16_t id = rd16(p + at);
    const uint16_t length = rd16(p + at + 2);
    at += 4;
    if (n - at < length) return kStatusCheckFailed;
    const uint8_t* v = p + at;
    if (id == 17) {
      if (length == 0 || v[length - 1] != 0) return kStatusCheckFailed;
      d.hostName.assign(reinterpret_cast<const char*>(v), length - 1);
    } else if (id == 18) {
      if (failed(readEndpoint(v, length, d.family, &d.resolved, &used)) || used != length) return kStatusCheckFailed;
    } else {
      if (length != 4) return kStatusCheckFailed;
      d.parameters[id] = rd32(v);
    }
    at += length;
  }
  *out = std::move(d);
  return kStatusSuccess;
}

Status gwDecodeMembershipReport(const uint8_t* p, size_t n, GwMembershipReport* out) {
  if (p == nullptr || n < 4) return kStatusCheckFailed;
  GwMembershipReport r;
  r.family = rd16(p);
  const uint16_t count = rd16(p + 2);
  if (r.family != 2 && r.family != 23) return kStatusCheckFailed;
  const size_t entry = r.family == 23 ? 28 : 16;
  if (n != 4 + count * entry) return kStatusCheckFailed;
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* e = p + 4 + i * entry;
    GwPolicyEndpoint group;
    size_t used = 0;
    if (failed(readEndpoint(e + 4, entry - 4, r.family, &group, &used))) return kStatusCheckFailed;
    r.entries.emplace_back(rd32(e), group);
  }
  *out = std::move(r);
  return kStatusSuccess;
}

void GatewayDatagramPolicyServer::onClientMessage(uint16_t type, const uint8_t* payload, size_t n) {
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> out;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (type == kGwAddDatagramPolicy) {
      GwDatagramPolicy d;
      if (failed(gwDecodeDatagramPolicy(payload, n, &d))) {
        ++malformed_;
        return;
      }
      std::vector<uint8_t> reply;
      wr32(reply, d.id);
      wr16(reply, answer_ == GwPolicyAnswer::Refuse ? 0xFFFF : 0);
      wr16(reply, answer_ == GwPolicyAnswer::RefuseRealtime ? 0xFFFF : 0);
      if (answer_ != GwPolicyAnswer::Refuse) policies_[d.id] = std::move(d);
      if (withholdPolicyReplies_) {
        withheldPolicyReplies_.push_back(std::move(reply));
      } else {
        out.emplace_back(kGwAddDatagramPolicyReply, std::move(reply));
      }
    } else if (type == kGwCancelDatagramPolicy) {
      if (payload == nullptr || n != 4) {
        ++malformed_;
        return;
      }
      const uint32_t id = rd32(payload);
      policies_.erase(id);
      cancelled_.push_back(id);
      if (withhold_) {
        withheld_.push_back(id);
      } else {
        std::vector<uint8_t> reply;
        wr32(reply, id);
        wr16(reply, 0);
        out.emplace_back(kGwCancelDatagramPolicyReply, std::move(reply));
      }
    } else if (type == kGwMulticastMembership) {
      GwMembershipReport r;
      if (failed(gwDecodeMembershipReport(payload, n, &r))) {
        ++malformed_;
        return;
      }
      memberships_.push_back(std::move(r));
    }
  }
  for (auto& [t, p] : out) sink_(t, std::move(p));
}

void GatewayDatagramPolicyServer::setAnswer(GwPolicyAnswer answer) {
  std::lock_guard<std::mutex> g(mu_);
  answer_ = answer;
}

void GatewayDatagramPolicyServer::setWithholdCancelReplies(bool withhold) {
  std::lock_guard<std::mutex> g(mu_);
  withhold_ = withhold;
}

void GatewayDatagramPolicyServer::releaseCancelReplies() {
  std::vector<uint32_t> ids;
  {
    std::lock_guard<std::mutex> g(mu_);
    ids.swap(withheld_);
  }
  for (uint32_t id : ids) {
    std::vector<uint8_t> reply;
    wr32(reply, id);
    wr16(reply, 0);
    sink_(kGwCancelDatagramPolicyReply, std::move(reply));
  }
}

void GatewayDatagramPolicyServer::setWithholdPolicyReplies(bool withhold) {
  std::lock_guard<std::mutex> g(mu_);
  withholdPolicyReplies_ = withhold;
}

void GatewayDatagramPolicyServer::releasePolicyReplies() {
  std::vector<std::vector<uint8_t>> replies;
  {
    std::lock_guard<std::mutex> g(mu_);
    replies.swap(withheldPolicyReplies_);
  }
  for (auto& reply : replies) sink_(kGwAddDatagramPolicyReply, std::move(reply));
}

std::map<uint32_t, GwDatagramPolicy> GatewayDatagramPolicyServer::policies() const {
  std::lock_guard<std::mutex> g(mu_);
  return policies_;
}

std::vector<uint32_t> GatewayDatagramPolicyServer::cancelled() const {
  std::lock_guard<std::mutex> g(mu_);
  return cancelled_;
}

std::vector<GwMembershipReport> GatewayDatagramPolicyServer::memberships() const {
  std::lock_guard<std::mutex> g(mu_);
  return memberships_;
}

uint64_t GatewayDatagramPolicyServer::malformed() const {
  std::lock_guard<std::mutex> g(mu_);
  return malformed_;
}

}  // namespace krv::gateway
