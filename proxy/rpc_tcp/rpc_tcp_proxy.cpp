#include "proxy/rpc_tcp/rpc_tcp_proxy.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "base/packet/checksum.h"
#include "services/hvx/hvx_services.h"
#include "policy/eval/service_params.h"
#include "services/policy/policy_services.h"
#include "net/packet/packet_parser.h"
#include "proxy/bridge/proxy_bridge.h"
#include "proxy/flow/flow_entry.h"
#include "net/packet/flow_key.h"
#include "proxy/flow/flow_table.h"
#include "proxy/rpc_tcp/rpc_packet_path.h"
#include "proxy/rpc_tcp/rpc_tcp_flow_outcomes.h"
#include "proxy/rpc_tcp/rpc_tcp_messages.h"
#include "proxy/rpc_tcp/rpc_tcp_table.h"
#include "proxy/rpc_tcp/rpc_tcp_trace_events.h"
#include "proxy/statistics/proxy_statistics.h"
#include "proxy/tcp/tcp_buffers.h"
#include "session/rpc/rpc_messages.h"
#include "services/session/session_services.h"
#include "core/clock.h"
#include "core/packet_queue.h"
#include "core/platform_core.h"
#include "core/tick_count.h"
#include "core/timer.h"
#include "core/worker_pool_work.h"

namespace vpn::proxy {
namespace {

ProxyStatistics::Rpc& proxyRpcCounters() { return proxyStatistics().rpcProxy.s_rpc; }
ProxyStatistics::Tcp& proxyTcpCounters() { return proxyStatistics().rpcProxy.s_tcp; }
void proxyCount(ProxyCounter& counter, uint64_t n = 1) { counter.fetch_add(n, std::memory_order_relaxed); }

// --- the engine's host: TOSS worker, timer service, session core ---

uint32_t proxyWorkId() {
  static const uint32_t id = tossNewItemId(kTossPoolProxy);
  return id;
}

class ProxyFunctionWork final : public TossWork {
 public:
  explicit ProxyFunctionWork(std::function<void()> fn) : fn_(std::move(fn)) {}
  bool run() override {
    fn_();
    return true;
  }

 private:
  std::function<void()> fn_;
};

Status proxyPost(std::function<void()> fn) {
  auto* work = new (std::nothrow) ProxyFunctionWork(std::move(fn));
  if (!work) return kStatusNoMemory;
  tossInitItem(&work->item, tossWorkDispatch, work, proxyWorkId());
  Status s = tossPostItem(&work->item, 0);
  if (s != 0) delete work;
  return s;
}

// Timers by id: the callback takes its closure out under the lock, so a
// cancel racing the firing either removes it first or finds it gone.
class ProxyTimers {
 public:
  uint64_t start(uint32_t delayMs, std::function<void()> fire) {
    std::lock_guard<std::mutex> g(mu_);
    uint64_t id = ++last_;
    auto& slot = timers_[id];
    slot.fire = std::move(fire);
    slot.handle = 0;
    tmrInitHandle(&slot.handle);
    if (tmrSchedule(&slot.handle, &ProxyTimers::onTimer, this, reinterpret_cast<void*>(id), delayMs ? delayMs : 1,
                    0) != 0) {
      timers_.erase(id);
      return 0;
    }
    return id;
  }
  void cancel(uint64_t id) {
    std::function<void()> dropped;
    std::lock_guard<std::mutex> g(mu_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    tmrCancel(&it->second.handle, &ProxyTimers::onTimer, this);
    dropped = std::move(it->second.fire);
    timers_.erase(it);
  }

 private:
  struct Slot {
    TimerHandle handle;
    std::function<void()> fire;
  };
  static uint32_t onTimer(void* context, void* context2, uint64_t) {
    auto* self = static_cast<ProxyTimers*>(context);
    std::function<void()> fire;
    {
      std::lock_guard<std::mutex> g(self->mu_);
      auto it = self->timers_.find(reinterpret_cast<uint64_t>(context2));
      if (it == self->timers_.end()) return 0;
      fire = std::move(it->second.fire);
      self->timers_.erase(it);
    }
    fire();
    return 0;
  }
  std::mutex mu_;
  uint64_t last_ = 0;
  std::map<uint64_t, Slot> timers_;
};

// The flow's handle in its flow entry: the entry's close ends the flow, its
// snapshots ask the flow for its statistics.
class RpcTcpFlowContext final : public FlowContext {
 public:
  explicit RpcTcpFlowContext(std::shared_ptr<RpcTcpFlow> flow)
      : FlowContext(kRpcTcpFlowContextKind), flow_(std::move(flow)) {}
  bool isIdle(FlowEntry& flow) override { return flowIsIdle(flow); }
  void close(FlowEntry&) override { flow_->terminate(); }
  void fillSnapshot(FlowEntry&, FlowSnapshot& snapshot) override { flow_->getFlowStatistics(snapshot); }

