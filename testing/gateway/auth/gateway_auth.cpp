#include "testing/gateway/auth/gateway_auth.h"

namespace krv::gateway {
namespace {

uint16_t gwAuthRead16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

void gwAuthAppend16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace

const GwAuthAttribute* GwAuthMessage::find(uint16_t type) const {
  for (const auto& a : attributes)
    if (a.type == type) return &a;
  return nullptr;
}

Bytes gwAuthEncodeBody(const GwAuthMessage& message) {
  Bytes out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(message.head >> (8 * i)));
  for (const auto& a : message.attributes) {
    gwAuthAppend16(out, a.type);
    gwAuthAppend16(out, static_cast<uint16_t>(a.value.size() + 4));
    out.insert(out.end(), a.value.begin(), a.value.end());
  }
  return out;
}

std::optional<GwAuthMessage> gwAuthDecodeBody(std::span<const uint8_t> body) {
  if (body.size() <= 4) return std::nullopt;
  GwAuthMessage m;
  m.head = static_cast<uint32_t>(body[0]) | (static_cast<uint32_t>(body[1]) << 8) |
           (static_cast<uint32_t>(body[2]) << 16) | (static_cast<uint32_t>(body[3]) << 24);
  size_t at = 4;
  while (body.size() - at >= 4) {
    const uint16_t type = gwAuthRead16(body, at);
    if (type == 0) break;
    const uint16_t length = gwAuthRead16(body, at + 2);
    if (length < 4 || length > body.size() - at) return std::nullopt;
    if (m.attributes.size() == kGwAuthMaxAttributes) return std::nullopt;
    m.attributes.push_back({type, Bytes(body.begin() + at + 4, body.begin() + at + length)});
    at += length;
  }
  return m;
}

Bytes gwAuthEncodeHeader(const GwSecurityHeader& header) {
  Bytes out{static_cast<uint8_t>(header.signature.size()), header.flag};
  out.insert(out.end(), header.signature.begin(), header.signature.end());
  out.insert(out.end(), header.message.begin(), header.message.end());
  return out;
}

std::optional<GwSecurityHeader> gwAuthDecodeHeader(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const size_t k = bytes[0];
  if (k + 6 >= bytes.size()) return std::nullopt;
  GwSecurityHeader h;
  h.flag = bytes[1];
  h.signature.assign(bytes.begin() + 2, bytes.begin() + 2 + k);
  h.message.assign(bytes.begin() + 2 + k, bytes.end());
  return h;
}

GatewayBindingPeer::GatewayBindingPeer() = default;
GatewayBindingPeer::~GatewayBindingPeer() = default;

void GatewayBindingPeer::installKeys(uint32_t mode, uint32_t keyLength, uint32_t tagLength,
                                     const GatewaySessionKeys& keys) {
  session_ = std::make_unique<GatewayMessageSession>(mode, keyLength, tagLength, keys);
}

std::optional<GwAuthMessage> GatewayBindingPeer::takeClientHeader(std::span<const uint8_t> bytes, uint32_t sequence) {
  auto header = gwAuthDecodeHeader(bytes);
  if (!header) return std::nullopt;
  Bytes body = header->message;
  if (session_) {
    // The attribute area after the head is encrypted, its tag at the end.
    auto opened = session_->unprotectMessage(std::span<const uint8_t>(body).subspan(4), sequence);
    if (!opened) return std::nullopt;
    body.resize(4);
    body.insert(body.end(), opened->begin(), opened->end());
  }
  auto message = gwAuthDecodeBody(body);
  if (!message || message->attributes.empty()) return std::nullopt;
  reports_.push_back({message->attributes.front().type, sequence});
  return message;
}

std::vector<GwDeliveryReport> GatewayBindingPeer::takeDeliveryReports() {
  std::vector<GwDeliveryReport> out;
  out.swap(reports_);
  return out;
}

Bytes GatewayBindingPeer::makeHeader(const GwAuthMessage& message, uint32_t sequence) {
  Bytes body = gwAuthEncodeBody(message);
  if (session_) {
    // The client reads an end attribute behind the last one, so it comes
    // with the encrypted area (and its padding for CBC).
    Bytes area(body.begin() + 4, body.end());
    area.insert(area.end(), {0, 0, 4, 0});
    area.resize((area.size() + 15) / 16 * 16, 0);  // whole blocks for CBC, harmless for GCM
    Bytes sealed = session_->protectMessage(area, sequence);
    body.resize(4);
    body.insert(body.end(), sealed.begin(), sealed.end());
  }
  GwSecurityHeader h;
  h.message = std::move(body);
  return gwAuthEncodeHeader(h);
}

}  // namespace krv::gateway
