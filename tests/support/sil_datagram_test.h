// Helpers for tests of the socket layer's datagram sockets.
//
// - CompletionLog: callback completion contexts that record each completion
//   (status, bytes, order) and let the test wait for them.
// - DatagramInbox: a receive callback that records every datagram (bytes,
//   source, thread, the system's receive time) and can hold the callback at a gate; a socket's user
//   context points at its inbox.
// - ScriptedDatagramSocket: a UDP datagram socket whose descriptor-level
//   send hook can be held at a gate and records the time-to-live or hop
//   limit the descriptor had for each datagram, so a test decides when a
//   send is in flight and sees what went out; its receive hook can take
//   datagrams and drop them, as the ICMP sockets drop malformed ones.
// - ManagerPause: holds the ready-socket manager's thread until released.
// - systemStampsOnArrival(), SystemReceiveStamping: whether the system
//   stamps datagrams as they arrive; the layer's hold on that stamping and a
//   wait until it is on.
// - loopback(): a loopback socket address of a family and port.
//
// Waits have a real-time safety net of a few seconds; they return as soon
// as the awaited event happens. Header-only; the test programs link
// krv_sil_sock.
#pragma once

#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sil/sock/datagram_socket.h"
#include "sil/sock/platform_datagram_sockets.h"
#include "sil/sock/ready_socket_manager.h"
#include "tests/support/bounded_wait.h"

namespace krv::testing {

constexpr auto kDatagramTestWait = krv::testing::kTestWaitBound;

inline SilSockAddress loopback(uint16_t family, uint16_t port = 0) {
  SilSockAddress a{};
  if (family == kSilFamilyIpv4) {
    a.m_address.ipv4.addr_family = kSilFamilyIpv4;
    a.m_address.ipv4.port = htons(port);
    a.m_address.ipv4.addr = htonl(INADDR_LOOPBACK);
  } else {
    a.m_address.ipv6.addr_family = kSilFamilyIpv6;
    a.m_address.ipv6.port = htons(port);
    a.m_address.ipv6.addr[15] = 1;
  }
  return a;
}

// A gate that holds threads until opened (once).
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until opened; counts the waiters.
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait_for(lock, kDatagramTestWait, [this] { return open_; });
  }
  bool waitArrived(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kDatagramTestWait, [&] { return arrived_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int arrived_ = 0;
};

class CompletionLog {
 public:
  struct Entry {
    int id;
    Status status;
    uint64_t bytes;
  };

  explicit CompletionLog(SILSock::CCompletionContextFactory* factory) : factory_(factory) {}
  ~CompletionLog() {
    for (auto& slot : slots_) SILSock::release(slot.context);
  }
  CompletionLog(const CompletionLog&) = delete;
  CompletionLog& operator=(const CompletionLog&) = delete;

  // A callback context that records its completions under `id`.
  SILSock::CCompletionContext* context(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    slots_.push_back({this, id, nullptr});
    Slot& slot = slots_.back();
    slot.context = factory_->createCallbackContext(&CompletionLog::callback, &slot);
    return slot.context;
  }

  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kDatagramTestWait, [&] { return entries_.size() >= count; });
  }
  std::vector<Entry> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  // How often the context of `id` completed.
  int timesCompleted(int id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const Entry& e : entries_) n += e.id == id ? 1 : 0;
    return n;
  }
  // The last completion of `id` (status kStatusFail when none).
  Entry of(int id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry found{id, kStatusFail, 0};
    for (const Entry& e : entries_) {
      if (e.id == id) found = e;
    }
    return found;
  }
 private:
  struct Slot {
    CompletionLog* log;
    int id;
    SILSock::CCompletionContext* context;
  };
  static void callback(SILSock::CCompletionContext* context, void* user) {
    auto* slot = static_cast<Slot*>(user);
    Entry e{slot->id, kStatusSuccess, 0};
    context->getStatus(&e.status);
    context->getBytes(&e.bytes);
    // Recording is the last thing done: a waiter may end the log's life
    // as soon as it sees the entry.
    CompletionLog* log = slot->log;
    std::lock_guard<std::mutex> lock(log->mutex_);
    log->entries_.push_back(e);
    log->changed_.notify_all();
  }

  SILSock::CCompletionContextFactory* factory_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Slot> slots_;  // stable addresses
  std::vector<Entry> entries_;
};

