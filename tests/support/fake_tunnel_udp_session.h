// The shared double of the provider's UDP session through the tunnel
// (platform/netext/tunnel_udp_session.h): it records the datagrams written
// and lets the test change its state, deliver datagrams and read errors and
// fail writes. Observers are told the current state at once and every change
// on the calling thread; writes complete at once. FakeTunnelUdpNetwork makes
// one per session the provider double (RecordingPacketTunnelProvider) is
// asked for and keeps them. Thread-safe; header only.
#pragma once

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/netext/tunnel_udp_session.h"
#include "tests/support/recording_packet_tunnel_provider.h"

namespace krv::testing {

class FakeTunnelUdpSession final : public netext::TunnelUdpSession {
 public:
  FakeTunnelUdpSession(std::string host, uint16_t port, netext::UdpSessionState initial)
      : host(std::move(host)), port(port), state_(initial) {}

  netext::UdpSessionState state() const override {
    std::lock_guard<std::mutex> g(mu_);
    return state_;
  }
  void observeState(StateObserver observer) override {
    netext::UdpSessionState now;
    {
      std::lock_guard<std::mutex> g(mu_);
      observer_ = observer;
      now = state_;
    }
    if (observer) observer(now);
  }
  void setReadHandler(ReadHandler handler, uint32_t maxDatagrams) override {
    std::lock_guard<std::mutex> g(mu_);
    reader_ = std::move(handler);
    maxDatagrams_ = maxDatagrams;
  }
  void writeDatagram(std::vector<uint8_t> datagram, WriteCompletion completion) override {
    netext::OptionalError error;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (failWrites) error = netext::posixProviderError(ENETDOWN);
      if (state_ == netext::UdpSessionState::Cancelled) error = netext::posixProviderError(ECANCELED);
      if (!error) written_.push_back(std::move(datagram));
    }
    if (completion) completion(error);
  }
  void cancel() override {
    std::lock_guard<std::mutex> g(mu_);
    state_ = netext::UdpSessionState::Cancelled;
    observer_ = nullptr;
    reader_ = nullptr;
  }

  // --- the test's side ---
  void setState(netext::UdpSessionState state) {
    StateObserver observer;
    {
      std::lock_guard<std::mutex> g(mu_);
      state_ = state;
      observer = observer_;
    }
    if (observer) observer(state);
  }
  // False when no read handler is set.
  bool deliver(const std::vector<uint8_t>& datagram) {
    ReadHandler reader;
    {
      std::lock_guard<std::mutex> g(mu_);
      reader = reader_;
    }
    if (!reader) return false;
    const std::vector<std::vector<uint8_t>> datagrams{datagram};
    reader(&datagrams, std::nullopt);
    return true;
  }
  bool deliverError(int code) {
    ReadHandler reader;
    {
      std::lock_guard<std::mutex> g(mu_);
      reader = reader_;
    }
    if (!reader) return false;
    reader(nullptr, netext::posixProviderError(code));
    return true;
  }
  std::vector<std::vector<uint8_t>> written() const {
    std::lock_guard<std::mutex> g(mu_);
    return written_;
  }
  uint32_t maxDatagrams() const {
    std::lock_guard<std::mutex> g(mu_);
    return maxDatagrams_;
  }

  const std::string host;
  const uint16_t port;
  bool failWrites = false;  // set before writes happen

 private:
  mutable std::mutex mu_;
  netext::UdpSessionState state_;
  StateObserver observer_;
  ReadHandler reader_;
  uint32_t maxDatagrams_ = 0;
  std::vector<std::vector<uint8_t>> written_;
};

// Sessions of the provider double: each one asked for is a fake in the
// initial state, kept here.
class FakeTunnelUdpNetwork {
 public:
  explicit FakeTunnelUdpNetwork(RecordingPacketTunnelProvider& provider) {
    std::lock_guard<std::mutex> g(provider.mu);
    provider.tunnelUdp = [this](const std::string& host, uint16_t port) -> std::shared_ptr<netext::TunnelUdpSession> {
      std::lock_guard<std::mutex> g(mu_);
      if (noTunnel) return nullptr;
      auto session = std::make_shared<FakeTunnelUdpSession>(host, port, initialState);
      sessions_.push_back(session);
      return session;
    };
  }

  std::vector<std::shared_ptr<FakeTunnelUdpSession>> sessions() {
    std::lock_guard<std::mutex> g(mu_);
    return sessions_;
  }
  // The sessions to `host`, in creation order.
  std::vector<std::shared_ptr<FakeTunnelUdpSession>> sessionsTo(const std::string& host) {
    std::vector<std::shared_ptr<FakeTunnelUdpSession>> out;
    for (const auto& s : sessions()) {
      if (s->host == host) out.push_back(s);
    }
    return out;
  }

  netext::UdpSessionState initialState = netext::UdpSessionState::Ready;
  bool noTunnel = false;

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeTunnelUdpSession>> sessions_;
};

}  // namespace krv::testing
