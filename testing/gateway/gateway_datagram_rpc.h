// The clients' datagrams and proxied DNS over the gateway's UDP transport.
//
// DatagramRpcResponder sits where the transport delivers RPC payloads: it
// splits each payload into its messages, plays the datagram side (61, 87,
// 89, 91: one GatewayDatagramServer per client, whose sockets re-originate
// the client's UDP into the servers' network and whose DNS questions go to a
// DNS server there) and the datagram policies (70, 72, 78: accepted), and
// passes every other message on to another RPC responder, when one is given.
//
// The work runs on a thread of the responder's own: a DNS question waits
// for its server's answer there, not on the gateway's loop, and what goes
// back to a client is sent through `send` from it (so no lock is held while
// the gateway's loop is waited for). The sockets belong to the network
// namespace the responder was made in (gw on the bed). Stop it before the
// gateway.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "testing/gateway/gateway_datagram.h"
#include "testing/gateway/responders.h"

namespace krv::gateway {

// Messages of the datagram side a client sends.
bool isDatagramRpcMessage(uint16_t type);
// A message to a client that carries a name server's answer: a DNS answer
// (88), or a datagram (61) from port 53.
bool isNameServerAnswer(uint16_t type, const std::vector<uint8_t>& payload);

class DatagramRpcResponder final : public RpcResponder {
 public:
  using Send = std::function<Status(uint32_t clientId, const std::vector<uint8_t>& payload)>;
  // `dnsServer`: where DNS questions (87) are asked; none: they are refused.
  // `sendUrgent`, when given, carries the name servers' answers (88, and
  // datagrams from port 53) ahead of the data waiting for the client; else
  // `send` carries them too. IPv4 packets for a client above `tunnelMtu`
  // go in fragments (0: never).
  DatagramRpcResponder(std::optional<GwUdpEndpoint> dnsServer, RpcResponder* rest, Send send,
                       Send sendUrgent = nullptr, size_t tunnelMtu = 0);
  ~DatagramRpcResponder() override;
  DatagramRpcResponder(const DatagramRpcResponder&) = delete;
  DatagramRpcResponder& operator=(const DatagramRpcResponder&) = delete;

  void onRpcData(GatewaySession& session, const uint8_t* payload, size_t length) override;
  void onSessionEnd(GatewaySession& session) override;

  // Ends every client's sockets and the worker.
  void stop();

  // Clients with a datagram side; messages that did not split; payloads
  // `send` refused.
  std::vector<uint32_t> clients();
  uint64_t malformed();
  uint64_t sendFailures();

 private:
  struct Client;
  struct Work {
    enum class Kind { kFromClient, kToClient, kEnd } kind;
    uint32_t clientId;
    uint16_t type;
    std::vector<uint8_t> payload;
  };
  void post(Work work);
  void run();
  Client* clientFor(uint32_t clientId);  // worker thread only
  void toClient(uint32_t clientId, uint16_t type, std::vector<uint8_t> payload);

  std::optional<GwUdpEndpoint> dnsServer_;
  std::unique_ptr<GatewayDnsResolver> resolver_;
  RpcResponder* rest_;
  Send send_;
  Send sendUrgent_;
  size_t tunnelMtu_ = 0;
  std::map<uint32_t, std::unique_ptr<Client>> clients_;  // worker thread only

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Work> work_;
  bool stopping_ = false;
  uint64_t malformed_ = 0;
  uint64_t sendFailures_ = 0;
  std::vector<uint32_t> clientIds_;
  std::thread worker_;
};

}  // namespace krv::gateway