class DatagramInbox {
 public:
  struct Datagram {
    std::vector<uint8_t> bytes;
    SilSockAddress source;
    std::thread::id thread;
    uint64_t receivedNs = 0;  // the buffer's receive time, 0 for none
  };

  // The receive callback; the socket's user context is the inbox.
  static void callback(SILSock::CDatagramSocket* socket, int32_t status, SILSock::CSGBuffer* datagram, uint32_t flags,
                       const SilSockAddress* source) {
    auto* self = reinterpret_cast<DatagramInbox*>(socket->getContext());
    Datagram d;
    uint64_t length = 0;
    datagram->getLength(&length);
    d.bytes.resize(length);
    uint64_t copied = length;
    datagram->copy(d.bytes.data(), &copied);
    d.bytes.resize(copied);
    d.source = *source;
    d.thread = std::this_thread::get_id();
    if (!datagram->getReceiveTime(&d.receivedNs)) d.receivedNs = 0;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->statuses_.push_back(status | static_cast<int32_t>(flags));
      self->inside_ += 1;
    }
    if (self->gate_) self->gate_->pass();
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->inside_ -= 1;
    self->datagrams_.push_back(std::move(d));
    self->changed_.notify_all();
  }

  uint64_t context() { return reinterpret_cast<uintptr_t>(this); }
  // Callbacks wait at the gate until it opens (null: they do not wait).
  void holdAt(Gate* gate) { gate_ = gate; }

  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kDatagramTestWait, [&] { return datagrams_.size() >= count; });
  }
  std::vector<Datagram> datagrams() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return datagrams_;
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return datagrams_.size();
  }
  // Every callback got status 0 and flags 0.
  bool allPlain() const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int32_t s : statuses_) {
      if (s != 0) return false;
    }
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Datagram> datagrams_;
  std::vector<int32_t> statuses_;
  int inside_ = 0;
  Gate* gate_ = nullptr;
};

// A UDP socket whose send hook can be held and reports what went out.
class ScriptedDatagramSocket final : public SILSock::COsxDatagramSocket {
 public:
  // Made like the provider makes its sockets; null (with *status) on failure.
  static ScriptedDatagramSocket* create(SILSock::CUnixProvider* provider, uint16_t family, uint64_t userContext,
                                        Status* status) {
    auto* socket = new ScriptedDatagramSocket(family);
    *status = socket->initialize(provider, 0, userContext, 0);
    if (failed(*status)) {
      socket->release();
      return nullptr;
    }
    return socket;
  }

  // The next `count` sends wait at the gate (inside the send hook).
  void holdSends(Gate* gate, int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_ = gate;
    held_ = count;
  }
  // Runs inside the send hook before the datagram leaves.
  std::function<void(int32_t descriptor)> beforeSend;
  // Answers the next `count` sends with -1 and this error instead of sending.
  void failSends(int error, int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    failError_ = error;
    failCount_ = count;
  }
  // The next `count` datagrams received are taken from the descriptor and
  // dropped (-1 with EBADMSG).
  void dropReceives(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    dropCount_ = count;
  }
  // The descriptor's time-to-live (IPv4) or hop limit (IPv6) at each send.
  std::vector<int> hopLimits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hopLimits_;
  }
  std::vector<std::thread::id> sendThreads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

  ssize_t sendMessage(int32_t descriptor, const msghdr* message, int flags) override {
    Gate* gate = nullptr;
    int error = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (held_ > 0) {
        --held_;
        gate = gate_;
      }
      if (failCount_ > 0) {
        --failCount_;
        error = failError_;
      }
    }
    if (gate) gate->pass();
    if (beforeSend) beforeSend(descriptor);
    int hops = 0;
    socklen_t length = sizeof hops;
    if (family() == kSilFamilyIpv4) {
      ::getsockopt(descriptor, IPPROTO_IP, IP_TTL, &hops, &length);
    } else {
      ::getsockopt(descriptor, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, &length);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hopLimits_.push_back(hops);
      threads_.push_back(std::this_thread::get_id());
    }
    if (error != 0) {
      errno = error;
      return -1;
    }
    return COsxDatagramSocket::sendMessage(descriptor, message, flags);
  }

  // One datagram per call, through the receive hook below.
  int receiveMessages(int32_t descriptor, mmsghdr* messages, uint32_t count, int flags) override {
    return CUnixDatagramSocket::receiveMessages(descriptor, messages, count, flags);
  }
  ssize_t receiveMessage(int32_t descriptor, msghdr* message, int flags) override {
    const ssize_t received = COsxDatagramSocket::receiveMessage(descriptor, message, flags);
    if (received < 0) return received;
    std::lock_guard<std::mutex> lock(mutex_);
    if (dropCount_ == 0) return received;
    --dropCount_;
    errno = EBADMSG;
    return -1;
  }

 private:
  explicit ScriptedDatagramSocket(uint16_t family) : COsxDatagramSocket(family) {}

  mutable std::mutex mutex_;
  Gate* gate_ = nullptr;
  int held_ = 0;
  int failError_ = 0;
  int failCount_ = 0;
  int dropCount_ = 0;
  std::vector<int> hopLimits_;
  std::vector<std::thread::id> threads_;
};

