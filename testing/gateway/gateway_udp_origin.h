// Kernel sockets behind the gateway's datagram side: SocketUdpOrigin opens
// one connected UDP socket per mapping (in the namespace the gateway runs
// in, the servers' one on the bed) and hands every reply to the datagram
// server from its own poll thread; UdpDnsResolver answers message 87 by
// asking a DNS server (dnsmasq on the bed) over UDP. A redirect lets tests
// send each destination elsewhere (DNS to a local DNS server, other UDP to
// an echo server). Test infrastructure only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "testing/gateway/gateway_datagram.h"

namespace krv::gateway {

class SocketUdpOrigin final : public GatewayUdpOrigin {
 public:
  using Redirect = std::function<GwUdpEndpoint(const GwUdpEndpoint& destination)>;
  explicit SocketUdpOrigin(Redirect redirect = nullptr);
  ~SocketUdpOrigin() override;
  SocketUdpOrigin(const SocketUdpOrigin&) = delete;
  SocketUdpOrigin& operator=(const SocketUdpOrigin&) = delete;

  // The server that receives the replies; set before the first send.
  void attach(GatewayDatagramServer* server) { server_.store(server); }
  void send(uint64_t mapping, const GwUdpEndpoint& server, const uint8_t* payload, size_t n) override;
  void close(uint64_t mapping) override;

 private:
  void run();
  Redirect redirect_;
  std::atomic<GatewayDatagramServer*> server_{nullptr};
  std::mutex mu_;
  std::map<uint64_t, int> sockets_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class UdpDnsResolver final : public GatewayDnsResolver {
 public:
  // The DNS server to ask; each question waits at most `waitMs` for its answer.
  UdpDnsResolver(GwUdpEndpoint server, int waitMs = 2000) : server_(server), waitMs_(waitMs) {}
  void resolve(const std::string& name, uint16_t type,
               std::function<void(uint8_t rcode, std::vector<GwDnsRecord>)> done) override;

 private:
  GwUdpEndpoint server_;
  int waitMs_;
};

}  // namespace krv::gateway
