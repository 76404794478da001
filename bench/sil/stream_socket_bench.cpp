// TCP throughput over loopback through the socket layer's stream socket,
// next to a plain blocking socket loop moving the same bytes to the same
// kind of peer in the same run.
//
//   Send:    the layer keeps up to 8 sends of the chunk size in flight
//            (callback contexts, buffers reused once completed); the peer
//            is a thread draining a plain blocking socket.
//   Receive: a peer thread writes chunks as fast as it can; the layer hands
//            them to a receive callback that takes everything.
// The plain peers are blocking send() and recv() loops of the chunk size.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <semaphore>
#include <thread>
#include <vector>

#include "core/heap.h"
#include "base/ip/sockaddr.h"
#include "sil/service/sil_service.h"
#include "sil/sock/completion_context_impl.h"
#include "sil/sock/socket.h"

namespace {

using namespace SILSock;

// The socket layer, started once for the program.
struct Layer {
  static Layer& get() {
    static Layer layer;
    return layer;
  }
  CProvider* provider = nullptr;
  CCompletionContextFactory* factory = nullptr;

 private:
  Layer() {
    heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast);
    static CTaskOffloadRegistrar<CTOSSTaskOffload> offload;
    silSockStart();
    getDefaultProvider(&provider);
    getDefaultCompletionContextFactory(&factory);
  }
};

// A listening socket on 127.0.0.1 and one accepted connection.
class Loopback {
 public:
  Loopback() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&in), sizeof in);
    ::listen(listener_, 4);
    socklen_t length = sizeof address_;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address_), &length);
  }
  ~Loopback() { ::close(listener_); }
  int accept() { return ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); }
  const sockaddr_in& address() const { return address_; }
  SilSockAddress engineAddress() const {
    SilSockAddress out{};
    sockAddressFromSockaddr(&out, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
    return out;
  }
  int plainClient() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
    return fd;
  }

 private:
  int listener_ = -1;
  sockaddr_in address_{};
};

// A peer thread that reads until the end of the stream.
class Drain {
 public:
  explicit Drain(int fd)
      : thread_([fd] {
          std::vector<uint8_t> chunk(1 << 18);
          while (::recv(fd, chunk.data(), chunk.size(), 0) > 0) {
          }
          ::close(fd);
        }) {}
  ~Drain() { thread_.join(); }

 private:
  std::thread thread_;
};

// A peer thread that writes chunks until the connection goes.
class Source {
 public:
  Source(int fd, size_t size)
      : thread_([fd, size] {
          std::vector<uint8_t> chunk(size, 0x5A);
          while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
          }
          ::close(fd);
        }) {}
  ~Source() { thread_.join(); }

 private:
  std::thread thread_;
};

CConnectionSocket* connectLayerSocket(Loopback& loopback) {
  Layer& layer = Layer::get();
  CSocket* raw = nullptr;
  if (failed(layer.provider->socket(kSilFamilyIpv4, kSocketTypeStream, 0, 0, &raw, 0))) return nullptr;
  const SilSockAddress target = loopback.engineAddress();
  if (failed(SILSock::connect(raw, &target, nullptr, nullptr))) return nullptr;
  return asConnectionSocket(raw);
}

void closeLayerSocket(CConnectionSocket* s) {
  SILSock::close(s, nullptr);
  SILSock::release(s);
}

constexpr size_t kWindow = 8;

void BM_LayerSend(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Layer& layer = Layer::get();
  Loopback loopback;
  CConnectionSocket* s = connectLayerSocket(loopback);
  Drain drain(loopback.accept());
  if (!s) {
    state.SkipWithError("no connection");
    return;
  }
  std::vector<uint8_t> data(size, 0xA5);
  struct Slot {
    std::binary_semaphore free{1};
    CSGBuffer* buffer = nullptr;
    CCompletionContext* context = nullptr;
    Status status = kStatusSuccess;
  };
  std::vector<Slot> slots(kWindow);
  for (Slot& slot : slots) {
    layer.provider->createSGBuffer(data.data(), size, &slot.buffer);
    slot.context = createCallbackContext(
        layer.factory,
        [](CCompletionContext* c, void* user) {
          auto* slot = static_cast<Slot*>(user);
          c->getStatus(&slot->status);
          slot->free.release();
        },
        &slot);
  }
  size_t next = 0;
  for (auto _ : state) {
    Slot& slot = slots[next++ % kWindow];
    slot.free.acquire();
    if (failed(slot.status)) {
      state.SkipWithError("send failed");
      slot.free.release();
      break;
    }
    s->send(slot.buffer, nullptr, slot.context);
  }
  for (Slot& slot : slots) slot.free.acquire();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  closeLayerSocket(s);
  for (Slot& slot : slots) {
    SILSock::release(slot.buffer);
    SILSock::release(slot.context);
  }
}

void BM_PlainBlockingSend(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Loopback loopback;
  const int fd = loopback.plainClient();
  Drain drain(loopback.accept());
  std::vector<uint8_t> data(size, 0xA5);
  for (auto _ : state) {
    size_t sent = 0;
    while (sent < size) {
      const ssize_t r = ::send(fd, data.data() + sent, size - sent, MSG_NOSIGNAL);
      if (r <= 0) break;
      sent += static_cast<size_t>(r);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  ::close(fd);
}

// The receive callback's running total, which the benchmark loop waits on.
std::atomic<uint64_t> g_received{0};

Status takeAll(CConnectionSocket*, int32_t, CSGBuffer* data, uint32_t, uint64_t* consumed) {
  uint64_t n = 0;
  data->getLength(&n);
  *consumed = n;
  g_received.fetch_add(n, std::memory_order_release);
  g_received.notify_one();
  return kStatusSuccess;
}

void BM_LayerReceiveCallback(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Loopback loopback;
  CConnectionSocket* s = connectLayerSocket(loopback);
  Source source(loopback.accept(), size);
  if (!s) {
    state.SkipWithError("no connection");
    return;
  }
  g_received = 0;
  uint64_t target = 0;
  registerConnectionEventCallbacks(s, &takeAll, nullptr, nullptr);
  for (auto _ : state) {
    target += size;
    for (uint64_t seen = g_received.load(std::memory_order_acquire); seen < target;
         seen = g_received.load(std::memory_order_acquire)) {
      g_received.wait(seen, std::memory_order_acquire);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  closeLayerSocket(s);
}

void BM_PlainBlockingReceive(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Loopback loopback;
  const int fd = loopback.plainClient();
  Source source(loopback.accept(), size);
  std::vector<uint8_t> chunk(size);
  for (auto _ : state) {
    size_t got = 0;
    while (got < size) {
      const ssize_t r = ::recv(fd, chunk.data() + got, size - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  ::close(fd);
}

BENCHMARK(BM_LayerSend)->Arg(1460)->Arg(16 << 10)->Arg(64 << 10)->UseRealTime();
BENCHMARK(BM_PlainBlockingSend)->Arg(1460)->Arg(16 << 10)->Arg(64 << 10)->UseRealTime();
BENCHMARK(BM_LayerReceiveCallback)->Arg(16 << 10)->Arg(64 << 10)->UseRealTime();
BENCHMARK(BM_PlainBlockingReceive)->Arg(16 << 10)->Arg(64 << 10)->UseRealTime();

}  // namespace