// Holds the manager thread inside a function run on it until release() or
// the end of the scope.
class ManagerPause {
 public:
  explicit ManagerPause(SILSock::ReadySocketManager* manager) {
    left_ = leftPromise_.get_future();
    SILSock::silReadyManagerRunOnThread(manager, reinterpret_cast<SILSock::MonitorEntry*>(this), &ManagerPause::run,
                                        this, &request_);
    gate_.waitArrived(1);
  }
  ~ManagerPause() { release(); }
  void release() {
    if (released_) return;
    released_ = true;
    gate_.open();
    if (left_.wait_for(kDatagramTestWait) != std::future_status::ready) {
      failStuckWait("the manager thread leaving its pause");
    }
  }

 private:
  static void run(SILSock::ReadyRequest*, void* context) {
    auto* self = static_cast<ManagerPause*>(context);
    self->gate_.pass();
    self->leftPromise_.set_value();
  }

  Gate gate_;
  std::promise<void> leftPromise_;
  std::future<void> left_;
  bool released_ = false;
  SILSock::ReadyRequest request_;
};

// Whether the system stamps datagrams as they arrive, asked without asking
// it to: a datagram to itself through a socket (on the loopback of the
// calling thread's namespace) that only reports the stamps the system makes
// for the sockets that asked (SOF_TIMESTAMPING_SOFTWARE alone).
inline bool systemStampsOnArrival() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof self;
  const int reportOnly = SOF_TIMESTAMPING_SOFTWARE;
  const uint8_t byte = 1;
  bool stamped = false;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length) == 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &reportOnly, sizeof reportOnly) == 0 &&
      ::sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&self), sizeof self) == 1) {
    uint8_t in = 0;
    iovec segment{&in, 1};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(3 * sizeof(timespec))];
    msghdr message{};
    message.msg_iov = &segment;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(fd, &message, 0) == 1) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPING) continue;
        timespec software{};
        std::memcpy(&software, CMSG_DATA(c), sizeof software);
        stamped = software.tv_sec != 0 || software.tv_nsec != 0;
      }
    }
  }
  ::close(fd);
  return stamped;
}

// The socket layer's hold on the system's receive stamping, taken for a
// test's lifetime, and a wait until the system stamps: it turns its
// stamping on only a moment after it is asked. For tests of receive times
// that run the layer's parts without its start (which holds it); make it in
// a namespace whose loopback is up.
class SystemReceiveStamping {
 public:
  SystemReceiveStamping() : hold_(SILSock::holdReceiveStamping()) {
    live_ = hold_ >= 0 && pollUntil(systemStampsOnArrival);
  }
  ~SystemReceiveStamping() { SILSock::releaseReceiveStamping(hold_); }
  SystemReceiveStamping(const SystemReceiveStamping&) = delete;
  SystemReceiveStamping& operator=(const SystemReceiveStamping&) = delete;

  // The system stamps datagrams as they arrive.
  bool live() const { return live_; }

 private:
  const int32_t hold_;
  bool live_ = false;
};

}  // namespace krv::testing
