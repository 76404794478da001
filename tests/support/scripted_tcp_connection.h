// The shared double of the HTTP client's TCP connection (TCPConnection):
// reads answer from a script of byte pieces, the peer's orderly end or a
// read failure; writes are recorded, each taking at most what the test
// allows (partial writes) or failing at a chosen write. It announces itself
// as the transports do: open() connects (or fails with a chosen error) with
// didConnect, readyForWrite and readyForRead; every accepted write is
// followed by readyForWrite, every read after which more is scripted by
// readyForRead, and feed() announces new bytes. Asked at lending whether it
// is still open while idle, it says no once the script's next item is an
// end or a failure (the peer closed it). Events are delivered on the
// caller's thread (the task only queues them). Install it for the pool with
// ScriptedConnections, which hands out prepared connections in order.
// Header only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/http/tcp_connection.h"
#include "support/tcp/tcp_connection_pool.h"

namespace krv::testing {

class ScriptedTCPConnection final : public support::PooledTCPConnection {
 public:
  ScriptedTCPConnection(std::string host = "host.test", int64_t port = 80)
      : PooledTCPConnection(std::move(host), port) {}

  // --- the script (before or while the task runs) ---
  // Bytes the peer sends, read in pieces of at most the read's size.
  void addBytes(std::string_view bytes) { addBytes(std::vector<uint8_t>(bytes.begin(), bytes.end())); }
  void addBytes(std::vector<uint8_t> bytes) {
    std::lock_guard g(mu_);
    script_.push_back(Item{Item::kBytes, std::move(bytes)});
  }
  // The peer's orderly end.
  void addEnd() {
    std::lock_guard g(mu_);
    script_.push_back(Item{Item::kEnd, {}});
  }
  // A read that fails.
  void addReadFailure() {
    std::lock_guard g(mu_);
    script_.push_back(Item{Item::kFailure, {}});
  }
  // Adds bytes while the task waits, and announces them.
  void feed(std::string_view bytes) {
    addBytes(bytes);
    announce(&support::TCPConnectionDelegate::readyForRead);
  }
  // Ends the stream while the task waits, and announces it.
  void feedEnd() {
    addEnd();
    announce(&support::TCPConnectionDelegate::readyForRead);
  }
  // The most bytes each following write takes (then all).
  void limitWrites(std::vector<int64_t> limits) {
    std::lock_guard g(mu_);
    writeLimits_.assign(limits.begin(), limits.end());
  }
  // The write with this index (0 first) fails (-1).
  void failWrite(size_t index) {
    std::lock_guard g(mu_);
    failingWrite_ = index;
  }
  // open() reports this failure instead of connecting (an empty error: a
  // failure without one).
  void failOpen(std::optional<support::KRVLocalizedNetworkError> error) {
    std::lock_guard g(mu_);
    openFailure_ = error;
    openFails_ = true;
  }

  // open() announces nothing (a peer that has not answered yet); the test
  // then delivers the outcome with announceConnected or announceFailure.
  void holdOpen() {
    std::lock_guard g(mu_);
    openHeld_ = true;
  }
  void announceConnected(const std::optional<std::string>& remoteAddress) {
    if (auto d = delegate()) d->didConnect(*this, remoteAddress);
  }
  void announceFailure(std::optional<support::KRVLocalizedNetworkError> error) {
    if (auto d = delegate()) d->didFailWithError(*this, error);
  }

  // --- what happened ---
  std::string written() const {
    std::lock_guard g(mu_);
    return std::string(written_.begin(), written_.end());
  }
  std::vector<int64_t> writeSizes() const {
    std::lock_guard g(mu_);
    return writeSizes_;
  }
  std::vector<int64_t> readSizes() const {
    std::lock_guard g(mu_);
    return readSizes_;
  }
  int opens() const {
    std::lock_guard g(mu_);
    return opens_;
  }
  bool closed() const {
    std::lock_guard g(mu_);
    return closed_;
  }
  int closeCount() const {
    std::lock_guard g(mu_);
    return closes_;
  }

