// Test doubles of the socket layer's socket interfaces.
//
// FakeDatagramSocket and FakeConnectionSocket record every operation called
// on them (name and arguments, in order) and answer with `result`, so tests
// can check what an entry point or a caller forwarded. Made with a provider,
// a fake behaves towards it like a real socket: it holds a provider
// reference, lists itself in the provider's socket lists and leaves them
// when its last reference goes. protectDescriptor runs a protect function
// with the fake's descriptor, as the provider's protection registrations
// expect. Reference counts are atomic; the call record is for one thread.
// Header-only: test programs link krv_sil_sock themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "sil/sock/provider_impl.h"
#include "sil/sock/sock_stats.h"
#include "sil/sock/socket.h"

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
    calls.push_back({name, std::move(args)});
    return result;
  }

  SILSock::CUnixProvider* provider_;
  int32_t descriptor_;
  SILSock::ProviderSocketLink link_;
};

class FakeDatagramSocket final : public FakeSocketBase<SILSock::CDatagramSocket> {
 public:
  explicit FakeDatagramSocket(SILSock::CUnixProvider* provider = nullptr, int32_t descriptor = -1)
      : FakeSocketBase(provider, descriptor) {}

  Status connect(const SilSockAddress* address, void* reserved, SILSock::CCompletionContext* context) override {
    return record("connect", {addr(address), addr(reserved), addr(context)});
  }
  Status getRemoteAddress(void* buffer, uint32_t length, SILSock::CCompletionContext* context) override {
    return record("getRemoteAddress", {addr(buffer), length, addr(context)});
  }
  Status sendTo(SILSock::CSGBuffer* buffer, void* reserved, const SilSockAddress* address, uint32_t controlLength,
                const void* control, SILSock::CCompletionContext* context) override {
    return record("sendTo", {addr(buffer), addr(reserved), addr(address), controlLength, addr(control), addr(context)});
  }
  Status send(SILSock::CSGBuffer* buffer, void* reserved, SILSock::CCompletionContext* context) override {
    return record("send", {addr(buffer), addr(reserved), addr(context)});
  }
  Status registerEventCallbacks(SILSock::DatagramReceiveCallback callback) override {
    return record("registerEventCallbacks", {addr(reinterpret_cast<const void*>(callback))});
  }
  Status deregisterEventCallback(uint32_t events, SILSock::CCompletionContext* context) override {
    return record("deregisterEventCallback", {events, addr(context)});
  }
  // The address line (the local address when set) and the zero counters.
  void dumpStats(SILSock::LineSink sink, void* sinkContext) override {
    SILSock::silSockDumpAddressPair(sink, sinkContext, &localAddress, nullptr);
    SILSock::silSockDumpCounters(sink, sinkContext, "datagramSocketStats->", stats);
  }

  SilSockAddress localAddress{};
  SILSock::DatagramSocketStats stats;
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

}  // namespace krv::testing
