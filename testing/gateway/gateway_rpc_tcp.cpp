#include "testing/gateway/gateway_rpc_tcp.h"

#include <algorithm>

namespace krv::gateway {
namespace {

uint16_t gwRd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t gwRd32(const uint8_t* p) { return gwRd16(p) | static_cast<uint32_t>(gwRd16(p + 2)) << 16; }
void gwWr16(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(static_cast<uint8_t>(v));
  o.push_back(static_cast<uint8_t>(v >> 8));
}
void gwWr32(std::vector<uint8_t>& o, uint32_t v) {
  gwWr16(o, static_cast<uint16_t>(v));
  gwWr16(o, static_cast<uint16_t>(v >> 16));
}
size_t gwBlockSize(uint16_t family) { return family == 2 ? 12 : 24; }

GwTcpEndpoint gwReadBlock(uint16_t family, const uint8_t* p) {
  GwTcpEndpoint e;
  uint16_t length = gwRd16(p);
  uint16_t f = gwRd16(p + 2);
  if (length < gwBlockSize(family) || (f != 0 && f != family)) return e;
  e.family = family;
  size_t alen = family == 2 ? 4 : 16;
  std::copy(p + 4, p + 4 + alen, e.address.begin());
  e.port = static_cast<uint16_t>(p[4 + alen] << 8 | p[5 + alen]);
  return e;
}

void gwWriteBlock(std::vector<uint8_t>& o, const GwTcpEndpoint& e) {
  size_t alen = e.family == 2 ? 4 : 16;
  gwWr16(o, static_cast<uint16_t>(gwBlockSize(e.family)));
  gwWr16(o, e.family);
  o.insert(o.end(), e.address.begin(), e.address.begin() + alen);
  o.push_back(static_cast<uint8_t>(e.port >> 8));
  o.push_back(static_cast<uint8_t>(e.port));
  gwWr16(o, 0);
}

std::vector<uint8_t> gwHead(uint16_t family, uint16_t second, uint32_t flowId) {
  std::vector<uint8_t> o;
  gwWr16(o, family);
  gwWr16(o, second);
  gwWr32(o, flowId);
  return o;
}

}  // namespace

Status gwDecodeCreateRequest(const uint8_t* p, size_t n, GwCreateRequest* out) {
  if (n < 8) return kStatusCheckFailed;
  GwCreateRequest r;
  r.family = gwRd16(p);
  r.connectorGroup = gwRd16(p + 2);
  r.flowId = gwRd32(p + 4);
  if (r.family != 2 && r.family != 23) return kStatusCheckFailed;
  size_t block = gwBlockSize(r.family);
  size_t fixed = 12 + 2 * block;
  if (n < fixed) return kStatusCheckFailed;
  r.processId = gwRd32(p + 8);
  r.local = gwReadBlock(r.family, p + 12);
  r.remote = gwReadBlock(r.family, p + 12 + block);
  for (size_t at = fixed; at < n;) {
    if (at + 4 > n) return kStatusCheckFailed;
    uint16_t id = gwRd16(p + at);
    uint16_t len = gwRd16(p + at + 2);
    if (at + 4 + len > n) return kStatusCheckFailed;
    r.tlvs[id].assign(p + at + 4, p + at + 4 + len);
    at += 4 + len;
  }
  *out = std::move(r);
  return 0;
}

Status gwDecodeAcceptResponse(const uint8_t* p, size_t n, GwAcceptResponse* out) {
  if (n < 8) return kStatusCheckFailed;
  GwAcceptResponse r;
  r.family = gwRd16(p);
  r.status = gwRd16(p + 2);
  r.flowId = gwRd32(p + 4);
  if (r.family != 2 && r.family != 23) return kStatusCheckFailed;
  size_t block = gwBlockSize(r.family);
  size_t fixed = 12 + 2 * block + 4;
  if (n < fixed) return kStatusCheckFailed;
  r.processId = gwRd32(p + 8);
  r.local = gwReadBlock(r.family, p + 12);
  r.remote = gwReadBlock(r.family, p + 12 + block);
  r.acceptId = gwRd32(p + 12 + 2 * block);
  for (size_t at = fixed; at < n;) {
    if (at + 4 > n) return kStatusCheckFailed;
    uint16_t id = gwRd16(p + at);
    uint16_t len = gwRd16(p + at + 2);
    if (at + 4 + len > n) return kStatusCheckFailed;
    r.tlvs[id].assign(p + at + 4, p + at + 4 + len);
    at += 4 + len;
  }
  *out = std::move(r);
  return 0;
}

std::vector<uint8_t> gwEncodeAcceptRequest(uint32_t acceptId, const GwTcpEndpoint& device, const GwTcpEndpoint& peer,
                                           const GwTcpEndpoint& server) {
  std::vector<uint8_t> o = gwHead(device.family, 0, 0);
  gwWriteBlock(o, device);
  gwWriteBlock(o, GwTcpEndpoint{device.family, peer.address, peer.port});
  gwWriteBlock(o, GwTcpEndpoint{device.family, server.address, server.port});
  gwWr32(o, acceptId);
  return o;
}

uint16_t gwCreateFailureCode(Status status) {
  switch (static_cast<uint32_t>(status)) {
    case 0x8015001Bu:
      return 0x800B;
    case 0x80150014u:
      return 0x8018;
    case 0x80150015u:
      return 0x8019;
    default:
      return 0x8001;
  }
}

std::vector<uint8_t> gwEncodeCreateResponse(uint32_t flowId, uint16_t status, const GwTcpEndpoint* server,
                                            uint16_t segmentLimit) {
  uint16_t family = status == 0 && server ? server->family : 0;
  std::vector<uint8_t> o = gwHead(family, status, flowId);
  if (family == 2 || family == 23) {
    gwWriteBlock(o, *server);
    if (segmentLimit) {
      gwWr16(o, 7);
      gwWr16(o, 2);
      gwWr16(o, segmentLimit);
    }
  }
  return o;
}

std::vector<uint8_t> gwEncodeData(uint32_t flowId, uint32_t sendOffset, uint32_t ack, const uint8_t* data,
                                  uint16_t n) {
  std::vector<uint8_t> o = gwHead(0, 0, flowId);
  gwWr32(o, sendOffset);
  gwWr32(o, ack);
  gwWr16(o, n);
  if (n) o.insert(o.end(), data, data + n);
  return o;
}

std::vector<uint8_t> gwEncodeDisconnect(uint32_t flowId, bool reset) {
  std::vector<uint8_t> o = gwHead(0, 0, flowId);
  gwWr32(o, reset ? 1 : 0);
  return o;
}

std::vector<uint8_t> gwEncodeStatusResponse(uint32_t flowId, uint16_t status) { return gwHead(0, status, flowId); }

GatewayRpcTcpServer::GatewayRpcTcpServer(GatewayTcpOrigin& origin, Sink sink, GatewayRpcTcpOptions options)
    : origin_(origin), sink_(std::move(sink)), options_(options) {}

void GatewayRpcTcpServer::emit(uint16_t type, std::vector<uint8_t> payload) { sink_(type, std::move(payload)); }

void GatewayRpcTcpServer::onClientMessage(uint16_t type, const uint8_t* p, size_t n) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (type == kGwRpcTcpNotice) {
    ++notices_;
    return;
  }
  if (n < 8) {
    ++malformed_;
    return;
  }
  uint32_t flowId = gwRd32(p + 4);
  switch (type) {
    case kGwRpcTcpCreate: {
      GwCreateRequest r;
      if (gwDecodeCreateRequest(p, n, &r) != 0) {
        ++malformed_;
        return;
      }
      if (options_.refuseCreates || flows_.count(flowId)) {
        emit(kGwRpcTcpCreateResponse, gwEncodeCreateResponse(flowId, 0x8001, nullptr, 0));
        return;
      }
      Flow& f = flows_[flowId];
      f.respondWhenConnected = !options_.delayCreateResponses;
      if (options_.delayCreateResponses) heldCreates_.push_back(flowId);
      origin_.connect(flowId, r.remote);
      return;
    }
    case kGwRpcTcpData: {
      if (n < 18 || 18 + size_t{gwRd16(p + 16)} > n) {
        ++malformed_;
        return;
      }
      auto it = flows_.find(flowId);
      if (it == flows_.end()) return;
      Flow& f = it->second;
      uint32_t offset = gwRd32(p + 8), ack = gwRd32(p + 12);
      uint16_t len = gwRd16(p + 16);
      if (ack - f.clientAck <= f.sendOffset - f.clientAck) f.clientAck = ack;
      if (len) {
        if (offset != f.expected) {
          ++malformed_;
          return;
        }
        f.expected += len;
        if (!options_.ackWhenWritten) f.consumed += len;
        origin_.send(flowId, p + 18, len);
        ackIfDue(flowId, f);
      }
      pump(flowId, f);
      return;
    }
    case kGwRpcTcpDisconnect:
      if (n < 12) {
        ++malformed_;
        return;
      }
      if (flows_.count(flowId)) origin_.shutdown(flowId, (gwRd32(p + 8) & 1) != 0);
      return;
    case kGwRpcTcpClose:
      if (flows_.erase(flowId)) origin_.close(flowId);
      return;
    case kGwRpcTcpAcceptResponse: {
      GwAcceptResponse r;
      if (gwDecodeAcceptResponse(p, n, &r) != 0 || !offeredAccepts_.erase(r.acceptId)) {
        ++malformed_;
        return;
      }
      if (r.status != 0 || flows_.count(r.flowId)) {
        ++acceptsRefused_;
        origin_.acceptAnswered(r.acceptId, r.flowId, r.status != 0 ? r.status : 0x8001);
        return;
      }
      flows_[r.flowId].connected = true;
      origin_.acceptAnswered(r.acceptId, r.flowId, 0);
      return;
    }
    case kGwRpcTcpStatusRequest:
      ++statusRequests_;
      emit(kGwRpcTcpStatusResponse, gwEncodeStatusResponse(flowId, flows_.count(flowId) ? 0 : 0x8001));
      return;
    default:
      ++malformed_;
      return;
  }
}