 private:
  std::shared_ptr<RpcTcpFlow> flow_;
};

std::shared_ptr<FlowEntry> proxyFlowEntry(const SilSockAddress& local, const SilSockAddress& remote) {
  std::shared_ptr<FlowTable> table = flowTable();
  if (!table) return nullptr;
  return table->findFlow(FlowKey{toSockAddrRecord(local), toSockAddrRecord(remote), 6});
}

class EngineRpcTcpHost final : public RpcTcpFlowHost {
 public:
  EngineRpcTcpHost() { rpcTcpTable().setDeleteObserver(&rpcTcpFlowLeftTable); }
  Status sendMessage(uint16_t type, const RpcTcpPayload& payload, bool flush, uint32_t lifetimeMs,
                     RpcTcpCompletion completion) override {
    return rpcTcpSendRequest(type, payload, flush, lifetimeMs, std::move(completion), nullptr);
  }
  Status schedule(std::function<void()> pass) override { return proxyPost(std::move(pass)); }
  uint64_t startTimer(uint32_t delayMs, std::function<void()> fire) override {
    return timers_.start(delayMs, std::move(fire));
  }
  void cancelTimer(uint64_t timer) override { timers_.cancel(timer); }
  uint64_t nowMs() override { return krv::processClock().monotonicMs(); }
  uint32_t connectionState() override { return vpnGetConnectionState(); }
  uint32_t flowOnWord() override { return vpnGetTunnelFlowState(); }
  uint32_t sendWindow() override { return rpcTcpSendWindowSize(); }
  uint32_t ackThreshold() override { return rpcTcpUnackedReceiveWindowMax(); }
  uint32_t maxPayload() override { return rpcTcpMaxPayload(); }
  RpcTcpTable& table() override { return rpcTcpTable(); }
  Status openLocal(std::shared_ptr<TcpSocket>* socket, const SilSockAddress& local, const SilSockAddress& remote,
                   TcpSocketEvents* owner) override {
    return proxyBridge().connect(socket, RpcProxy, local, remote, owner);
  }

  Status flowPolicy(const SilSockAddress& local, const SilSockAddress& remote, RpcTcpFlowPolicy* out) override {
    return rpcTcpReadFlowPolicy(local, remote, out);
  }
  Status flowConnectorGroup(const SilSockAddress& local, const SilSockAddress& remote, uint16_t* index,
                            bool* ownerFound) override {
    std::shared_ptr<FlowEntry> entry = proxyFlowEntry(local, remote);
    if (!entry) return kStatusNotFound;
    uint16_t found = 0;
    Status s = entry->connectorGroup(&found);
    if (s != 0) return kStatusNotFound;
    *index = found;
    *ownerFound = entry->updateApp();
    return 0;
  }
  void attachContext(const std::shared_ptr<RpcTcpFlow>& flow) override {
    rpcTcpAttachFlowContext(flow);
  }
  void reportProcess(uint64_t processId) override {
    appTableReportProcess(clientCurrentDevice(), processId, true);
  }
  std::string remoteHostName(const SilSockAddress& remote) override {
    char name[256] = {};
    if (dnsSnoopGetName(&remote, name, sizeof name) != 0) return {};
    name[sizeof name - 1] = 0;
    return name;
  }
  SilSockAddress realRemote(const SilSockAddress& remote) override {
    SilSockAddress real = remote;
    uint32_t address = 0;
    std::memcpy(&address, &real.m_address.ipv4.addr, 4);
    if (vpnAddressMapLookup(&address)) std::memcpy(&real.m_address.ipv4.addr, &address, 4);
    return real;
  }

