#include "testing/gateway/gateway_flow_rpc.h"

#include <algorithm>

#include "testing/gateway/gateway_rpc.h"
#include "testing/gateway/gateway_tcp_origin.h"

namespace krv::gateway {

bool isRpcTcpFlowMessage(uint16_t type) {
  switch (type) {
    case kGwRpcTcpNotice:
    case kGwRpcTcpCreate:
    case kGwRpcTcpClose:
    case kGwRpcTcpData:
    case kGwRpcTcpDisconnect:
    case kGwRpcTcpAcceptResponse:
    case kGwRpcTcpStatusRequest:
      return true;
    default:
      return false;
  }
}

void FlowRpcResponder::onRpcData(GatewaySession& session, const uint8_t* payload, size_t length) {
  std::vector<GatewayRpcMessage> messages;
  if (failed(gatewayRpcSplit(payload, length, &messages))) {
    {
      std::lock_guard<std::mutex> g(mu_);
      ++malformed_;
    }
    if (rest_) rest_->onRpcData(session, payload, length);
    return;
  }
  std::vector<GatewayRpcMessage> others;
  for (GatewayRpcMessage& m : messages) {
    if (isRpcTcpFlowMessage(m.type)) {
      flows_.onFlowMessage(session, m.type, m.payload.data(), m.payload.size());
    } else {
      others.push_back(std::move(m));
    }
  }
  if (!rest_ || others.empty()) return;
  std::vector<uint8_t> bytes;
  if (succeeded(gatewayRpcEncode(others, &bytes))) rest_->onRpcData(session, bytes.data(), bytes.size());
}

void FlowRpcResponder::onSessionEnd(GatewaySession& session) {
  flows_.onSessionEnd(session);
  if (rest_) rest_->onSessionEnd(session);
}

uint64_t FlowRpcResponder::malformed() const {
  std::lock_guard<std::mutex> g(mu_);
  return malformed_;
}

struct RpcTcpFlowOriginator::Client {
  KernelTcpOrigin origin;
  std::unique_ptr<GatewayRpcTcpServer> server;
  uint16_t sequence = 0;
};

RpcTcpFlowOriginator::RpcTcpFlowOriginator(GatewayRpcTcpOptions options, Send send, Post post)
    : options_(options), send_(std::move(send)), post_(std::move(post)) {
  options_.ackWhenWritten = true;
  if (!post_) sender_ = std::thread([this] { sendLoop(); });
}

RpcTcpFlowOriginator::~RpcTcpFlowOriginator() { stop(); }

void RpcTcpFlowOriginator::stop() {
  std::map<uint32_t, std::unique_ptr<Client>> ending;
  {
    std::lock_guard<std::mutex> g(mu_);
    ending.swap(clients_);
  }
  for (auto& [id, c] : ending) c->origin.stop();
  {
    std::lock_guard<std::mutex> g(outMu_);
    stopping_ = true;
    outCv_.notify_all();
  }
  if (sender_.joinable()) sender_.join();
}

// A data message fills one frame and no more: a frame cut into fragments
// costs the client twice the datagrams and its reassembly, as a production
// gateway's data sized to its message limit never does.
GatewayRpcTcpOptions RpcTcpFlowOriginator::optionsFor(GatewaySession& session) const {
  GatewayRpcTcpOptions options = options_;
  const size_t payload = session.largestPayload();
  const size_t heads = kGatewayRpcHeader + kGwRpcTcpDataHeadLength;
  if (payload > heads + 256) options.chunk = static_cast<uint32_t>(std::min<size_t>(options.chunk, payload - heads));
  return options;
}

void RpcTcpFlowOriginator::onFlowMessage(GatewaySession& session, uint32_t messageType, const uint8_t* bytes,
                                         size_t length) {
  const uint32_t clientId = session.clientId();
  GatewayRpcTcpServer* server = nullptr;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = clients_.find(clientId);
    if (it == clients_.end()) {
      auto c = std::make_unique<Client>();
      Client* raw = c.get();
      c->server = std::make_unique<GatewayRpcTcpServer>(
          c->origin,
          [this, clientId, raw](uint16_t type, std::vector<uint8_t> payload) {
            // Under the server's lock: only queued here.
            std::vector<uint8_t> message;
            GatewayRpcMessage m{type, 0, raw->sequence++, std::move(payload)};
            if (failed(gatewayRpcEncode({m}, &message))) return;
            queueOut(clientId, std::move(message));
          },
          optionsFor(session));
      c->origin.attach(c->server.get());
      if (failed(c->origin.start())) return;
      it = clients_.emplace(clientId, std::move(c)).first;
    }
    server = it->second->server.get();
  }
  server->onClientMessage(static_cast<uint16_t>(messageType), bytes, length);
}

void RpcTcpFlowOriginator::onSessionEnd(GatewaySession& session) {
  std::unique_ptr<Client> ending;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = clients_.find(session.clientId());
    if (it == clients_.end()) return;
    ending = std::move(it->second);
    clients_.erase(it);
  }
  ending->origin.stop();
}

std::vector<uint32_t> RpcTcpFlowOriginator::clients() {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<uint32_t> out;
  for (auto& [id, c] : clients_) out.push_back(id);
  return out;
}

GatewayRpcTcpServer* RpcTcpFlowOriginator::server(uint32_t clientId) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = clients_.find(clientId);
  return it == clients_.end() ? nullptr : it->second->server.get();
}

uint64_t RpcTcpFlowOriginator::sendFailures() {
  std::lock_guard<std::mutex> g(outMu_);
  return sendFailures_;
}

void RpcTcpFlowOriginator::queueOut(uint32_t clientId, std::vector<uint8_t> message) {
  bool handOver = false;
  {
    std::lock_guard<std::mutex> g(outMu_);
    if (stopping_) return;
    outbox_.emplace_back(clientId, std::move(message));
    if (!post_) {
      outCv_.notify_one();
      return;
    }
    handOver = !batchPosted_;
    batchPosted_ = true;
  }
  // Whatever is queued until the batch runs goes with it; a message queued
  // after it has taken the queue posts the next batch, so the order holds.
  if (handOver) post_([this] { sendBatch(); });
}

void RpcTcpFlowOriginator::sendBatch() {
  std::deque<std::pair<uint32_t, std::vector<uint8_t>>> batch;
  {
    std::lock_guard<std::mutex> g(outMu_);
    batchPosted_ = false;
    if (stopping_) return;
    batch.swap(outbox_);
  }
  sendAll(batch);
}

void RpcTcpFlowOriginator::sendAll(const std::deque<std::pair<uint32_t, std::vector<uint8_t>>>& batch) {
  uint64_t failures = 0;
  for (const auto& [clientId, payload] : batch) {
    if (failed(send_(clientId, payload))) ++failures;
  }
  if (failures != 0) {
    std::lock_guard<std::mutex> g(outMu_);
    sendFailures_ += failures;
  }
}

// Everything queued goes out as one batch, in order.
void RpcTcpFlowOriginator::sendLoop() {
  for (;;) {
    std::deque<std::pair<uint32_t, std::vector<uint8_t>>> batch;
    {
      std::unique_lock<std::mutex> g(outMu_);
      outCv_.wait(g, [&] { return stopping_ || !outbox_.empty(); });
      if (stopping_) return;
      batch.swap(outbox_);
    }
    sendAll(batch);
  }
}

}  // namespace krv::gateway