void GatewayRpcTcpServer::originConnected(uint32_t flowId, Status status, const GwTcpEndpoint* server) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  auto it = flows_.find(flowId);
  if (it == flows_.end()) return;
  if (status != 0) {
    flows_.erase(it);
    emit(kGwRpcTcpCreateResponse, gwEncodeCreateResponse(flowId, gwCreateFailureCode(status), nullptr, 0));
    return;
  }
  Flow& f = it->second;
  f.connected = true;
  f.server = server && (server->family == 2 || server->family == 23) ? *server : GwTcpEndpoint{2, {}, 0};
  if (f.respondWhenConnected) {
    emit(kGwRpcTcpCreateResponse, gwEncodeCreateResponse(flowId, 0, &f.server, options_.segmentLimit));
  }
}

void GatewayRpcTcpServer::releaseCreateResponses() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  for (uint32_t id : heldCreates_) {
    auto it = flows_.find(id);
    if (it == flows_.end()) continue;
    it->second.respondWhenConnected = true;
    if (it->second.connected) {
      emit(kGwRpcTcpCreateResponse, gwEncodeCreateResponse(id, 0, &it->second.server, options_.segmentLimit));
    }
  }
  heldCreates_.clear();
}

bool GatewayRpcTcpServer::originData(uint32_t flowId, const uint8_t* data, size_t n) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  auto it = flows_.find(flowId);
  if (it == flows_.end()) return true;
  Flow& f = it->second;
  if (f.waitingAt != 0 && (f.waitingAt == f.waiting.size() || f.waitingAt >= f.waiting.size() / 2)) {
    // The sent front goes before more is added: the buffer stays near what waits.
    f.waiting.erase(f.waiting.begin(), f.waiting.begin() + static_cast<long>(f.waitingAt));
    f.waitingAt = 0;
  }
  f.waiting.insert(f.waiting.end(), data, data + n);
  pump(flowId, f);
  if (f.waitingBytes() >= options_.originBuffer) f.originPaused = true;
  return !f.originPaused;
}

