#include "proxy/rpc_tcp/rpc_tcp_proxy.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "common/hvx/hvx_services.h"
#include "proxy/bridge/proxy_bridge.h"
#include "proxy/rpc_tcp/rpc_packet_path.h"
#include "proxy/rpc_tcp/rpc_tcp_messages.h"
#include "proxy/rpc_tcp/rpc_tcp_table.h"
#include "proxy/statistics/proxy_statistics.h"
#include "proxy/tcp/tcp_buffers.h"
#include "provider/rpc/rpc_messages.h"
#include "provider/session/session_services.h"
#include "runtime/core/clock.h"
#include "runtime/core/packet_queue.h"
#include "runtime/core/pal.h"
#include "runtime/core/tick_count.h"
#include "runtime/core/timer.h"
#include "runtime/core/toss_work.h"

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

class EngineRpcTcpHost final : public RpcTcpFlowHost {
 public:
  EngineRpcTcpHost() { rpcTcpTable().setDeleteObserver(&rpcTcpFlowLeftTable); }
  Status sendMessage(uint16_t type, std::vector<uint8_t> payload, bool flush, uint32_t lifetimeMs,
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

void proxySendAcceptRefusal(const RpcTcpReceived& m) {
  RpcTcpAcceptResponse r;
  r.status = kRpcTcpAcceptRefused;
  r.local = m.local;
  r.remote = m.remote;
  r.acceptId = m.acceptId;
  std::vector<uint8_t> payload;
  rpcTcpEncodeAcceptResponse(r, payload);
  if (rpcTcpHost().sendMessage(kRpcTcpMsgAcceptResponse, std::move(payload), true, 0, nullptr) == 0) {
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

Status rpcTcpSendRequest(uint16_t type, const std::vector<uint8_t>& payload, bool flush, uint32_t lifetimeMs,
                         RpcTcpCompletion completion, uint16_t* sequence) {
  if (!clientCurrentDevice()) return kStatusInvalidState;
  uint16_t seq = rpcNextSequence();
  if (sequence) *sequence = seq;
  uint8_t* out = nullptr;
  RequestBlock* request = rpcAllocMessage(nullptr, &out, static_cast<uint32_t>(payload.size()), 0, 0, type, 0, seq,
                                          flush ? 1 : 0);
  if (!request || !out) return kStatusNoMemory;
  if (!payload.empty()) std::memcpy(out, payload.data(), payload.size());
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

  std::shared_ptr<RpcTcpFlow> flow = host.table().find(m.flowId);
  if (!flow) {
    receiveError();
    if (type == kRpcTcpMsgCreateResponse) {
      if (m.status == 0) {
        std::vector<uint8_t> close;
        rpcTcpEncodeHeadOnly(m.flowId, 0, close);
        if (host.sendMessage(kRpcTcpMsgCloseRequest, std::move(close), true, 0, nullptr) == 0) {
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
      std::vector<TcpSendBuffer*> buffers;
      if (m.dataLength > 0 && !proxySplitData(*flow, m.data, m.dataLength, buffers)) {
        // A message is never dropped silently: the stream cannot go on.
        receiveError();
        flow->postClose(kStatusNoMemory, false);
        break;
      }
      if (status == 0 && m.dataLength == 0) {
        proxyCount(proxyTcpCounters().s_flowAcksReceived);
      } else {
        proxyCount(proxyTcpCounters().s_flowDataSegmentsReceived);
        proxyCount(proxyTcpCounters().s_flowDataBytesReceived, m.dataLength);
      }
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
  return proxyBridge().registerProxy(RpcProxy, &callbacks);
}

void rpcTcpDestroyProxy() { proxyBridge().unregisterProxy(RpcProxy); }

Status rpcTcpVpnConnect() {
  return rpcTcpHost().schedule([] {});
}

Status rpcTcpVpnDisconnect(std::function<void()> done) {
  return rpcTcpHost().schedule([done = std::move(done)] {
    rpcTcpHost().table().forEach([](const std::shared_ptr<RpcTcpFlow>& flow) {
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
