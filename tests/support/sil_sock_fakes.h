// Test doubles of the socket layer's socket interfaces.
//
// FakeDatagramSocket and FakeConnectionSocket record every operation called
// on them (name and arguments, in order) and answer with `result`, so tests
// can check what an entry point or a caller forwarded. Made with a provider,
// a fake behaves towards it like a real socket: it holds a provider
// reference, lists itself in the provider's socket lists and leaves them
// when its last reference goes. protectDescriptor runs a protect function
// with the fake's descriptor, as the provider's protection registrations
// expect. Reference counts and the call record are thread-safe; tests read
// the record once the threads that call have finished.
//
// A datagram fake with `acting` set also keeps what a socket would, for
// tests of the socket layer's users: the receive callback (deliver() hands
// it datagrams, on the calling thread, until the fake is closed), the sends
// with their bytes, destination and completion context (completed at once,
// or held for completeSend()), the option values set, the close context
// (completeClose(), which waits for deliveries in progress), and it answers
// getLocalAddress with `localAddress`.
//
// FakeSocketProvider stands in for the default provider in those tests: its
// socket() makes acting datagram fakes (and keeps a reference to each, so a
// test can inspect them after their user has let go); completion-context
// factories, scatter/gather buffers and ioctls come from the real provider
// it wraps. Header-only: test programs link krv_sil_sock themselves.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sil/sock/provider_impl.h"
#include "sil/sock/sock_stats.h"
#include "sil/sock/socket.h"
#include "tests/support/bounded_wait.h"

namespace krv::testing {

struct FakeSocketCall {
  std::string name;
  std::vector<uint64_t> args;  // pointers and values, as passed
};

template <class Interface>
class FakeSocketBase : public Interface {
 public:
  explicit FakeSocketBase(SILSock::CUnixProvider* provider, int32_t descriptor)
      : provider_(provider), descriptor_(descriptor) {
    if (provider_ && failed(provider_->addRef())) provider_ = nullptr;
    if (provider_) provider_->addSocket(this, &link_);
  }

  Status addRef() override {
    refs.fetch_add(1);
    return kStatusSuccess;
  }
  void release() override {
    if (refs.fetch_sub(1) == 1) delete this;
  }
  bool belongsToProvider(SILSock::CProvider* provider) override {
    return provider_ != nullptr && provider == provider_;
  }
  Status close(SILSock::CCompletionContext* context) override { return record("close", {addr(context)}); }
  Status getSockOpt(int32_t level, int32_t option, void* value, uint32_t length, uint32_t* returnedLength,
                    SILSock::CCompletionContext* context) override {
    return record("getSockOpt", {u(level), u(option), addr(value), length, addr(returnedLength), addr(context)});
  }
  Status setSockOpt(int32_t level, int32_t option, const void* value, uint32_t length,
                    SILSock::CCompletionContext* context) override {
    return record("setSockOpt", {u(level), u(option), addr(value), length, addr(context)});
  }
  Status socketIoctl(uint32_t code, const void* input, uint32_t inputLength, void* output, uint32_t outputLength,
                     uint32_t* returnedLength, SILSock::CCompletionContext* context) override {
    return record("socketIoctl",
                  {code, addr(input), inputLength, addr(output), outputLength, addr(returnedLength), addr(context)});
  }
  uint64_t getContext() override {
    record("getContext", {});
    return userContext;
  }
  Status setContext(uint64_t value) override { return record("setContext", {value}); }
  Status bind(const SilSockAddress* address, SILSock::CCompletionContext* context) override {
    return record("bind", {addr(address), addr(context)});
  }
  Status getLocalAddress(void* buffer, uint32_t length, SILSock::CCompletionContext* context) override {
    return record("getLocalAddress", {addr(buffer), length, addr(context)});
  }

  // The socket's protection step.
  Status protectDescriptor(SILSock::ProtectFunction function) {
    if (!function) return kStatusInvalidArg;
    protectCalls.fetch_add(1);
    return function(descriptor_);
  }

  int32_t descriptor() const { return descriptor_; }

  std::atomic<int> refs{1};
  std::atomic<int> protectCalls{0};
  std::atomic<bool>* destroyed = nullptr;  // set when the fake is destroyed
  Status result = kStatusSuccess;
  uint64_t userContext = 0;
  std::vector<FakeSocketCall> calls;

