// An in-memory RpcTcpFlowHost for the RPC TCP tests: a manual worker,
// timers on a virtual millisecond clock, and the messages the flows hand to
// the session core recorded as they are sent. Header only.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>

#include "net/packet/packet_parser.h"
#include "proxy/rpc_tcp/rpc_tcp_flow.h"
#include "proxy/rpc_tcp/rpc_tcp_messages.h"
#include "proxy/rpc_tcp/rpc_tcp_table.h"
#include "proxy/tcp/tcp_buffers.h"
#include "services/session/session_services.h"
#include "tests/fixtures/packet_builder.h"

namespace vpn::proxy::rpc_tcp_testing {

using krv::testing::Bytes;

struct SentMessage {
  uint16_t type;
  std::vector<uint8_t> payload;
  bool flush;
  uint32_t lifetime;
  RpcTcpCompletion completion;
  RpcTcpReceived decoded() const {  // the data head read back (type 66 layout)
    RpcTcpReceived r;
    rpcTcpDecode(kRpcTcpMsgData, payload.data(), payload.size(), r);
    return r;
  }
};

class MemoryHost final : public RpcTcpFlowHost {
 public:
  MemoryHost() { table_.setDeleteObserver(&rpcTcpFlowLeftTable); }
  ~MemoryHost() override {
    timers.clear();
    passes.clear();
    table_.clear();
  }
  Status sendMessage(uint16_t type, const RpcTcpPayload& payload, bool flush, uint32_t lifetimeMs,
                     RpcTcpCompletion completion) override {
    if (sendStatus != 0) return sendStatus;
    if (deliver) return deliver(type, payload, std::move(completion));
    sent.push_back({type, payload.bytes(), flush, lifetimeMs, std::move(completion)});
    return 0;
  }
  Status schedule(std::function<void()> pass) override {
    passes.push_back(std::move(pass));
    ++scheduled;
    return 0;
  }
  uint64_t startTimer(uint32_t delayMs, std::function<void()> fire) override {
    EXPECT_GE(delayMs, 1u);
    timers[++lastTimer] = {now + delayMs, std::move(fire)};
    return lastTimer;
  }
  void cancelTimer(uint64_t timer) override { timers.erase(timer); }
  uint64_t nowMs() override { return now; }
  uint32_t connectionState() override { return connection; }
  uint32_t flowOnWord() override { return flowOn; }
  uint32_t sendWindow() override { return window; }
  uint32_t ackThreshold() override { return threshold; }
  uint32_t maxPayload() override { return maxPayloadValue; }
  RpcTcpTable& table() override { return table_; }
  // Accept flows get the next socket of `localSockets` (none left: refused).
  Status openLocal(std::shared_ptr<TcpSocket>* socket, const SilSockAddress&, const SilSockAddress&,
                   TcpSocketEvents* owner) override {
    if (localSockets.empty()) return makeStatus(0x80000000);
    *socket = localSockets.front();
    localSockets.pop_front();
    localOwners.push_back(owner);
    return 0;
  }
  std::deque<std::shared_ptr<TcpSocket>> localSockets;
  std::vector<TcpSocketEvents*> localOwners;

  // The flow entry's side: every flow has an entry unless told otherwise.
  Status flowPolicy(const SilSockAddress& local, const SilSockAddress& remote, RpcTcpFlowPolicy* out) override {
    ++policyReads;
    return policyOf ? policyOf(local, remote, out) : 0;
  }
  Status flowConnectorGroup(const SilSockAddress&, const SilSockAddress&, uint16_t* index,
                            bool* ownerFound) override {
    if (connectorGroupStatus != 0) return connectorGroupStatus;
    if (connectorGroup) *index = *connectorGroup;
    *ownerFound = ownerAppears;
    ownerAppears = false;
    return 0;
  }
  void attachContext(const std::shared_ptr<RpcTcpFlow>& flow) override { attached.push_back(flow->flowId()); }
  void reportProcess(uint64_t processId) override { reported.push_back(processId); }
  std::string remoteHostName(const SilSockAddress&) override { return hostName; }
  SilSockAddress realRemote(const SilSockAddress& remote) override { return mapBack ? mapBack(remote) : remote; }
  std::function<Status(const SilSockAddress&, const SilSockAddress&, RpcTcpFlowPolicy*)> policyOf;
  int policyReads = 0;
  Status connectorGroupStatus = 0;
  std::optional<uint16_t> connectorGroup;
  bool ownerAppears = false;
  std::vector<uint32_t> attached;
  std::vector<uint64_t> reported;
  std::string hostName;
  std::function<SilSockAddress(const SilSockAddress&)> mapBack;

  // Runs passes until the worker is idle.
  void drain() {
    while (!passes.empty()) {
      auto pass = std::move(passes.front());
      passes.pop_front();
      pass();
    }
  }
  // Moves the clock, fires the timers due and drains the worker.
  void advance(uint64_t ms) {
    uint64_t until = now + ms;
    for (;;) {
      auto due = timers.end();
      for (auto it = timers.begin(); it != timers.end(); ++it) {
        if (it->second.first <= until && (due == timers.end() || it->second.first < due->second.first)) due = it;
      }
      if (due == timers.end()) break;
      now = due->second.first;
      auto fire = std::move(due->second.second);
      timers.erase(due);
      fire();
      drain();
    }
    now = until;
    drain();
  }
  std::vector<uint16_t> types() const {
    std::vector<uint16_t> out;
    for (const auto& m : sent) out.push_back(m.type);
    return out;
  }

  uint64_t now = 5'000'000;
  uint32_t connection = kVpnConnected;
  uint32_t flowOn = 1;
  uint32_t window = 65536;
  uint32_t threshold = 4096;
  uint32_t maxPayloadValue = 1400;
  Status sendStatus = 0;
  std::vector<SentMessage> sent;
  // When set, takes every message in place of `sent` (a benchmark's own
  // stand-in for the session core).
  std::function<Status(uint16_t type, const RpcTcpPayload& payload, RpcTcpCompletion completion)> deliver;
  std::deque<std::function<void()>> passes;
  int scheduled = 0;
  std::map<uint64_t, std::pair<uint64_t, std::function<void()>>> timers;
  uint64_t lastTimer = 0;

 private:
  RpcTcpTable table_;
};

// A receive buffer of the endpoint holding n payload bytes of `fill`.
inline TcpRecvBufferImpl* appSegment(uint32_t n, uint8_t fill = 0x5A) {
  using namespace krv::testing;
  Bytes b = ipv4Packet(6, ip4("100.64.0.2"), ip4("198.18.0.1"), tcpSegment(40000, 80, 0x18, Bytes(n, fill)));
  PacketInfo p;
  packetParse(p, PacketBuffer{b.data(), 0, static_cast<uint32_t>(b.size())}, kIfTypeIp);
  return tcpMakeRecvBuffer(p, 0);
}

inline SilSockAddress endpoint4(uint32_t hostOrderAddress, uint16_t port) {
  SilSockAddress s{};
  s.m_address.ipv4.addr_family = kSilFamilyIpv4;
  s.m_address.ipv4.port = htons(port);
  s.m_address.ipv4.addr = htonl(hostOrderAddress);
  return s;
}


}  // namespace vpn::proxy::rpc_tcp_testing
