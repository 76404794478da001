// A test owner of user-space TCP endpoint flows (TcpSocketEvents): it records
// every event it receives, and can play the far end of a connection: a sink
// that takes what arrives, a source that sends a given byte stream, or an
// echo that sends back what arrives. Received bytes are handed to a data
// callback (for example a running hash); the answer to each receive can be
// scripted (0x80000020 holds the data back until enableReceiveEvents).
//
// With autoClose set it ends a connection the way a proxy owner would: it
// answers the peer's FIN with its own graceful disconnect, and closes the
// socket once both sides are done, on an error, or on a reset. Safe for
// events from any thread (one flow's events come one at a time); the test
// thread reads the records under the lock. Header only, no test framework.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proxy/tcp/tcp_buffers.h"
#include "proxy/tcp/tcp_socket.h"

namespace krv::testing {

class TcpTestOwner final : public vpn::proxy::TcpSocketEvents {
 public:
  enum class Role { Record, Sink, Source, Echo };

  explicit TcpTestOwner(Role role = Role::Record) : role_(role) {}

  // --- set up before the flow runs ---
  void setSocket(std::shared_ptr<vpn::proxy::TcpSocket> socket) {
    std::lock_guard<std::mutex> g(mu_);
    socket_ = std::move(socket);
  }
  std::shared_ptr<vpn::proxy::TcpSocket> socket() {
    std::lock_guard<std::mutex> g(mu_);
    return socket_;
  }
  // Fills n bytes of a Source's stream from `offset` on.
  using StreamFill = std::function<void(uint64_t offset, uint8_t* out, uint32_t n)>;
  // Bytes a Source sends: their total and how to make them.
  void setSource(uint64_t total, StreamFill fill, uint64_t inFlightLimit = 256 * 1024) {
    sourceTotal_ = total;
    fill_ = std::move(fill);
    inFlightLimit_ = inFlightLimit;
  }
  // Called with every received payload (any thread, in order).
  std::function<void(const uint8_t*, size_t)> onData;
  // The answer to a receive event (null: 0).
  std::function<Status(vpn::proxy::TcpRecvBufferImpl*)> receiveAnswer;
  Status disconnectAnswer = kStatusSuccess;
  bool keepReceived = true;  // append received bytes to received()
  bool autoClose = false;

  // Starts a Source (or an Echo's first bytes): call once the owner may send.
  void startSending() { pump(); }

  // --- TcpSocketEvents ---
  void socketConnectCompleteEvent(const vpn::proxy::VPN_FLOW_PARAMS* params, Status status) override {
    if (params) params_ = *params;
    log("connect " + hex(status));
    if (status == kStatusSuccess) pump();
  }
  Status socketReceiveEvent(vpn::proxy::TcpRecvBufferImpl* buffer) override {
    const Status answer = receiveAnswer ? receiveAnswer(buffer) : kStatusSuccess;
    if (answer != kStatusSuccess) {
      log("receive refused " + hex(answer));
      return answer;
    }
    const uint8_t* bytes = buffer->begin();
    const size_t n = buffer->length;
    receivedBytes_.fetch_add(n);
    if (onData) onData(bytes, n);
    {
      std::lock_guard<std::mutex> g(mu_);
      if (keepReceived) received_.insert(received_.end(), bytes, bytes + n);
      ++receives_;
    }
    if (role_ == Role::Echo) echo(bytes, n);
    delete buffer;
    notify();
    return kStatusSuccess;
  }
  void socketSendCompleteEvent(uint32_t bytes) override {
    acked_.fetch_add(bytes);
    if (role_ == Role::Source) pump();
    notify();
  }
  void socketErrorEvent(Status status) override {
    log("error " + hex(status));
    errors_.fetch_add(1);
    if (autoClose) closeOnce();
  }
  void socketCloseCompleteEvent() override {
    log("closeComplete");
    closed_.store(true);
    notify();
  }
  Status socketDisconnectEvent(bool abortive) override {
    log(abortive ? "peerReset" : "peerFin");
    if (disconnectAnswer != kStatusSuccess) return disconnectAnswer;
    if (abortive) {
      peerReset_.store(true);
      if (autoClose) closeOnce();
    } else {
      peerFin_.store(true);
      if (autoClose) {
        if (role_ != Role::Source) finishSending();
        maybeClose();
      }
    }
    notify();
    return kStatusSuccess;
  }
  void socketDisconnectCompleteEvent(Status status) override {
    log("disconnectComplete " + hex(status));
    disconnected_.store(true);
    if (autoClose) {
      if (status != kStatusSuccess) {
        closeOnce();
      } else {
        maybeClose();
      }
    }
    notify();
  }