 protected:
  ~FakeSocketBase() override {
    if (provider_) {
      provider_->removeSocket(&link_);
      provider_->release();
    }
    if (destroyed) destroyed->store(true);
  }

  static uint64_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }
  static uint64_t u(int32_t v) { return static_cast<uint32_t>(v); }
  Status record(const char* name, std::vector<uint64_t> args) {
    std::lock_guard<std::mutex> lock(recordMutex_);
    calls.push_back({name, std::move(args)});
    return result;
  }

  std::mutex recordMutex_;

  SILSock::CUnixProvider* provider_;
  int32_t descriptor_;
  SILSock::ProviderSocketLink link_;
};

// A datagram as a receive callback is lent it: bytes of its own, belonging
// to no provider.
class FakeSGBuffer final : public SILSock::CSGBuffer {
 public:
  // `receivedNs`: the system's receive time the datagram comes with (0: none).
  explicit FakeSGBuffer(std::vector<uint8_t> bytes, uint64_t receivedNs = 0)
      : bytes_(std::move(bytes)), receivedNs_(receivedNs) {}

  Status add(void*, uint64_t) override { return kStatusSilNotSupported; }
  Status copy(void* destination, uint64_t* length) override {
    if (!length) return kStatusSilInvalidArg;
    const uint64_t n = std::min<uint64_t>(*length, bytes_.size());
    *length = 0;
    if (!destination && n != 0) return kStatusSilInvalidArg;
    if (n != 0) std::memcpy(destination, bytes_.data(), n);
    *length = n;
    return kStatusSuccess;
  }
  Status getLength(uint64_t* out) override {
    if (!out) return kStatusSilInvalidArg;
    *out = bytes_.size();
    return kStatusSuccess;
  }
  bool belongsToProvider(SILSock::CProvider*) override { return false; }
  bool getReceiveTime(uint64_t* monotonicNs) override {
    if (!monotonicNs || receivedNs_ == 0) return false;
    *monotonicNs = receivedNs_;
    return true;
  }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t receivedNs_ = 0;
};

class FakeDatagramSocket final : public FakeSocketBase<SILSock::CDatagramSocket> {
 public:
  explicit FakeDatagramSocket(SILSock::CUnixProvider* provider = nullptr, int32_t descriptor = -1)
      : FakeSocketBase(provider, descriptor) {}

  // One send seen by an acting fake.
  struct Send {
    std::vector<uint8_t> bytes;
    SilSockAddress destination{};
    SILSock::CCompletionContext* context = nullptr;  // null once completed
  };
  // One option value set on an acting fake.
  struct Option {
    int32_t level;
    int32_t option;
    std::vector<uint8_t> value;
  };

  // --- acting as a socket ---
  bool acting = false;
  Status optionResult = kStatusSuccess;  // of every setSockOpt
  Status sendResult = kStatusSuccess;    // of sends completed at once
  bool holdSends = false;                // keep sends for completeSend()
  bool completeCloseAtOnce = false;      // complete the close context inside close()
  int sendsOpenAtClose = -1;             // held sends not yet completed when close was called

  // Hands a datagram to the registered callback on this thread, with the
  // system's receive time given (0: none); false when none is registered or
  // the fake is closed.
  bool deliver(const std::vector<uint8_t>& datagram, const SilSockAddress* source = nullptr,
               uint64_t receivedNs = 0) {
    SILSock::DatagramReceiveCallback callback = nullptr;
    {
      std::lock_guard<std::mutex> lock(actingMutex_);
      if (closed_ || !receiveCallback_) return false;
      callback = receiveCallback_;
      ++deliveries_;
    }
    FakeSGBuffer buffer(datagram, receivedNs);
    SilSockAddress from = source ? *source : SilSockAddress{};
    callback(this, kStatusSuccess, &buffer, 0, &from);
    {
      std::lock_guard<std::mutex> lock(actingMutex_);
      --deliveries_;
    }
    idle_.notify_all();
    return true;
  }

