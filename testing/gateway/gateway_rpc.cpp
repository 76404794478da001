#include "testing/gateway/gateway_rpc.h"

#include <algorithm>

namespace krv::gateway {
namespace {

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>((v >> shift) & 0xFF));
}

}  // namespace

Status gatewayRpcSplit(const uint8_t* payload, size_t length, std::vector<GatewayRpcMessage>* out) {
  std::vector<GatewayRpcMessage> found;
  size_t at = 0;
  while (length - at >= kGatewayRpcHeader) {
    const uint8_t* h = payload + at;
    const size_t bodyLength = le16(h + 6);
    if (bodyLength > length - at - kGatewayRpcHeader) return kStatusCheckFailed;
    GatewayRpcMessage m;
    m.type = le16(h);
    m.flags = le16(h + 2);
    m.sequence = le16(h + 4);
    m.payload.assign(h + kGatewayRpcHeader, h + kGatewayRpcHeader + bodyLength);
    found.push_back(std::move(m));
    at += kGatewayRpcHeader + bodyLength;
  }
  if (at != length) return kStatusCheckFailed;
  out->insert(out->end(), found.begin(), found.end());
  return kStatusSuccess;
}

Status gatewayRpcEncode(const std::vector<GatewayRpcMessage>& messages, std::vector<uint8_t>* out) {
  for (const GatewayRpcMessage& m : messages) {
    if (m.payload.size() > 0xFFFF) return kStatusTooLong;
  }
  for (const GatewayRpcMessage& m : messages) {
    put16(*out, m.type);
    put16(*out, m.flags);
    put16(*out, m.sequence);
    put16(*out, static_cast<uint16_t>(m.payload.size()));
    out->insert(out->end(), m.payload.begin(), m.payload.end());
  }
  return kStatusSuccess;
}

std::vector<GatewayRpcMessage> gatewayRpcMultipart(uint16_t transferId, const GatewayRpcMessage& inner,
                                                   size_t partSize, uint16_t firstSequence) {
  // The inner message is framed with its own header, whatever its length.
  std::vector<uint8_t> whole;
  put16(whole, inner.type);
  put16(whole, inner.flags);
  put16(whole, inner.sequence);
  put16(whole, static_cast<uint16_t>(inner.payload.size() & 0xFFFF));
  whole.insert(whole.end(), inner.payload.begin(), inner.payload.end());

  std::vector<GatewayRpcMessage> parts;
  if (partSize == 0) return parts;
  uint16_t sequence = firstSequence;
  for (size_t offset = 0; offset < whole.size(); offset += partSize) {
    const size_t n = std::min(partSize, whole.size() - offset);
    GatewayRpcMessage part;
    part.type = kGatewayRpcMultipart;
    part.sequence = sequence++;
    put16(part.payload, transferId);
    put16(part.payload, inner.type);
    put32(part.payload, static_cast<uint32_t>(whole.size()));
    put32(part.payload, static_cast<uint32_t>(offset));
    put32(part.payload, static_cast<uint32_t>(n));
    part.payload.insert(part.payload.end(), whole.begin() + static_cast<std::ptrdiff_t>(offset),
                        whole.begin() + static_cast<std::ptrdiff_t>(offset + n));
    parts.push_back(std::move(part));
  }
  return parts;
}

void RpcMessageResponder::onRpcData(GatewaySession& session, const uint8_t* payload, size_t length) {
  std::vector<GatewayRpcMessage> found;
  if (failed(gatewayRpcSplit(payload, length, &found))) {
    std::lock_guard<std::mutex> g(mu_);
    ++malformed_;
    return;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    messages_.insert(messages_.end(), found.begin(), found.end());
  }
  if (!echo_) return;
  for (const GatewayRpcMessage& m : found) {
    std::vector<uint8_t> bytes;
    if (succeeded(gatewayRpcEncode({m}, &bytes))) session.sendData(bytes.data(), bytes.size());
  }
}

std::vector<GatewayRpcMessage> RpcMessageResponder::messages() const {
  std::lock_guard<std::mutex> g(mu_);
  return messages_;
}

uint64_t RpcMessageResponder::malformed() const {
  std::lock_guard<std::mutex> g(mu_);
  return malformed_;
}

}  // namespace krv::gateway
