// The real connections behind the gateway's RPC TCP flows: kernel TCP
// sockets, opened in the network namespace the origin was started in (the
// servers' side of the bed), served by one epoll thread of its own.
//
// connect() opens a non-blocking connection and reports its outcome through
// the server's originConnected (refused, unreachable and time-out keep their
// meaning); bytes the client sent are written in order, each write reported
// through originConsumed; bytes read go to originData, and reading pauses
// while the server holds too much for the client's window (until resume).
// A shutdown without reset is shutdown(SHUT_WR) once every byte is written;
// with reset the socket closes with SO_LINGER 0. A close after a shutdown
// without reset waits for those writes too. The peer's EOF or reset goes
// back through originClosed.
//
// Accept mode: listen() opens a listener; each connection it accepts becomes
// an accept request to the client (offerAccept) for the device endpoint
// given, and is tied to the client's flow once the client accepts it.
//
// Every call may come from any thread; calls into the server are made on the
// origin's thread with no lock of the origin held. send() only gathers the
// bytes: its caller never pays for the write.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/gateway/gateway_rpc_tcp.h"

namespace krv::gateway {

class KernelTcpOrigin final : public GatewayTcpOrigin {
 public:
  KernelTcpOrigin() = default;
  ~KernelTcpOrigin() override;
  KernelTcpOrigin(const KernelTcpOrigin&) = delete;
  KernelTcpOrigin& operator=(const KernelTcpOrigin&) = delete;

  // The server to report to; set before start.
  void attach(GatewayRpcTcpServer* server) { server_ = server; }
  // Starts the thread; its sockets belong to the caller's network namespace.
  Status start();
  void stop();

  // Listens on address:port (text address; port 0 picks one) and offers each
  // accepted connection to the client for `device`. The bound port, or 0.
  uint16_t listen(const std::string& address, uint16_t port, const GwTcpEndpoint& device);

  void connect(uint32_t flowId, const GwTcpEndpoint& remote) override;
  void send(uint32_t flowId, const uint8_t* data, size_t n) override;
  void shutdown(uint32_t flowId, bool reset) override;
  void close(uint32_t flowId) override;
  void resume(uint32_t flowId) override;
  void acceptAnswered(uint32_t acceptId, uint32_t flowId, uint16_t status) override;

  // Sockets open now (connections and accepted ones not yet answered).
  size_t openConnections();

 private:
  struct Connection {
    int fd = -1;
    bool connecting = false;
    bool reading = true;
    bool shutdownWanted = false;
    bool shutDown = false;
    bool eof = false;
    bool closeWanted = false;  // closed by the client while its bytes were still being written
    std::vector<uint8_t> out;
    size_t outAt = 0;
  };
  struct Listener {
    int fd = -1;
    GwTcpEndpoint device;
    GwTcpEndpoint server;
  };

  void post(std::function<void()> fn);
  void loop();
  void runPosted();
  void onEvent(uint64_t key, uint32_t events);
  void onListener(size_t index);
  void readFrom(uint32_t flowId, Connection& c);
  void writeTo(uint32_t flowId, Connection& c);
  void drop(uint32_t flowId);

  GatewayRpcTcpServer* server_ = nullptr;
  int epoll_ = -1;
  int wake_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};

  std::mutex mu_;
  std::deque<std::function<void()>> posted_;
  std::map<uint32_t, std::vector<uint8_t>> sending_;  // by flow: bytes send() gathered for the loop

  // Loop thread only. Connections are keyed by flow id; accepted ones wait
  // under (1 << 63 | accept id) until the client answers.
  std::map<uint64_t, Connection> connections_;
  std::vector<Listener> listeners_;
  uint32_t nextAcceptId_ = 1;
  std::atomic<size_t> open_{0};
};

}  // namespace krv::gateway
