#include "testing/gateway/gateway_datagram_rpc.h"

#include <algorithm>

#include "testing/gateway/gateway_datagram_policy.h"
#include "testing/gateway/gateway_rpc.h"
#include "testing/gateway/gateway_udp_origin.h"

namespace krv::gateway {

bool isDatagramRpcMessage(uint16_t type) {
  switch (type) {
    case kGwDatagram:
    case kGwDnsQuery:
    case kGwZtnaDatagram:
    case kGwDatagramFlowEnd:
    case kGwAddDatagramPolicy:
    case kGwCancelDatagramPolicy:
    case kGwMulticastMembership:
      return true;
    default:
      return false;
  }
}

bool isNameServerAnswer(uint16_t type, const std::vector<uint8_t>& payload) {
  if (type == kGwDnsAnswer) return true;
  if (type != kGwDatagram) return false;
  GwUdpPacket packet;
  return succeeded(gwDecodeUdpPacket(payload.data(), payload.size(), &packet)) && packet.source.port == 53;
}

// One client's datagram side. The origin's thread calls into the server, so
// the origin goes first.
struct DatagramRpcResponder::Client {
  std::unique_ptr<SocketUdpOrigin> origin;
  std::unique_ptr<SocketIcmpOrigin> icmp;
  std::unique_ptr<GatewayDatagramServer> server;
  std::unique_ptr<GatewayDatagramPolicyServer> policies;
  uint16_t sequence = 0;
  ~Client() {
    icmp.reset();
    origin.reset();
  }
};

DatagramRpcResponder::DatagramRpcResponder(std::optional<GwUdpEndpoint> dnsServer, RpcResponder* rest, Send send,
                                           Send sendUrgent, size_t tunnelMtu)
    : dnsServer_(dnsServer),
      rest_(rest),
      send_(std::move(send)),
      sendUrgent_(std::move(sendUrgent)),
      tunnelMtu_(tunnelMtu) {
  if (dnsServer_) resolver_ = std::make_unique<UdpDnsResolver>(*dnsServer_);
  worker_ = std::thread([this] { run(); });
}

DatagramRpcResponder::~DatagramRpcResponder() { stop(); }

void DatagramRpcResponder::stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_ && !worker_.joinable()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  clients_.clear();
}

void DatagramRpcResponder::post(Work work) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_) return;
    work_.push_back(std::move(work));
  }
  cv_.notify_all();
}

void DatagramRpcResponder::onRpcData(GatewaySession& session, const uint8_t* payload, size_t length) {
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
    if (isDatagramRpcMessage(m.type)) {
      post(Work{Work::Kind::kFromClient, session.clientId(), m.type, std::move(m.payload)});
    } else {
      others.push_back(std::move(m));
    }
  }
  if (!rest_ || others.empty()) return;
  std::vector<uint8_t> bytes;
  if (succeeded(gatewayRpcEncode(others, &bytes))) rest_->onRpcData(session, bytes.data(), bytes.size());
}

void DatagramRpcResponder::onSessionEnd(GatewaySession& session) {
  post(Work{Work::Kind::kEnd, session.clientId(), 0, {}});
  if (rest_) rest_->onSessionEnd(session);
}

void DatagramRpcResponder::toClient(uint32_t clientId, uint16_t type, std::vector<uint8_t> payload) {
  post(Work{Work::Kind::kToClient, clientId, type, std::move(payload)});
}

DatagramRpcResponder::Client* DatagramRpcResponder::clientFor(uint32_t clientId) {
  auto found = clients_.find(clientId);
  if (found != clients_.end()) return found->second.get();
  auto client = std::make_unique<Client>();
  auto sink = [this, clientId](uint16_t type, std::vector<uint8_t> payload) {
    toClient(clientId, type, std::move(payload));
  };
  client->origin = std::make_unique<SocketUdpOrigin>();
  GatewayDatagramOptions options;
  options.tunnelMtu = tunnelMtu_;
  client->server = std::make_unique<GatewayDatagramServer>(*client->origin, resolver_.get(), sink, options);
  client->origin->attach(client->server.get());
  // Raw sockets need root; without them the client's ICMP is dropped.
  client->icmp = std::make_unique<SocketIcmpOrigin>();
  if (client->icmp->ok()) {
    client->icmp->attach(client->server.get());
    client->server->attachIcmpOrigin(client->icmp.get());
  }
  client->policies = std::make_unique<GatewayDatagramPolicyServer>(sink);
  Client* raw = client.get();
  clients_.emplace(clientId, std::move(client));
  std::lock_guard<std::mutex> g(mu_);
  clientIds_.push_back(clientId);
  return raw;
}

void DatagramRpcResponder::run() {
  for (;;) {
    Work work;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !work_.empty(); });
      if (stopping_) return;
      work = std::move(work_.front());
      work_.pop_front();
    }
    switch (work.kind) {
      case Work::Kind::kFromClient: {
        Client* c = clientFor(work.clientId);
        if (work.type == kGwAddDatagramPolicy || work.type == kGwCancelDatagramPolicy ||
            work.type == kGwMulticastMembership) {
          c->policies->onClientMessage(work.type, work.payload.data(), work.payload.size());
        } else {
          c->server->onClientMessage(work.type, work.payload.data(), work.payload.size());
        }
        break;
      }
      case Work::Kind::kToClient: {
        auto found = clients_.find(work.clientId);
        const uint16_t sequence = found == clients_.end() ? 0 : ++found->second->sequence;
        const bool urgent = sendUrgent_ && isNameServerAnswer(work.type, work.payload);
        std::vector<uint8_t> bytes;
        Status s = gatewayRpcEncode({GatewayRpcMessage{work.type, 0, sequence, std::move(work.payload)}}, &bytes);
        if (succeeded(s)) s = urgent ? sendUrgent_(work.clientId, bytes) : send_(work.clientId, bytes);
        if (failed(s)) {
          std::lock_guard<std::mutex> g(mu_);
          ++sendFailures_;
        }
        break;
      }
      case Work::Kind::kEnd: {
        clients_.erase(work.clientId);
        std::lock_guard<std::mutex> g(mu_);
        clientIds_.erase(std::remove(clientIds_.begin(), clientIds_.end(), work.clientId), clientIds_.end());
        break;
      }
    }
  }
}

std::vector<uint32_t> DatagramRpcResponder::clients() {
  std::lock_guard<std::mutex> g(mu_);
  return clientIds_;
}
uint64_t DatagramRpcResponder::malformed() {
  std::lock_guard<std::mutex> g(mu_);
  return malformed_;
}
uint64_t DatagramRpcResponder::sendFailures() {
  std::lock_guard<std::mutex> g(mu_);
  return sendFailures_;
}

}  // namespace krv::gateway
