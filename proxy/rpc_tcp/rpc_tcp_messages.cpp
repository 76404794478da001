#include "proxy/rpc_tcp/rpc_tcp_messages.h"

#include <endian.h>

#include <cstring>

namespace vpn::proxy {
namespace {

void msgPut16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void msgPut32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
}

void msgPutBytes(std::vector<uint8_t>& out, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + n);
}

uint16_t msgGet16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t msgGet32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void msgPutHead(std::vector<uint8_t>& out, uint16_t family, uint16_t second, uint32_t flowId) {
  msgPut16(out, family);
  msgPut16(out, second);
  msgPut32(out, flowId);
}

// The block of `endpoint` in the form of `family`; an endpoint of another
// family gives a block of zeros behind its length.
void msgPutBlock(std::vector<uint8_t>& out, uint16_t family, const SilSockAddress& endpoint) {
  bool v4 = family == kSilFamilyIpv4;
  uint32_t size = rpcTcpBlockSize(family);
  msgPut16(out, static_cast<uint16_t>(size));
  if (silFamily(endpoint) != (v4 ? kSilFamilyIpv4 : kSilFamilyIpv6)) {
    out.insert(out.end(), size - 2, 0);
    return;
  }
  msgPut16(out, silFamily(endpoint));
  if (v4) {
    msgPutBytes(out, endpoint.m_address.ipv4.addr_b, 4);
  } else {
    msgPutBytes(out, endpoint.m_address.ipv6.addr, 16);
  }
  msgPutBytes(out, &endpoint.m_address.ipv4.port, 2);  // network order as stored
  msgPut16(out, 0);
}

SilSockAddress msgGetBlock(uint16_t family, const uint8_t* p) {
  SilSockAddress endpoint{};
  bool v4 = family == kSilFamilyIpv4;
  uint16_t length = msgGet16(p);
  uint16_t blockFamily = msgGet16(p + 2);
  if (length < rpcTcpBlockSize(family) || (blockFamily != 0 && blockFamily != family)) {
    return endpoint;
  }
  endpoint.m_address.ipv4.addr_family = family;
  if (v4) {
    std::memcpy(endpoint.m_address.ipv4.addr_b, p + 4, 4);
    std::memcpy(&endpoint.m_address.ipv4.port, p + 8, 2);
  } else {
    std::memcpy(endpoint.m_address.ipv6.addr, p + 4, 16);
    std::memcpy(&endpoint.m_address.ipv6.port, p + 20, 2);
  }
  return endpoint;
}

void msgPutTlv(std::vector<uint8_t>& out, uint16_t id, const void* value, size_t n) {
  msgPut16(out, id);
  msgPut16(out, static_cast<uint16_t>(n));
  msgPutBytes(out, value, n);
}

void msgPutTlv32(std::vector<uint8_t>& out, uint16_t id, uint32_t v) {
  msgPut16(out, id);
  msgPut16(out, 4);
  msgPut32(out, v);
}

void msgPutServiceTlvs(std::vector<uint8_t>& out, bool forceFlush, uint32_t qosPriority) {
  if (forceFlush) {
    msgPutTlv(out, kRpcTcpTlvForceFlush, nullptr, 0);
  }
  if (qosPriority != 255) {
    msgPutTlv32(out, kRpcTcpTlvQosPriority, qosPriority);
  }
}

// The TLV 7 value of a create response: a 2-byte value, else no limit.
uint16_t msgSegmentLimit(const uint8_t* p, size_t length) {
  uint16_t limit = 0;
  size_t at = 0;
  while (at + 4 <= length) {
    uint16_t id = msgGet16(p + at);
    uint16_t n = msgGet16(p + at + 2);
    if (at + 4 + n > length) {
      break;
    }
    if (id == kRpcTcpTlvSegmentSize && n == 2) {
      limit = msgGet16(p + at + 4);
    }
    at += 4 + n;
  }
  return limit;
}

}  // namespace

uint32_t rpcTcpBlockSize(uint16_t family) { return family == kSilFamilyIpv4 ? 12 : 24; }

void rpcTcpEncodeCreateRequest(const RpcTcpCreateRequest& m, std::vector<uint8_t>& out) {
  uint16_t family = silFamily(m.remote);
  msgPutHead(out, family, m.connectorGroup, m.flowId);
  msgPut32(out, m.processId);
  msgPutBlock(out, family, m.local);
  msgPutBlock(out, family, m.remote);
  if (!m.ruleName.empty()) {
    msgPutTlv(out, kRpcTcpTlvRuleName, m.ruleName.data(), m.ruleName.size() * 2);
  }
  msgPutServiceTlvs(out, m.forceFlush, m.qosPriority);
  if (!m.hostName.empty()) {
    msgPutTlv(out, kRpcTcpTlvHostName, m.hostName.c_str(), m.hostName.size() + 1);
  }
  if (m.ztna) {
    msgPutTlv32(out, kRpcTcpTlvSegmentSize, m.announcedMss);
    uint8_t group[2] = {static_cast<uint8_t>(m.connectorGroup), static_cast<uint8_t>(m.connectorGroup >> 8)};
    msgPutTlv(out, kRpcTcpTlvConnectorGroup, group, 2);
  }
}