  // --- TCPConnection ---
  void open() override {
    bool fails;
    std::optional<support::KRVLocalizedNetworkError> failure;
    {
      std::lock_guard g(mu_);
      if (closed_) return;
      ++opens_;
      if (openHeld_) return;
      fails = openFails_;
      failure = openFailure_;
    }
    auto d = delegate();
    if (!d) return;
    if (fails) return d->didFailWithError(*this, failure);
    d->didConnect(*this, host);
    d->readyForWrite(*this);
    d->readyForRead(*this);
  }
  void close() override {
    std::lock_guard g(mu_);
    closed_ = true;
    ++closes_;
  }
  int64_t write(std::span<const uint8_t> data) override {
    int64_t taken;
    {
      std::lock_guard g(mu_);
      if (closed_) return 0;
      const size_t index = writeSizes_.size();
      if (failingWrite_ && *failingWrite_ == index) {
        writeSizes_.push_back(-1);
        return -1;
      }
      taken = static_cast<int64_t>(data.size());
      if (!writeLimits_.empty()) {
        taken = std::min(taken, writeLimits_.front());
        writeLimits_.pop_front();
      }
      written_.insert(written_.end(), data.begin(), data.begin() + taken);
      writeSizes_.push_back(taken);
    }
    announce(&support::TCPConnectionDelegate::readyForWrite);
    return taken;
  }
  std::optional<std::vector<uint8_t>> read(int64_t maxBytes) override {
    std::optional<std::vector<uint8_t>> out;
    bool more;
    {
      std::lock_guard g(mu_);
      readSizes_.push_back(maxBytes);
      if (closed_) return std::nullopt;
      if (atEnd_) return std::vector<uint8_t>();
      if (script_.empty()) return std::vector<uint8_t>();
      Item& front = script_.front();
      if (front.kind == Item::kFailure) {
        script_.pop_front();
        return std::nullopt;
      }
      if (front.kind == Item::kEnd) {
        script_.pop_front();
        atEnd_ = true;
        return std::vector<uint8_t>();
      }
      const size_t n = std::min(front.bytes.size(), static_cast<size_t>(std::max<int64_t>(maxBytes, 0)));
      out.emplace(front.bytes.begin(), front.bytes.begin() + static_cast<ptrdiff_t>(n));
      front.bytes.erase(front.bytes.begin(), front.bytes.begin() + static_cast<ptrdiff_t>(n));
      if (front.bytes.empty()) script_.pop_front();
      more = !script_.empty();
    }
    if (more) announce(&support::TCPConnectionDelegate::readyForRead);
    return out;
  }
  bool atEndOfStream() const override {
    std::lock_guard g(mu_);
    return atEnd_;
  }
  // Bytes still scripted are the answer to a request yet to come; an end
  // or a failure next in the script is a peer that closed the idle
  // connection.
  bool isIdleOpen() override {
    std::lock_guard g(mu_);
    ++idleChecks_;
    return !closed_ && !atEnd_ && (script_.empty() || script_.front().kind == Item::kBytes);
  }
  int idleChecks() const {
    std::lock_guard g(mu_);
    return idleChecks_;
  }

 private:
  struct Item {
    enum Kind { kBytes, kEnd, kFailure } kind;
    std::vector<uint8_t> bytes;
  };
  void announce(void (support::TCPConnectionDelegate::*event)(support::TCPConnection&)) {
    if (auto d = delegate()) ((*d).*event)(*this);
  }

  mutable std::mutex mu_;
  std::deque<Item> script_;
  bool atEnd_ = false;
  std::deque<int64_t> writeLimits_;
  std::optional<size_t> failingWrite_;
  bool openFails_ = false;
  bool openHeld_ = false;
  std::optional<support::KRVLocalizedNetworkError> openFailure_;
  std::vector<uint8_t> written_;
  std::vector<int64_t> writeSizes_;
  std::vector<int64_t> readSizes_;
  int opens_ = 0;
  int closes_ = 0;
  int idleChecks_ = 0;
  bool closed_ = false;
};

// Installs itself as the pool's connection maker for its lifetime: the
// connections queued with next() go out in order, then new scripted ones
// (kept in made()).
class ScriptedConnections {
 public:
  ScriptedConnections() {
    support::TcpConnectionPool::setConnectionMakerForTesting(
        [this](const std::string& host, int64_t port, bool, const support::KRVURLSessionConfiguration&) {
          std::lock_guard g(mu_);
          std::shared_ptr<ScriptedTCPConnection> c;
          if (!queued_.empty()) {
            c = std::move(queued_.front());
            queued_.pop_front();
          } else {
            c = std::make_shared<ScriptedTCPConnection>(host, port);
          }
          made_.push_back(c);
          return std::shared_ptr<support::PooledTCPConnection>(c);
        });
  }
  ~ScriptedConnections() { support::TcpConnectionPool::setConnectionMakerForTesting(nullptr); }
  ScriptedConnections(const ScriptedConnections&) = delete;
  ScriptedConnections& operator=(const ScriptedConnections&) = delete;

  std::shared_ptr<ScriptedTCPConnection> next(std::string host = "host.test", int64_t port = 80) {
    auto c = std::make_shared<ScriptedTCPConnection>(std::move(host), port);
    std::lock_guard g(mu_);
    queued_.push_back(c);
    return c;
  }
  std::vector<std::shared_ptr<ScriptedTCPConnection>> made() const {
    std::lock_guard g(mu_);
    return made_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::shared_ptr<ScriptedTCPConnection>> queued_;
  std::vector<std::shared_ptr<ScriptedTCPConnection>> made_;
};

}  // namespace krv::testing