  // --- what the test reads ---
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }
  std::string eventText() {
    std::string s;
    for (const std::string& e : events()) s += e + "; ";
    return s;
  }
  bool hasEvent(const std::string& e) {
    auto all = events();
    return std::find(all.begin(), all.end(), e) != all.end();
  }
  std::vector<uint8_t> received() {
    std::lock_guard<std::mutex> g(mu_);
    return received_;
  }
  uint64_t receivedBytes() const { return receivedBytes_.load(); }
  uint64_t ackedBytes() const { return acked_.load(); }
  uint64_t sentBytes() const { return sent_.load(); }
  bool closed() const { return closed_.load(); }
  bool peerFinSeen() const { return peerFin_.load(); }
  bool peerResetSeen() const { return peerReset_.load(); }
  int errors() const { return errors_.load(); }
  vpn::proxy::VPN_FLOW_PARAMS params() const { return params_; }
  void setParams(const vpn::proxy::VPN_FLOW_PARAMS& p) { params_ = p; }
  // Waits (real time) until pred holds or the timeout passes.
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(waitMu_);
    return waitCv_.wait_for(g, timeout, pred);
  }
  void notify() {
    std::lock_guard<std::mutex> g(waitMu_);
    waitCv_.notify_all();
  }

  // Sends `n` bytes now (Record role; the test scripts the stream).
  Status sendNow(const uint8_t* bytes, uint32_t n, bool throughWorker = false) {
    auto s = socket();
    if (!s) return kStatusNotFound;
    vpn::proxy::TcpSendBuffer* b = nullptr;
    const Status st = s->allocateSendBuffer(s, bytes, n, &b);
    if (st != kStatusSuccess) return st;
    sent_.fetch_add(n);
    return s->send(s, b, throughWorker);
  }

 private:
  static std::string hex(Status s) {
    char b[16];
    std::snprintf(b, sizeof b, "%08X", static_cast<uint32_t>(s));
    return b;
  }
  void log(const std::string& e) {
    std::lock_guard<std::mutex> g(mu_);
    events_.push_back(e);
  }
  uint32_t chunk() const { return std::max<uint32_t>(params_.mss != 0 ? params_.mss : 1200, 1); }

  // A Source keeps at most inFlightLimit_ bytes sent and not yet acknowledged.
  void pump() {
    if (role_ != Role::Source || sourceDone_.load()) return;
    auto s = socket();
    if (!s) return;
    std::lock_guard<std::mutex> g(pumpMu_);
    while (sourceNext_ < sourceTotal_ && sourceNext_ - acked_.load() < inFlightLimit_) {
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(chunk(), sourceTotal_ - sourceNext_));
      vpn::proxy::TcpSendBuffer* b = nullptr;
      struct Fill {
        TcpTestOwner* self;
        uint64_t offset;
      } fill{this, sourceNext_};
      auto copy = [](void* context, uint8_t* destination, uint32_t length) -> uint32_t {
        auto* f = static_cast<Fill*>(context);
        f->self->fill_(f->offset, destination, length);
        return length;
      };
      if (s->allocateSendBuffer(s, n, copy, &fill, &b) != kStatusSuccess) return;
      sourceNext_ += n;
      sent_.fetch_add(n);
      s->send(s, b, true);
    }
    if (sourceNext_ >= sourceTotal_ && !sourceDone_.exchange(true) && autoClose) finishSending();
  }
  void echo(const uint8_t* bytes, size_t n) {
    auto s = socket();
    if (!s) return;
    for (size_t at = 0; at < n;) {
      const auto k = static_cast<uint32_t>(std::min<size_t>(chunk(), n - at));
      vpn::proxy::TcpSendBuffer* b = nullptr;
      if (s->allocateSendBuffer(s, bytes + at, k, &b) != kStatusSuccess) return;
      sent_.fetch_add(k);
      s->send(s, b, false);
      at += k;
    }
  }
  void finishSending() {
    if (finSent_.exchange(true)) return;
    if (auto s = socket()) s->disconnect(s, false);
  }
  void maybeClose() {
    if (peerFin_.load() && disconnected_.load()) closeOnce();
  }
  void closeOnce() {
    if (closing_.exchange(true)) return;
    if (auto s = socket()) s->close(s);
  }

  const Role role_;
  std::mutex mu_;
  std::shared_ptr<vpn::proxy::TcpSocket> socket_;
  std::vector<std::string> events_;
  std::vector<uint8_t> received_;
  uint64_t receives_ = 0;
  vpn::proxy::VPN_FLOW_PARAMS params_{};
  std::atomic<uint64_t> receivedBytes_{0};
  std::atomic<uint64_t> acked_{0};
  std::atomic<uint64_t> sent_{0};
  std::atomic<int> errors_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> peerFin_{false};
  std::atomic<bool> peerReset_{false};
  std::atomic<bool> disconnected_{false};
  std::atomic<bool> finSent_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> sourceDone_{false};
  std::mutex pumpMu_;
  uint64_t sourceTotal_ = 0;
  uint64_t sourceNext_ = 0;
  uint64_t inFlightLimit_ = 256 * 1024;
  StreamFill fill_;
  std::mutex waitMu_;
  std::condition_variable waitCv_;
};

}  // namespace krv::testing
