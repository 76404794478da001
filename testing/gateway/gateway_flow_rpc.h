// The tunnelled flows of the gateway's clients over its UDP transport.
//
// FlowRpcResponder sits where the transport delivers RPC payloads: it splits
// each payload into its messages, hands the flow messages (RPC TCP: 60, 62,
// 64, 66, 67, 69, 74) to a FlowOriginator and passes the others on to
// another RPC responder, when one is given.
//
// RpcTcpFlowOriginator plays the RPC TCP side for every client: one
// GatewayRpcTcpServer with its own KernelTcpOrigin per client connection,
// made at the client's first flow message and removed when its session
// ends. Its sockets belong to the network namespace of the thread that
// delivered that first message (the gateway's loop: gw in the bed). What the
// servers answer goes back to the client as one RPC message per Data
// payload, through `send`: in batches handed to the gateway's loop without
// waiting (`post`), or, without one, on a thread of the originator's own (so
// no lock is held while the gateway's loop is waited for). Stop it before
// the gateway.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/gateway/gateway_rpc_tcp.h"
#include "testing/gateway/responders.h"

namespace krv::gateway {

class KernelTcpOrigin;

// RPC TCP messages a client sends.
bool isRpcTcpFlowMessage(uint16_t type);

class FlowRpcResponder final : public RpcResponder {
 public:
  FlowRpcResponder(FlowOriginator& flows, RpcResponder* rest) : flows_(flows), rest_(rest) {}
  void onRpcData(GatewaySession& session, const uint8_t* payload, size_t length) override;
  void onSessionEnd(GatewaySession& session) override;
  uint64_t malformed() const;

 private:
  FlowOriginator& flows_;
  RpcResponder* rest_;
  mutable std::mutex mu_;
  uint64_t malformed_ = 0;
};

class RpcTcpFlowOriginator final : public FlowOriginator {
 public:
  using Send = std::function<Status(uint32_t clientId, const std::vector<uint8_t>& payload)>;
  // Hands a batch of `send` calls to the thread that sends (the gateway's
  // loop) to run later, in the order posted, without waiting: a batch costs
  // one hand-over instead of one per payload, and no thread of its own sits
  // between the servers and the loop. Without one the sends are made on the
  // originator's sending thread.
  using Post = std::function<void(std::function<void()> sends)>;
  RpcTcpFlowOriginator(GatewayRpcTcpOptions options, Send send, Post post = nullptr);
  ~RpcTcpFlowOriginator() override;
  RpcTcpFlowOriginator(const RpcTcpFlowOriginator&) = delete;
  RpcTcpFlowOriginator& operator=(const RpcTcpFlowOriginator&) = delete;

  // Ends every client's flows and the sending thread.
  void stop();

  void onFlowMessage(GatewaySession& session, uint32_t messageType, const uint8_t* bytes, size_t length) override;
  void onSessionEnd(GatewaySession& session) override;

  // Clients with flows, and the one server of a client (null when none).
  std::vector<uint32_t> clients();
  GatewayRpcTcpServer* server(uint32_t clientId);
  // Payloads `send` refused.
  uint64_t sendFailures();

 private:
  struct Client;
  void sendLoop();
  // Queues one message; the first of a batch hands the batch over.
  void queueOut(uint32_t clientId, std::vector<uint8_t> message);
  void sendBatch();
  // Sends a taken batch in order, counting the failures.
  void sendAll(const std::deque<std::pair<uint32_t, std::vector<uint8_t>>>& batch);

  // The options of one client's server: its data chunks fit one frame.
  GatewayRpcTcpOptions optionsFor(GatewaySession& session) const;
  GatewayRpcTcpOptions options_;
  Send send_;
  Post post_;
  std::mutex mu_;
  std::map<uint32_t, std::unique_ptr<Client>> clients_;

  std::mutex outMu_;
  std::condition_variable outCv_;
  std::deque<std::pair<uint32_t, std::vector<uint8_t>>> outbox_;
  bool stopping_ = false;
  bool batchPosted_ = false;  // a sendBatch is on its way (post_)
  uint64_t sendFailures_ = 0;
  std::thread sender_;
};

}  // namespace krv::gateway