  std::vector<Send> sends() {
    std::lock_guard<std::mutex> lock(actingMutex_);
    return sends_;
  }
  size_t sendCount() {
    std::lock_guard<std::mutex> lock(actingMutex_);
    return sends_.size();
  }
  // Completes a held send; false when it was completed already.
  bool completeSend(size_t index, Status status, uint64_t bytes) {
    SILSock::CCompletionContext* context = nullptr;
    {
      std::lock_guard<std::mutex> lock(actingMutex_);
      if (index >= sends_.size()) return false;
      context = std::exchange(sends_[index].context, nullptr);
    }
    if (!context) return false;
    context->complete(status, bytes);
    return true;
  }
  std::vector<Option> options() {
    std::lock_guard<std::mutex> lock(actingMutex_);
    return options_;
  }
  bool hasReceiveCallback() {
    std::lock_guard<std::mutex> lock(actingMutex_);
    return receiveCallback_ != nullptr;
  }
  bool closeCalled() {
    std::lock_guard<std::mutex> lock(actingMutex_);
    return closed_;
  }
  bool closePending() {
    std::lock_guard<std::mutex> lock(actingMutex_);
    return closeContext_ != nullptr;
  }
  // Completes the close context once no delivery is in progress; false
  // without one.
  bool completeClose(Status status = kStatusSuccess) {
    SILSock::CCompletionContext* context = nullptr;
    {
      std::unique_lock<std::mutex> lock(actingMutex_);
      waitBounded(idle_, lock, [this] { return deliveries_ == 0; }, "the deliveries in progress");
      context = std::exchange(closeContext_, nullptr);
    }
    if (!context) return false;
    context->complete(status, 0);
    return true;
  }

  Status connect(const SilSockAddress* address, void* reserved, SILSock::CCompletionContext* context) override {
    return record("connect", {addr(address), addr(reserved), addr(context)});
  }
  Status getRemoteAddress(void* buffer, uint32_t length, SILSock::CCompletionContext* context) override {
    return record("getRemoteAddress", {addr(buffer), length, addr(context)});
  }
  Status sendTo(SILSock::CSGBuffer* buffer, void* reserved, const SilSockAddress* address, uint32_t controlLength,
                const void* control, SILSock::CCompletionContext* context) override {
    const Status recorded =
        record("sendTo", {addr(buffer), addr(reserved), addr(address), controlLength, addr(control), addr(context)});
    if (!acting) return recorded;
    Send send;
    uint64_t length = 0;
    if (buffer && succeeded(buffer->getLength(&length))) {
      send.bytes.resize(length);
      buffer->copy(send.bytes.data(), &length);
      send.bytes.resize(length);
    }
    if (address) send.destination = *address;
    const uint64_t bytes = send.bytes.size();
    bool hold = false;
    {
      std::lock_guard<std::mutex> lock(actingMutex_);
      hold = holdSends && context != nullptr;
      send.context = hold ? context : nullptr;
      sends_.push_back(std::move(send));
    }
    if (!context) return sendResult;
    if (!hold) context->complete(sendResult, failed(sendResult) ? 0 : bytes);
    return kStatusSilPending;
  }
  Status send(SILSock::CSGBuffer* buffer, void* reserved, SILSock::CCompletionContext* context) override {
    return record("send", {addr(buffer), addr(reserved), addr(context)});
  }
  Status registerEventCallbacks(SILSock::DatagramReceiveCallback callback) override {
    const Status recorded = record("registerEventCallbacks", {addr(reinterpret_cast<const void*>(callback))});
    if (!acting || failed(recorded)) return recorded;
    std::lock_guard<std::mutex> lock(actingMutex_);
    if (receiveCallback_) return kStatusSilAlreadyRegistered;
    receiveCallback_ = callback;
    return kStatusSuccess;
  }
  Status deregisterEventCallback(uint32_t events, SILSock::CCompletionContext* context) override {
    return record("deregisterEventCallback", {events, addr(context)});
  }
  Status close(SILSock::CCompletionContext* context) override {
    const Status recorded = FakeSocketBase::close(context);
    if (!acting) return recorded;
    {
      std::lock_guard<std::mutex> lock(actingMutex_);
      if (closed_) {
        if (context) context->complete(kStatusSuccess, 0);  // a second close changes nothing
        return kStatusSuccess;
      }
      closed_ = true;
      sendsOpenAtClose = static_cast<int>(
          std::count_if(sends_.begin(), sends_.end(), [](const Send& send) { return send.context != nullptr; }));
      if (!context) return recorded;
      closeContext_ = context;
    }
    if (completeCloseAtOnce) completeClose();
    return kStatusSilPending;
  }
  Status setSockOpt(int32_t level, int32_t option, const void* value, uint32_t length,
                    SILSock::CCompletionContext* context) override {
    const Status recorded = FakeSocketBase::setSockOpt(level, option, value, length, context);
    if (!acting) return recorded;
    Option set{level, option, {}};
    if (value) set.value.assign(static_cast<const uint8_t*>(value), static_cast<const uint8_t*>(value) + length);
    {
      std::lock_guard<std::mutex> lock(actingMutex_);
      options_.push_back(std::move(set));
    }
    if (context) context->complete(optionResult, 0);
    return optionResult;
  }
  // An acting fake writes `localAddress` in its portable form.
  Status getLocalAddress(void* buffer, uint32_t length, SILSock::CCompletionContext* context) override {
    const Status recorded = FakeSocketBase::getLocalAddress(buffer, length, context);
    if (!acting || failed(recorded)) return recorded;
    const uint16_t family = silFamily(localAddress);
    const uint32_t needed = family == kSilFamilyIpv6 ? 28 : family == kSilFamilyIpv4 ? 8 : 2;
    Status status = kStatusSuccess;
    if (!buffer || length < needed) {
      status = kStatusSilBufferTooSmall;
    } else {
      std::memset(buffer, 0, length);
      std::memcpy(buffer, &localAddress, needed);
    }
    if (context) context->complete(status, needed);
    return status;
  }
  // The address line (the local address when set) and the zero counters.
  void dumpStats(SILSock::LineSink sink, void* sinkContext) override {
    SILSock::silSockDumpAddressPair(sink, sinkContext, &localAddress, nullptr);
    SILSock::silSockDumpCounters(sink, sinkContext, "datagramSocketStats->", stats);
  }