void rpcTcpEncodeAcceptResponse(const RpcTcpAcceptResponse& m, std::vector<uint8_t>& out) {
  uint16_t family = silFamily(m.local);
  msgPutHead(out, family, m.status, m.flowId);
  msgPut32(out, m.processId);
  msgPutBlock(out, family, m.local);
  msgPutBlock(out, family, m.remote);
  msgPut32(out, m.acceptId);
  if (m.status == 0 && m.withServiceParameters) {
    msgPutServiceTlvs(out, m.forceFlush, m.qosPriority);
  }
}

void rpcTcpEncodeHeadOnly(uint32_t flowId, uint16_t connectorGroup, std::vector<uint8_t>& out) {
  msgPutHead(out, 0, connectorGroup, flowId);
}

void rpcTcpEncodeDisconnect(uint32_t flowId, uint16_t connectorGroup, bool reset, std::vector<uint8_t>& out) {
  msgPutHead(out, 0, connectorGroup, flowId);
  msgPut32(out, reset ? 1 : 0);
}

void rpcTcpWriteDataHead(uint8_t* out, uint32_t flowId, uint16_t connectorGroup, uint32_t sendOffset,
                         uint32_t acknowledgement, uint16_t dataLength) {
  // Written in place, whole words: this runs once per data message.
  const uint32_t first = htole32(static_cast<uint32_t>(connectorGroup) << 16);
  const uint32_t words[4] = {first, htole32(flowId), htole32(sendOffset), htole32(acknowledgement)};
  const uint16_t length = htole16(dataLength);
  std::memcpy(out, words, sizeof words);
  std::memcpy(out + 16, &length, 2);
}

Status rpcTcpDecode(uint16_t type, const uint8_t* p, size_t length, RpcTcpReceived& out) {
  out = RpcTcpReceived{};
  out.type = type;
  if (p == nullptr || length < kRpcTcpHeadSize) {
    return kRpcTcpShortPayload;
  }
  out.family = msgGet16(p);
  out.status = msgGet16(p + 2);
  out.flowId = msgGet32(p + 4);
  switch (type) {
    case kRpcTcpMsgCreateResponse: {
      if (out.status != 0) {
        return 0;  // no endpoint and no TLVs with an error
      }
      if (out.family != kSilFamilyIpv4 && out.family != kSilFamilyIpv6) {
        return 0;
      }
      size_t fixed = kRpcTcpHeadSize + rpcTcpBlockSize(out.family);
      if (length < fixed) {
        return kRpcTcpDropped;
      }
      out.server = msgGetBlock(out.family, p + kRpcTcpHeadSize);
      out.segmentLimit = msgSegmentLimit(p + fixed, length - fixed);
      return 0;
    }
    case kRpcTcpMsgData: {
      if (length < kRpcTcpDataHeadSize) {
        return kRpcTcpDropped;
      }
      out.sendOffset = msgGet32(p + 8);
      out.acknowledgement = msgGet32(p + 12);
      out.dataLength = msgGet16(p + 16);
      if (kRpcTcpDataHeadSize + size_t{out.dataLength} > length) {
        return kRpcTcpDropped;
      }
      out.data = out.dataLength ? p + kRpcTcpDataHeadSize : nullptr;
      return 0;
    }
    case kRpcTcpMsgDisconnect:
      if (length < 12) {
        return kRpcTcpDropped;
      }
      out.reset = msgGet32(p + 8);
      return 0;
    case kRpcTcpMsgAcceptRequest: {
      if (out.family != kSilFamilyIpv4 && out.family != kSilFamilyIpv6) {
        return kRpcTcpBadFamily;
      }
      uint32_t block = rpcTcpBlockSize(out.family);
      size_t fixed = kRpcTcpHeadSize + 3 * block + 4;
      if (length < fixed) {
        return kRpcTcpDropped;
      }
      out.local = msgGetBlock(out.family, p + 8);
      out.remote = msgGetBlock(out.family, p + 8 + block);
      out.server = msgGetBlock(out.family, p + 8 + 2 * block);
      out.acceptId = msgGet32(p + 8 + 3 * block);
      return 0;
    }
    case kRpcTcpMsgStatusResponse:
      return 0;
    default:
      return kRpcTcpDropped;
  }
}

}  // namespace vpn::proxy
