// The shared double of the local proxy's outgoing TCP connection
// (vpn::proxy::local::TcpSocket): it records every request and keeps each
// completion for the test to run (disconnects complete at once when asked);
// shutdown drops the callbacks as the real socket does once closed. Safe for
// calls from several threads. Header only.
#pragma once

#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "proxy/local/local_tcp_socket.h"

namespace krv::testing {

// The local socket of one flow: records every request and keeps its
// completion for the test to run.
class FakeLocalSocket final : public vpn::proxy::local::TcpSocket {
 public:
  void connect(const SilSockAddress& destination, ConnectCompletion completion, ReceiveCallback receive,
               DisconnectCallback disconnect) override {
    connectedTo = destination;
    ++connects;
    connectDone = std::move(completion);
    onReceive = std::move(receive);
    onDisconnect = std::move(disconnect);
  }
  void send(const void*, uint32_t length, SendCompletion completion) override {
    std::lock_guard<std::mutex> g(mu);
    sends.push_back(Pending{length, std::move(completion)});
  }
  void restartReceiveSignalling(StatusCompletion completion) override {
    {
      std::lock_guard<std::mutex> g(mu);
      ++restarts;
    }
    if (onRestart) onRestart();
    if (completion) completion(restartStatus);
  }
  void disconnect(uint32_t graceful, StatusCompletion completion) override {
    {
      std::lock_guard<std::mutex> g(mu);
      disconnects.push_back(graceful);
      if (!completeDisconnectAtOnce) {
        disconnectDone = std::move(completion);
        return;
      }
    }
    if (completion) completion(kStatusSuccess);
  }
  void shutdown(ShutdownCompletion completion) override {
    {
      std::lock_guard<std::mutex> g(mu);
      ++shutdowns;
      // Dropped with the socket's callbacks, as the real socket does once closed.
      connectDone = nullptr;
      onReceive = nullptr;
      onDisconnect = nullptr;
    }
    if (completion) completion();
  }
  SilSockAddress getLocalAddress() override { return ownAddress; }
  uint32_t getMss() override { return mss; }
  Status setReceiveMss(uint32_t value) override {
    receiveMss = value;
    return receiveMssStatus;
  }
  // 192.0.2.10:50000.
  static SilSockAddress defaultOwnAddress() {
    SilSockAddress a{};
    a.m_address.ipv4.addr_family = kSilFamilyIpv4;
    const uint8_t address[4] = {192, 0, 2, 10};
    std::memcpy(a.m_address.ipv4.addr_b, address, 4);
    a.m_address.ipv4.port = static_cast<uint16_t>((50000 >> 8) | ((50000 & 0xFF) << 8));
    return a;
  }
  // Completes the oldest pending send with all its bytes; false when none is pending.
  bool completeSend(Status status = kStatusSuccess) {
    Pending p;
    {
      std::lock_guard<std::mutex> g(mu);
      if (sends.empty()) return false;
      p = std::move(sends.front());
      sends.pop_front();
    }
    p.completion(status, failed(status) ? 0 : p.length);
    return true;
  }

  struct Pending {
    uint32_t length = 0;
    SendCompletion completion;
  };
  std::mutex mu;  // the fields below may change on several threads at once
  bool completeDisconnectAtOnce = false;
  SilSockAddress ownAddress = defaultOwnAddress();
  uint32_t mss = 1460;
  uint32_t receiveMss = 0;
  Status receiveMssStatus = kStatusSuccess;
  Status restartStatus = kStatusSuccess;
  SilSockAddress connectedTo{};
  int connects = 0;
  ConnectCompletion connectDone;
  ReceiveCallback onReceive;
  DisconnectCallback onDisconnect;
  std::deque<Pending> sends;
  std::vector<uint32_t> disconnects;
  StatusCompletion disconnectDone;
  int restarts = 0;
  std::function<void()> onRestart;  // run at each restart, before its completion
  int shutdowns = 0;
};

}  // namespace krv::testing
