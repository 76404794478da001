#include "proxy/bridge/proxy_bridge.h"

#include <new>

#include "net/packet/packet_parser.h"
#include "services/policy/policy_services.h"
#include "services/session/session_services.h"
#include "eventlog/event_call.h"
#include "proxy/bridge/proxy_classifier.h"
#include "net/packet/flow_key.h"
#include "proxy/flow/packet_flow_key.h"
#include "proxy/flow/flow_table.h"

namespace vpn::proxy {

namespace {

std::shared_ptr<FlowEntry> findEntry(const FlowKey& key) {
  std::shared_ptr<FlowTable> table = flowTable();
  return table ? table->findFlow(key) : nullptr;
}

bool isTcp(const PacketInfo& packet) {
  return (packet.isIpv4() || packet.isIpv6()) && packet.m_transport.m_protocol == kIpProtoTcp;
}

}  // namespace

// --- the registration ----------------------------------------------------------------------------

Status ProxyBridgeImpl::VpnInfo::packetReceiveEvent(const std::shared_ptr<FlowEntry>& flow, const PacketInfo& packet) {
  std::shared_ptr<FlowEntry> entry = flow;
  return callbacks.packetCallback ? callbacks.packetCallback(entry, packet) : kStatusNotInitialized;
}

Status ProxyBridgeImpl::VpnInfo::writePacket(const PacketInfo& packet) {
  return bridge.writeToDevice ? bridge.writeToDevice(packet) : kStatusNotInitialized;
}

Status ProxyBridgeImpl::VpnInfo::socketAcceptEvent(const std::shared_ptr<TcpSocket>& socket,
                                                   const SilSockAddress& deviceAddress,
                                                   const SilSockAddress& remoteAddress, const VPN_FLOW_PARAMS& params,
                                                   TcpSocketEvents** owner) {
  if (callbacks.acceptCallback == nullptr) return kStatusNotInitialized;
  return callbacks.acceptCallback(socket, deviceAddress, remoteAddress, params, owner);
}

// --- construction ---------------------------------------------------------------------------------

ProxyBridgeImpl::ProxyBridgeImpl(const BridgeCallbacks& callbacks) : callbacks_(callbacks) {
  try {
    ipProxyManager_ = std::make_shared<IpProxyManagerImpl>();
    tcpProxyManager_ = std::make_shared<TcpProxyManagerImpl>();
  } catch (const std::bad_alloc&) {
    ipProxyManager_.reset();
    tcpProxyManager_.reset();
    return;
  }
  bool ok = createProxies(RpcProxy);
  if (ok && !createProxies(LocalProxy)) {
    destroyProxies(RpcProxy);
    ok = false;
  }
  if (!ok) {
    ipProxyManager_.reset();
    tcpProxyManager_.reset();
  }
}

bool ProxyBridgeImpl::createProxies(uint32_t type) {
  auto info = std::unique_ptr<ProxyInfo>(new (std::nothrow) ProxyInfo());
  if (!info) return false;
  info->ipProxyId = ipProxyManager_->createProxy(static_cast<int32_t>(type));
  info->tcpProxyId = info->ipProxyId != 0 ? tcpProxyManager_->createProxy(static_cast<int32_t>(type)) : 0;
  if (info->ipProxyId == 0 || info->tcpProxyId == 0) {
    if (info->ipProxyId != 0) ipProxyManager_->destroyProxy(info->ipProxyId);
    return false;
  }
  proxyInfo_[type] = std::move(info);
  return true;
}

void ProxyBridgeImpl::destroyProxies(uint32_t type) {
  std::unique_ptr<ProxyInfo> info = std::move(proxyInfo_[type]);
  if (!info) return;
  if (std::shared_ptr<VpnInfo> vpn = info->vpnInfo.exchange(nullptr)) {
    if (info->ipProxyId != 0) ipProxyManager_->detachProxy(info->ipProxyId);
    if (info->tcpProxyId != 0) tcpProxyManager_->detachProxy(info->tcpProxyId);
  }
  if (info->ipProxyId != 0) ipProxyManager_->destroyProxy(info->ipProxyId);
  if (info->tcpProxyId != 0) tcpProxyManager_->destroyProxy(info->tcpProxyId);
}

ProxyBridgeImpl::~ProxyBridgeImpl() {
  if (ipProxyManager_ && tcpProxyManager_) {
    destroyProxies(RpcProxy);
    destroyProxies(LocalProxy);
  }
}

uint64_t ProxyBridgeImpl::ipProxyId(int32_t type) const {
  return type >= 0 && type <= 1 && proxyInfo_[type] ? proxyInfo_[type]->ipProxyId : 0;
}

uint64_t ProxyBridgeImpl::tcpProxyId(int32_t type) const {
  return type >= 0 && type <= 1 && proxyInfo_[type] ? proxyInfo_[type]->tcpProxyId : 0;
}

std::shared_ptr<ProxyBridgeImpl::VpnInfo> ProxyBridgeImpl::registration(int32_t type) const {
  if (type < 0 || type > 1 || !proxyInfo_[type]) return nullptr;
  return proxyInfo_[type]->vpnInfo.load();
}

// --- registration ------------------------------------------------------------------------------------

Status ProxyBridgeImpl::registerProxy(int32_t type, const ProxyCallbacks* callbacks) {
  if (type < 0 || type > 1 || callbacks == nullptr || callbacks->packetCallback == nullptr ||
      callbacks->acceptCallback == nullptr) {
    return kStatusInvalidArg;
  }
  ProxyInfo* info = proxyInfo_[type].get();
  if (info == nullptr || info->ipProxyId == 0 || info->tcpProxyId == 0 || !ipProxyManager_ || !tcpProxyManager_) {
    return kStatusNotInitialized;
  }
  std::shared_ptr<VpnInfo> vpn;
  try {
    vpn = std::make_shared<VpnInfo>(callbacks_, static_cast<uint32_t>(type));
  } catch (const std::bad_alloc&) {
    return kStatusInvalidArg;
  }
  vpn->callbacks = *callbacks;  // set before any path can reach the registration
  Status status = ipProxyManager_->attachProxy(info->ipProxyId, std::shared_ptr<IpProxyVpnEvents>(vpn, vpn.get()),
                                               &vpn->ipContext);
  if (status != kStatusSuccess) return status;
  status = tcpProxyManager_->attachProxy(info->tcpProxyId, std::shared_ptr<TcpProxyVpnEvents>(vpn, vpn.get()),
                                         &vpn->tcpContext);
  if (status != kStatusSuccess) {
    ipProxyManager_->detachProxy(info->ipProxyId);
    return status;
  }
  info->vpnInfo.store(std::move(vpn));
  return kStatusSuccess;
}

void ProxyBridgeImpl::unregisterProxy(int32_t type) {
  if (type < 0 || type > 1 || !proxyInfo_[type]) return;
  ProxyInfo& info = *proxyInfo_[type];
  std::shared_ptr<VpnInfo> vpn = info.vpnInfo.exchange(nullptr);
  if (!vpn) return;
  if (info.ipProxyId != 0) ipProxyManager_->detachProxy(info.ipProxyId);
  if (info.tcpProxyId != 0) tcpProxyManager_->detachProxy(info.tcpProxyId);
}

// --- the packet paths --------------------------------------------------------------------------------

void ProxyBridgeImpl::processPacket(const PacketInfo& packet) {
  std::shared_ptr<FlowEntry> entry = findEntry(flowKeyForPacket(packet, true));
  ProxyType type = UndefinedProxy;
  uint32_t useTcpProxy = 0;
  if (callbacks_.classify == nullptr || callbacks_.classify(entry, packet, &type, &useTcpProxy, 1) != kStatusSuccess) {
    return;
  }
  if (type > LocalProxy) return;
  std::shared_ptr<VpnInfo> vpn = registration(static_cast<int32_t>(type));
  if (!vpn) return;
  if (useTcpProxy == 0) {
    vpn->ipContext->processPacket(entry, packet);
  } else {
    vpn->tcpContext->processPacket(entry, packet);
  }
}

void ProxyBridgeImpl::writePacket(int32_t type, const PacketInfo& packet, uint32_t classifyFirst) {
  if (type < 0 || type > 1) return;
  const bool tcp = isTcp(packet);
  const bool tcpOverIp = tcp && type == RpcProxy && rpcTcpProxyMode() == 1;
  if (tcp && !tcpOverIp) return;  // the TCP endpoint writes its own segments
  std::shared_ptr<VpnInfo> vpn = registration(type);
  if (!vpn) return;
  ProxyType classified = UndefinedProxy;
  uint32_t useTcpProxy = 0;
  if (tcpOverIp) {
    std::shared_ptr<FlowEntry> entry = findEntry(flowKeyForPacket(packet, false));
    if (entry) {
      if (callbacks_.classify && callbacks_.classify(entry, packet, &classified, &useTcpProxy, 0) == kStatusSuccess &&
          useTcpProxy == 0) {
        vpn->ipContext->writePacket(packet);
      }
    } else if (packet.m_transport.m_tcp != nullptr && (packet.m_transport.m_tcp->s_flags & 0x02) != 0) {
      proxyTraceClassification(kEvtLevelDebug, 0, packet, 0, POLICY_RESULT_ALLOW);
      vpn->ipContext->writePacket(packet);
    }
    return;
  }
  if (classifyFirst == 0) {
    vpn->ipContext->writePacket(packet);
    return;
  }
  FlowKey key = flowKeyForPacket(packet, false);
  if (type == RpcProxy && isMulticastEndpoint(key.local)) multicastReplyKey(key, false);
  std::shared_ptr<FlowEntry> entry = findEntry(key);
  if (!entry && type == RpcProxy) {
    std::shared_ptr<FlowTable> table = flowTable();
    entry = table ? table->addFlow(key, kUnknownProcessId, 0, 0, 0) : nullptr;
    const uint8_t protocol = packet.m_transport.m_protocol;
    if (entry && (protocol == kIpProtoIcmp || protocol == kIpProtoIcmpv6) && packet.m_transport.m_icmp != nullptr) {
      FlowLockGuard guard(*entry);
      entry->icmpType = packet.m_transport.m_icmp->s_type;
      entry->icmpCode = packet.m_transport.m_icmp->s_code;
    }
    if (!entry && packet.m_network.m_fragmentOffset != 0) {
      proxyTraceClassification(kEvtLevelDebug, 0, packet, 0, POLICY_RESULT_ALLOW);
      vpn->ipContext->writePacket(packet);
      return;
    }
  }
  if (callbacks_.classify && callbacks_.classify(entry, packet, &classified, &useTcpProxy, 0) == kStatusSuccess) {
    vpn->ipContext->writePacket(packet);
  }
}

Status ProxyBridgeImpl::connect(std::shared_ptr<TcpSocket>* socket, int32_t type, const SilSockAddress& localEndpoint,
                                const SilSockAddress& remoteEndpoint, TcpSocketEvents* owner) {
  std::shared_ptr<VpnInfo> vpn = registration(type);
  if (!vpn) return kStatusInvalidState;
  return vpn->tcpContext->connect(socket, localEndpoint, remoteEndpoint, owner);
}

// --- the process-wide bridge and the entry points ------------------------------------------------------

ProxyBridge& proxyBridge() {
  static ProxyBridgeImpl bridge(BridgeCallbacks{proxyWriteToVnic, proxyClassifyPacket});
  return bridge;
}

void proxyManagerNotify(const PacketInfo& packet) { proxyBridge().processPacket(packet); }

void proxyManagerProcessPacket(const PacketInfo& packet) {
  const bool ip = packet.isIpv4() || packet.isIpv6();
  const uint8_t protocol = packet.m_transport.m_protocol;
  if (ip && (protocol == kIpProtoTcp || protocol == kIpProtoUdp) && packet.m_transport.m_tcp != nullptr &&
      packetRead16(&packet.m_transport.m_udp->s_sourcePort) == 53) {
    dnsSnoopRecordQuery(packet);
  }
  proxyBridge().writePacket(RpcProxy, packet, 1);
}

void proxyManagerSubmit(const PacketInfo& packet) { proxyBridge().writePacket(RpcProxy, packet, 0); }

Status proxyWriteToVnic(const PacketInfo& packet) { return packetBridgeWritePacket(packet); }

}  // namespace vpn::proxy