  SilSockAddress localAddress{};
  SILSock::DatagramSocketStats stats;

 private:
  std::mutex actingMutex_;
  std::condition_variable idle_;
  SILSock::DatagramReceiveCallback receiveCallback_ = nullptr;
  SILSock::CCompletionContext* closeContext_ = nullptr;
  bool closed_ = false;
  int deliveries_ = 0;
  std::vector<Send> sends_;
  std::vector<Option> options_;
};

class FakeConnectionSocket final : public FakeSocketBase<SILSock::CConnectionSocket> {
 public:
  explicit FakeConnectionSocket(SILSock::CUnixProvider* provider = nullptr, int32_t descriptor = -1)
      : FakeSocketBase(provider, descriptor) {}

  Status connect(const SilSockAddress* address, void* reserved, SILSock::CCompletionContext* context) override {
    return record("connect", {addr(address), addr(reserved), addr(context)});
  }
  Status disconnect(void* reserved, uint32_t kind, SILSock::CCompletionContext* context) override {
    return record("disconnect", {addr(reserved), kind, addr(context)});
  }
  Status send(SILSock::CSGBuffer* buffer, void* reserved, SILSock::CCompletionContext* context) override {
    return record("send", {addr(buffer), addr(reserved), addr(context)});
  }
  Status receive(SILSock::CSGBuffer* buffer, void* reserved, SILSock::CCompletionContext* context,
                 uint64_t* bytes) override {
    return record("receive", {addr(buffer), addr(reserved), addr(context), addr(bytes)});
  }
  Status getRemoteAddress(void* buffer, uint32_t length, SILSock::CCompletionContext* context) override {
    return record("getRemoteAddress", {addr(buffer), length, addr(context)});
  }
  Status registerEventCallbacks(SILSock::ConnectionReceiveCallback receive, SILSock::DisconnectCallback disconnect,
                                void* reserved) override {
    return record("registerEventCallbacks", {addr(reinterpret_cast<const void*>(receive)),
                                             addr(reinterpret_cast<const void*>(disconnect)), addr(reserved)});
  }
  Status deregisterEventCallback(uint32_t events, SILSock::CCompletionContext* context) override {
    return record("deregisterEventCallback", {events, addr(context)});
  }
  void dumpStats(SILSock::LineSink sink, void* sinkContext) override {
    SILSock::silSockDumpAddressPair(sink, sinkContext, &localAddress, &remoteAddress);
    SILSock::silSockDumpCounters(sink, sinkContext, "connectionSocketStats->", stats);
  }