 private:
  ProxyTimers timers_;
};

std::atomic<RpcTcpFlowHost*>& installedHost() {
  static std::atomic<RpcTcpFlowHost*> host{nullptr};
  return host;
}

// --- request completion ---

struct ProxySendContext {
  RequestBlock* request;
  RpcTcpCompletion completion;
};

Status proxySendDone(void* context, Status status) {
  auto* c = static_cast<ProxySendContext*>(context);
  RpcTcpCompletion completion = std::move(c->completion);
  RequestBlock* request = c->request;
  delete c;
  request->completion = nullptr;
  pktFreeChain(request);
  if (completion) completion(status);
  return 0;
}

// Server data split into the endpoint's send buffers; false when one could
// not be allocated (the ones made are freed).
bool proxySplitData(RpcTcpFlow& flow, const uint8_t* data, uint32_t n, std::vector<TcpSendBuffer*>& out) {
  uint32_t chunk = flow.serverChunkSize();
  for (uint32_t done = 0; done < n;) {
    uint32_t take = std::min(chunk, n - done);
    TcpSendBuffer* b = nullptr;
    if (flow.socket()->allocateSendBuffer(flow.socket(), data + done, take, &b) != 0 || !b) {
      for (TcpSendBuffer* made : out) delete made;
      out.clear();
      return false;
    }
    out.push_back(b);
    done += take;
  }
  return true;
}

// DNS over TCP: the first server data of a flow to port 53, when it holds a
// whole length-prefixed DNS message, goes to the DNS snoop (its answers are
// recorded, its TTLs clamped). The snoop reads datagrams, so the message is
// put into a UDP datagram of its own from the server to the device, never
// parsed out of the stream; a clamped TTL is copied back into *out, which
// then holds the data to deliver. False when there is nothing to snoop.
constexpr uint16_t kProxyDnsPort = 53;
constexpr uint32_t kProxyDnsHeaderSize = 12;

bool proxySnoopDnsOverTcp(const RpcTcpFlow& flow, const uint8_t* data, uint32_t n, std::vector<uint8_t>* out) {
  if (n < 2) return false;
  const uint32_t length = static_cast<uint32_t>(data[0]) << 8 | data[1];
  if (length < kProxyDnsHeaderSize || 2 + length > n) return false;  // not one whole message
  const SilSockAddress& server = flow.remoteEndpoint();
  const SilSockAddress& device = flow.localEndpoint();
  const bool v4 = silFamily(server) == kSilFamilyIpv4;
  if (silFamily(device) != silFamily(server) || (!v4 && silFamily(server) != kSilFamilyIpv6)) return false;
  const uint32_t ipHeader = v4 ? 20 : 40;
  const uint32_t udpLength = 8 + length;
  std::vector<uint8_t> packet(ipHeader + udpLength, 0);
  uint8_t* p = packet.data();
  if (v4) {
    const uint32_t total = ipHeader + udpLength;
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    p[8] = 64;
    p[9] = 17;
    std::memcpy(p + 12, &server.m_address.ipv4.addr, 4);
    std::memcpy(p + 16, &device.m_address.ipv4.addr, 4);
    const uint16_t checksum = ipv4HeaderChecksum(p);  // as it lies in the header
    std::memcpy(p + 10, &checksum, 2);
  } else {
    p[0] = 0x60;
    p[4] = static_cast<uint8_t>(udpLength >> 8);
    p[5] = static_cast<uint8_t>(udpLength);
    p[6] = 17;
    p[7] = 64;
    std::memcpy(p + 8, server.m_address.ipv6.addr, 16);
    std::memcpy(p + 24, device.m_address.ipv6.addr, 16);
  }
  uint8_t* udp = p + ipHeader;
  const uint16_t serverPort = ntohs(server.m_address.ipv4.port);
  const uint16_t devicePort = ntohs(device.m_address.ipv4.port);
  udp[0] = static_cast<uint8_t>(serverPort >> 8);
  udp[1] = static_cast<uint8_t>(serverPort);
  udp[2] = static_cast<uint8_t>(devicePort >> 8);
  udp[3] = static_cast<uint8_t>(devicePort);
  udp[4] = static_cast<uint8_t>(udpLength >> 8);
  udp[5] = static_cast<uint8_t>(udpLength);
  std::memcpy(udp + 8, data + 2, length);  // checksum 0: none
  PacketInfo info;
  if (packetParse(info, PacketBuffer{packet.data(), 0, static_cast<uint32_t>(packet.size())}, kIfTypeIp) != 0) {
    return false;
  }
  dnsSnoopClampTtl(info);
  dnsSnoopParseResponse(info);
  out->assign(data, data + n);
  std::memcpy(out->data() + 2, udp + 8, length);
  return true;
}

void proxySendAcceptRefusal(const RpcTcpReceived& m) {
  RpcTcpAcceptResponse r;
  r.status = kRpcTcpAcceptRefused;
  r.local = m.local;
  r.remote = m.remote;
  r.acceptId = m.acceptId;
  std::vector<uint8_t> payload;
  rpcTcpEncodeAcceptResponse(r, payload);
  if (rpcTcpHost().sendMessage(kRpcTcpMsgAcceptResponse, payload, true, 0, nullptr) == 0) {
    proxyCount(proxyRpcCounters().s_flowAcceptResponsesSent);
  }
}

Status proxyHandleMessage(ClientDevice* device, RpcHandlerContext* context) {
  if (!context || !context->header || context->length < kRpcHeaderSize) return 0;
  RpcMessageHeader h = rpcReadHeader(context->header);
  uint32_t length = std::min<uint32_t>(h.length, context->length - kRpcHeaderSize);
  return rpcTcpReceiveMessage(device, h.type, h.sequence, context->header + kRpcHeaderSize, length);
}

Status proxyPacketCallback(std::shared_ptr<FlowEntry>& flow, const PacketInfo& packet) {
  rpcProxyHandlePacket(flow, packet);
  return kStatusSuccess;
}

}  // namespace

Status rpcTcpReadFlowPolicy(const SilSockAddress& local, const SilSockAddress& remote, RpcTcpFlowPolicy* out) {
  std::shared_ptr<FlowEntry> entry = proxyFlowEntry(local, remote);
  if (!entry) {
    // No entry: the bridge made no flow for this connection.
    return kStatusNotFound;
  }
  uint16_t ruleId = 0;
  std::u16string appName;
  {
    FlowLockGuard guard(*entry);
    ruleId = entry->verdict.ruleId;
    out->processId = entry->pid;
    appName = entry->appName;
  }
  out->ruleName.clear();
  if (const char16_t* name = policyGetRuleName(ruleId)) {
    out->ruleName = name;
    if (out->ruleName.size() > 127) out->ruleName.resize(127);  // the 256-byte field with its terminator
  }
  // The flow's service parameters: of the first rule action that gives them
  // for this flow, else the session's defaults (no force flush, priority 255).
  PolicyServiceParams params;
  policyInitServiceParams(&params);
  policyGetServiceParams(static_cast<uint32_t>(out->processId), appName.empty() ? nullptr : appName.c_str(), 0, &local,
                         &remote, 6, entry->isPassive, 0, &params);
  out->service.tcpForceFlush = params.tcpForceFlush != 0;
  out->service.qosPriority = params.qosPriority;
  return 0;
}

void rpcTcpAttachFlowContext(const std::shared_ptr<RpcTcpFlow>& flow) {
  std::shared_ptr<FlowEntry> entry = proxyFlowEntry(flow->localEndpoint(), flow->remoteEndpoint());
  if (!entry) return;
  std::shared_ptr<RpcTcpFlowContext> context(new (std::nothrow) RpcTcpFlowContext(flow));
  if (!context) {
    entry->releaseContexts();  // a flow the entry cannot end must not outlive it
    return;
  }
  entry->setContext(RpcProxy, entry->getContext(RpcProxy), context);
}

RpcTcpFlowHost& rpcTcpHost() {
  if (RpcTcpFlowHost* h = installedHost().load(std::memory_order_acquire)) return *h;
  static EngineRpcTcpHost engine;
  return engine;
}

void rpcTcpSetHost(RpcTcpFlowHost* host) { installedHost().store(host, std::memory_order_release); }

uint32_t rpcTcpMaxPayload() {
  uint32_t size = rpcCurrentMaxMessageSize();
  if (size == 0) size = kRpcTcpDefaultMaxMessageSize;
  if (size <= 26 + 4) return 4;
  return (size - 26) & ~3u;
}

Status rpcTcpSendRequest(uint16_t type, const RpcTcpPayload& payload, bool flush, uint32_t lifetimeMs,
                         RpcTcpCompletion completion, uint16_t* sequence) {
  if (!clientCurrentDevice()) return kStatusInvalidState;
  uint16_t seq = rpcNextSequence();
  if (sequence) *sequence = seq;
  uint8_t* out = nullptr;
  RequestBlock* request = rpcAllocMessage(nullptr, &out, payload.size(), 0, 0, type, 0, seq, flush ? 1 : 0);
  if (!request || !out) return kStatusNoMemory;
  payload.copyTo(out);  // straight into the message: no copy in between
  if (lifetimeMs) request->deadline = getTickCountMs() + lifetimeMs;
  if (completion) {
    auto* c = new (std::nothrow) ProxySendContext{request, std::move(completion)};
    if (!c) {
      pktFreeChain(request);
      return kStatusNoMemory;
    }
    request->completion = proxySendDone;
    request->completionContext = c;
  }
  if (rpcSendMessage(request, 1) != 0) {
    proxyCount(proxyRpcCounters().s_rpcSendErrors);
    uint32_t flowId = 0;
    const bool carriesFlow = type == kRpcTcpMsgCreateRequest || type == kRpcTcpMsgCloseRequest ||
                             type == kRpcTcpMsgData || type == kRpcTcpMsgDisconnect ||
                             type == kRpcTcpMsgAcceptResponse || type == kRpcTcpMsgStatusRequest;
    if (carriesFlow && payload.size() >= kRpcTcpHeadSize) {
      flowId = static_cast<uint32_t>(payload.at(4)) | static_cast<uint32_t>(payload.at(5)) << 8 |
               static_cast<uint32_t>(payload.at(6)) << 16 | static_cast<uint32_t>(payload.at(7)) << 24;
    }
    krv::evt::report(EV_RPCTCP_SEND_FAILED, kEvtLevelDebug, flowId, uint32_t{type});
    pktComplete(request, kStatusFail);
    return 0;
  }
  proxyCount(proxyRpcCounters().s_rpcSegmentsSent);
  proxyCount(proxyRpcCounters().s_rpcBytesSent, payload.size());
  return 0;
}

Status rpcTcpReceiveMessage(ClientDevice* session, uint16_t type, uint16_t, const uint8_t* payload,
                            uint32_t length) {
  RpcTcpReceived m;
  Status decoded = rpcTcpDecode(type, payload, length, m);
  if (decoded == kRpcTcpShortPayload) return kStatusInvalidArg;
  proxyCount(proxyRpcCounters().s_rpcSegmentsReceived);
  proxyCount(proxyRpcCounters().s_rpcBytesReceived, length);
  if (m.status != 0) proxyCount(proxyTcpCounters().s_flowMessageErrors);
  auto receiveError = [] { proxyCount(proxyRpcCounters().s_rpcReceiveErrors); };
  if (decoded != 0) {
    if (decoded == kRpcTcpBadFamily) proxyCount(proxyTcpCounters().s_flowCreateErrors);
    receiveError();
    return 0;
  }
  RpcTcpFlowHost& host = rpcTcpHost();
  Status status = m.status == 0 ? 0 : statusFromWireCode(m.status);

  if (type == kRpcTcpMsgAcceptRequest) {
    // The server may only ask for connections to the device's own virtual
    // addresses: anything else would let it reach the device's other
    // networks through the endpoint.
    if (!vpnIsVirtualAddress(&m.local) ||
        RpcTcpFlow::createAccept(host, m.local, m.remote, m.server, m.acceptId, nullptr) != 0) {
      proxySendAcceptRefusal(m);
      proxyCount(proxyTcpCounters().s_flowCreateErrors);
      return 0;
    }
    proxyCount(proxyRpcCounters().s_flowAcceptRequestsReceived);
    return 0;
  }

  const bool bareAck = type == kRpcTcpMsgData && m.dataLength == 0 && status == 0;
  if (bareAck) {
    // A bare acknowledgement, the most frequent server message, goes to its
    // flow without taking a reference to it.
    auto post = [](RpcTcpFlow& flow, void* context) {
      const auto& ack = *static_cast<const RpcTcpReceived*>(context);
      flow.postReceive({}, 0, ack.sendOffset, ack.acknowledgement, 0);
    };
    if (host.table().visit(m.flowId, post, &m)) {
      proxyCount(proxyTcpCounters().s_flowAcksReceived);
      return 0;
    }
  }
  std::shared_ptr<RpcTcpFlow> flow = bareAck ? nullptr : host.table().find(m.flowId);
  if (!flow) {
    receiveError();
    krv::evt::report(EV_RPCTCP_UNKNOWN_FLOW,
                     type == kRpcTcpMsgData && m.status == 0 ? kEvtLevelTrace : kEvtLevelDebug, m.flowId,
                     uint32_t{type}, m.status);
    if (type == kRpcTcpMsgCreateResponse) {
      if (m.status == 0) {
        std::vector<uint8_t> close;
        rpcTcpEncodeHeadOnly(m.flowId, 0, close);
        if (host.sendMessage(kRpcTcpMsgCloseRequest, close, true, 0, nullptr) == 0) {
          proxyCount(proxyRpcCounters().s_flowCloseRequestsSent);
        }
      }
    } else {
      hvxSendUnknownFlowNotice(session);
    }
    return 0;
  }
  switch (type) {
    case kRpcTcpMsgCreateResponse:
      flow->postCreateResponse(status, m.segmentLimit, m.server);
      proxyCount(proxyRpcCounters().s_flowCreateResponsesReceived);
      break;
    case kRpcTcpMsgData: {
      const uint8_t* data = m.data;
      std::vector<uint8_t> snooped;
      if (m.dataLength > 0 && status == 0 && flow->takeFirstServerData() &&
          ntohs(flow->remoteEndpoint().m_address.ipv4.port) == kProxyDnsPort &&
          proxySnoopDnsOverTcp(*flow, m.data, m.dataLength, &snooped)) {
        data = snooped.data();
      }
      std::vector<TcpSendBuffer*> buffers;
      if (m.dataLength > 0 && !proxySplitData(*flow, data, m.dataLength, buffers)) {
        // A message is never dropped silently: the stream cannot go on.
        receiveError();
        flow->postClose(kStatusNoMemory, false);
        break;
      }
      // (A bare acknowledgement was posted above.)
      proxyCount(proxyTcpCounters().s_flowDataSegmentsReceived);
      proxyCount(proxyTcpCounters().s_flowDataBytesReceived, m.dataLength);
      flow->postReceive(std::move(buffers), m.dataLength, m.sendOffset, m.acknowledgement, status);
      break;
    }
    case kRpcTcpMsgDisconnect:
      flow->postRemoteDisconnect((m.reset & 1) != 0);
      proxyCount(proxyRpcCounters().s_flowDisconnectsReceived);
      break;
    case kRpcTcpMsgStatusResponse:
      flow->postStatusResponse(status);
      proxyCount(proxyRpcCounters().s_flowStatusResponsesReceived);
      break;
    default:
      receiveError();
      break;
  }
  return 0;
}

void rpcTcpRegisterMessageHandlers() {
  for (uint16_t type : {kRpcTcpMsgCreateResponse, kRpcTcpMsgData, kRpcTcpMsgDisconnect, kRpcTcpMsgAcceptRequest,
                        kRpcTcpMsgStatusResponse}) {
    rpcSetClientHandler(type, RpcMessageHandlerEntry{proxyHandleMessage, nullptr});
  }
}

Status rpcProxyCreateTcpFlow(const std::shared_ptr<TcpSocket>& socket, const SilSockAddress& local,
                             const SilSockAddress& remote, const VPN_FLOW_PARAMS& params, TcpSocketEvents** owner) {
  RpcTcpFlow::Outbound setup;
  setup.socket = socket;
  setup.local = local;
  setup.remote = remote;
  setup.connectParams = params;
  setup.ztna = ztnaModeEnabled();
  std::shared_ptr<RpcTcpFlow> flow;
  Status s = RpcTcpFlow::createOutbound(rpcTcpHost(), std::move(setup), &flow);
  if (s == 0 && owner) *owner = flow.get();
  return s;
}

Status rpcTcpCreateProxy() {
  static const ProxyCallbacks callbacks{proxyPacketCallback, rpcProxyCreateTcpFlow};
  rpcPacketPathInstall();
  const Status status = proxyBridge().registerProxy(RpcProxy, &callbacks);
  // The tunnel transport's connections ask how their device end was
  // completed while the proxy runs.
  if (status == 0) krv::support::setTunnelFlowOutcomes(std::make_shared<RpcTcpFlowOutcomes>());
  return status;
}

void rpcTcpDestroyProxy() {
  krv::support::setTunnelFlowOutcomes(nullptr);
  proxyBridge().unregisterProxy(RpcProxy);
}

Status rpcTcpVpnConnect() {
  return rpcTcpHost().schedule([] {});
}

Status rpcTcpVpnDisconnect(std::function<void()> done) {
  return rpcTcpHost().schedule([done = std::move(done)] {
    rpcTcpHost().table().forEach([](const std::shared_ptr<RpcTcpFlow>& flow) {
      krv::evt::report(EV_RPCTCP_VPN_DOWN, kEvtLevelDebug, flow->flowId(), &flow->localEndpoint(),
                       &flow->remoteEndpoint());
      flow->postClose(0, true);
      return true;
    });
    if (done) done();
  });
}

Status rpcTcpSetSessionState(ClientDevice* session, uint32_t state) {
  if (session == nullptr || session == clientCurrentDevice()) vpnSetTunnelFlowState(state);
  if (state == 0) return 0;
  return rpcTcpHost().schedule([state] {
    rpcTcpHost().table().forEach([state](const std::shared_ptr<RpcTcpFlow>& flow) {
      flow->postFlowState(state);
      return true;
    });
  });
}

}  // namespace vpn::proxy