void GatewayRpcTcpServer::originConsumed(uint32_t flowId, size_t n) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  auto it = flows_.find(flowId);
  if (it == flows_.end()) return;
  it->second.consumed += static_cast<uint32_t>(n);
  ackIfDue(flowId, it->second);
}

void GatewayRpcTcpServer::ackIfDue(uint32_t flowId, Flow& f) {
  if (f.consumed - f.lastAckSent < options_.ackThreshold) return;
  f.lastAckSent = f.consumed;
  emit(kGwRpcTcpData, gwEncodeData(flowId, f.sendOffset, f.consumed, nullptr, 0));
}

void GatewayRpcTcpServer::offerAccept(uint32_t acceptId, const GwTcpEndpoint& device, const GwTcpEndpoint& peer,
                                      const GwTcpEndpoint& server) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  offeredAccepts_[acceptId] = true;
  emit(kGwRpcTcpAcceptRequest, gwEncodeAcceptRequest(acceptId, device, peer, server));
}

void GatewayRpcTcpServer::originClosed(uint32_t flowId, bool reset) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  auto it = flows_.find(flowId);
  if (it == flows_.end()) return;
  if (reset) {
    it->second.waiting.clear();
    it->second.waitingAt = 0;
    emit(kGwRpcTcpDisconnect, gwEncodeDisconnect(flowId, true));
    return;
  }
  it->second.eofWaiting = true;
  pump(flowId, it->second);
}

void GatewayRpcTcpServer::pump(uint32_t flowId, Flow& f) {
  while (f.waitingBytes() != 0) {
    uint32_t inFlight = f.sendOffset - f.clientAck;
    if (inFlight >= options_.window) break;
    size_t take = std::min<size_t>({f.waitingBytes(), options_.chunk, options_.window - inFlight});
    f.lastAckSent = f.consumed;
    std::vector<uint8_t> message = gwEncodeData(flowId, f.sendOffset, f.consumed, f.waiting.data() + f.waitingAt,
                                                static_cast<uint16_t>(take));
    f.waitingAt += take;
    f.sendOffset += static_cast<uint32_t>(take);
    emit(kGwRpcTcpData, std::move(message));
  }
  if (f.waitingAt == f.waiting.size()) {
    f.waiting.clear();
    f.waitingAt = 0;
  }
  if (f.originPaused && f.waitingBytes() <= options_.originBuffer / 2) {
    f.originPaused = false;
    origin_.resume(flowId);
  }
  if (f.waitingBytes() == 0 && f.eofWaiting) {
    f.eofWaiting = false;
    emit(kGwRpcTcpDisconnect, gwEncodeDisconnect(flowId, false));
  }
}

uint64_t GatewayRpcTcpServer::notices() const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return notices_;
}
uint64_t GatewayRpcTcpServer::malformed() const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return malformed_;
}
uint64_t GatewayRpcTcpServer::statusRequests() const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return statusRequests_;
}
uint64_t GatewayRpcTcpServer::acceptsRefused() const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return acceptsRefused_;
}
size_t GatewayRpcTcpServer::openFlows() const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return flows_.size();
}

}  // namespace krv::gateway