  SilSockAddress localAddress{};
  SilSockAddress remoteAddress{};
  SILSock::ConnectionSocketStats stats;
};

// The default provider of tests of the socket layer's users: sockets are
// acting datagram fakes; the rest is the wrapped provider's.
class FakeSocketProvider final : public SILSock::CProvider {
 public:
  struct SocketRequest {
    int32_t family;
    int32_t type;
    int32_t protocol;
    uint64_t callerContext;
  };

  // Takes a reference on `inner`.
  explicit FakeSocketProvider(SILSock::CProvider* inner) : inner_(inner) {
    if (inner_ && failed(inner_->addRef())) inner_ = nullptr;
  }

  Status addRef() override {
    refs_.fetch_add(1);
    return kStatusSuccess;
  }
  void release() override {
    if (refs_.fetch_sub(1) == 1) delete this;
  }
  Status shutdown(SILSock::CCompletionContext* context) override {
    if (context) context->complete(kStatusSuccess, 0);
    return kStatusSuccess;
  }
  Status isShutDown(uint8_t* out) override {
    if (!out) return kStatusSilInvalidArg;
    *out = 0;
    return kStatusSuccess;
  }
  Status getCompletionContextFactory(SILSock::CCompletionContextFactory** out) override {
    return inner_ ? inner_->getCompletionContextFactory(out) : kStatusSilUnusable;
  }
  Status socket(int32_t family, int32_t type, int32_t protocol, uint64_t callerContext, SILSock::CSocket** out,
                uintptr_t) override {
    if (!out) return kStatusSilInvalidArg;
    *out = nullptr;
    std::function<void(FakeDatagramSocket&)> prepare;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back({family, type, protocol, callerContext});
      if (failed(socketResult)) return socketResult;
      prepare = onSocket;
    }
    auto* socket = new FakeDatagramSocket(nullptr, nextDescriptor_.fetch_add(1));
    socket->acting = true;
    socket->userContext = callerContext;
    socket->addRef();  // the provider's own
    if (prepare) prepare(*socket);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sockets_.push_back(socket);
    }
    *out = socket;
    return kStatusSuccess;
  }
  Status createSGBuffer(void* base, uint64_t length, SILSock::CSGBuffer** out) override {
    if (failed(bufferResult)) {
      if (out) *out = nullptr;
      return bufferResult;
    }
    return inner_ ? inner_->createSGBuffer(base, length, out) : kStatusSilUnusable;
  }
  Status ioctl(uint32_t code, const void* input, uint32_t inputLength, void* output, uint32_t outputLength,
               uint32_t* returnedLength) override {
    return inner_ ? inner_->ioctl(code, input, inputLength, output, outputLength, returnedLength)
                  : kStatusSilUnusable;
  }
  void dumpStats(SILSock::LineSink sink, void* sinkContext) override {
    if (inner_) inner_->dumpStats(sink, sinkContext);
  }

  std::vector<SocketRequest> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::vector<FakeDatagramSocket*> sockets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sockets_;
  }
  // The last socket made, or null.
  FakeDatagramSocket* lastSocket() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sockets_.empty() ? nullptr : sockets_.back();
  }

  Status socketResult = kStatusSuccess;  // a failure refuses every socket
  Status bufferResult = kStatusSuccess;  // a failure refuses every buffer
  // Runs on each new socket before it is handed out (preset its answers).
  std::function<void(FakeDatagramSocket&)> onSocket;

 private:
  ~FakeSocketProvider() override {
    for (FakeDatagramSocket* socket : sockets_) socket->release();
    if (inner_) inner_->release();
  }

  SILSock::CProvider* inner_;
  std::atomic<uint32_t> refs_{1};
  std::atomic<int32_t> nextDescriptor_{100};
  std::mutex mutex_;
  std::vector<SocketRequest> requests_;
  std::vector<FakeDatagramSocket*> sockets_;
};

}  // namespace krv::testing
