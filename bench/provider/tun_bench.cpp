// The TUN packet flow against a plain read/write loop on the same device:
// 1400-byte IPv4 datagrams written into the tunnel interface in batches of 10
// (as the provider writes them) and read from it by the flow's epoll reader
// (as the provider reads them). Needs root: the process moves into a network
// namespace of its own, which disappears with it.
//
// The plain loop sends and reads on one thread, so it reads packets still warm
// in its own core's cache; the flow's reader is a thread of its own and, left
// to the scheduler, reads on another core. The reads therefore run twice:
// same_core:0 as the scheduler places the threads, same_core:1 with every
// thread of the process held on one CPU, where the flow's reader too reads on
// the sender's core and the ratio shows the flow's own cost.
// BM_PlainReadOnAnotherCore shows what reading on another core costs alone.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <dirent.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "system_vpn/netlink_settings_applier.h"
#include "system_vpn/tun_packet_flow.h"

namespace {

using namespace krv::netext;

constexpr size_t kPacketSize = 1400;
constexpr int kBatch = 10;
constexpr int kReadBurst = 256;

struct Bed {
  std::unique_ptr<TunPacketFlow> flow;
  std::unique_ptr<NetlinkSettingsApplier> applier;
  int sender = -1;
  bool ok = false;
  std::string problem;
};

Bed& bed() {
  static Bed b = [] {
    Bed b;
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
      b.problem = "needs root and a network namespace of its own";
      return b;
    }
    // Only the benchmark's own datagrams cross the device (no IPv6 solicitations).
    for (const char* path : {"/proc/sys/net/ipv6/conf/all/disable_ipv6", "/proc/sys/net/ipv6/conf/default/disable_ipv6"}) {
      if (FILE* f = std::fopen(path, "w")) {
        std::fputs("1", f);
        std::fclose(f);
      }
    }
    Status s = kStatusFail;
    b.flow = TunPacketFlow::create(&s);
    if (!b.flow) {
      b.problem = "no TUN device";
      return b;
    }
    b.applier = NetlinkSettingsApplier::create(b.flow->interfaceIndex(), "", &s);
    TunnelNetworkSettings settings;
    settings.mtu = 1500;
    settings.ipv4.addresses = {"10.9.0.2"};
    settings.ipv4.subnetMasks = {"255.255.255.255"};
    settings.ipv4.includedRoutes = {{"10.20.0.0", "255.255.0.0", ""}};
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    b.applier->apply(&settings, [&](const OptionalError&) {
      std::lock_guard<std::mutex> g(mu);
      done = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done; });
    b.sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    b.ok = b.sender >= 0;
    return b;
  }();
  return b;
}

// A 1400-byte IPv4 UDP datagram from the tunnel's far side to a closed local port.
std::vector<uint8_t> inboundPacket() {
  std::vector<uint8_t> p(kPacketSize, 0xAB);
  p[0] = 0x45;
  p[2] = kPacketSize >> 8;
  p[3] = kPacketSize & 0xFF;
  p[8] = 64;
  p[9] = IPPROTO_UDP;
  inet_pton(AF_INET, "10.20.0.5", &p[12]);
  inet_pton(AF_INET, "10.9.0.2", &p[16]);
  uint32_t sum = 0;
  p[10] = p[11] = 0;
  for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  p[10] = static_cast<uint8_t>(~sum >> 8);
  p[11] = static_cast<uint8_t>(~sum);
  p[20] = 0x27;
  p[22] = 0x1E;  // ports 9984 -> 7777
  p[23] = 0x61;
  const uint16_t udpLength = kPacketSize - 20;
  p[24] = udpLength >> 8;
  p[25] = udpLength & 0xFF;
  p[26] = p[27] = 0;
  return p;
}

void sendBurst(int count) {
  static const std::vector<uint8_t> payload(kPacketSize - 28, 0xCD);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "10.20.0.5", &to.sin_addr);
  for (int i = 0; i < count; ++i) {
    ::sendto(bed().sender, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
}

void setCounters(benchmark::State& state, int64_t packets) {
  state.SetItemsProcessed(packets);
  state.SetBytesProcessed(packets * static_cast<int64_t>(kPacketSize));
  state.counters["Gbit/s"] = benchmark::Counter(static_cast<double>(packets) * kPacketSize * 8 / 1e9,
                                                benchmark::Counter::kIsRate);
}

// While it lives, holds every thread of the process (the flow's reader among
// them) on one CPU (the one the first pinned run started on); then gives them
// back the CPUs they had.
class SameCore {
 public:
  explicit SameCore(bool on) {
    if (!on || ::sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    static const int cpu = ::sched_getcpu();  // one CPU for every pinned run
    if (cpu < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    active_ = true;
    setAll(one);
  }
  ~SameCore() {
    if (active_) setAll(saved_);
  }
  SameCore(const SameCore&) = delete;
  SameCore& operator=(const SameCore&) = delete;

 private:
  static void setAll(const cpu_set_t& cpus) {
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return;
    while (const dirent* e = ::readdir(tasks)) {
      if (e->d_name[0] != '.') (void)::sched_setaffinity(std::atoi(e->d_name), sizeof cpus, &cpus);
    }
    ::closedir(tasks);
  }
  cpu_set_t saved_{};
  bool active_ = false;
};

void BM_FlowWrite(benchmark::State& state) {
  if (!bed().ok) return state.SkipWithError(bed().problem.c_str());
  const std::vector<NetextPacket> batch(kBatch, NetextPacket{inboundPacket(), kPacketFamilyIpv4, ""});
  int64_t packets = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bed().flow->writePacketObjects(batch));
    packets += kBatch;
  }
  setCounters(state, packets);
}

void BM_PlainWrite(benchmark::State& state) {
  if (!bed().ok) return state.SkipWithError(bed().problem.c_str());
  const std::vector<uint8_t> packet = inboundPacket();
  int64_t packets = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(::write(bed().flow->descriptor(), packet.data(), packet.size()));
    packets += kBatch;
  }
  setCounters(state, packets);
}

void BM_FlowRead(benchmark::State& state) {
  if (!bed().ok) return state.SkipWithError(bed().problem.c_str());
  const SameCore pinned(state.range(0) != 0);
  std::mutex mu;
  std::condition_variable cv;
  int64_t packets = 0;
  for (auto _ : state) {
    sendBurst(kReadBurst);
    int got = 0;
    while (got < kReadBurst) {
      int n = -1;
      bed().flow->readPacketObjects([&](std::vector<NetextPacket>& p) {
        std::lock_guard<std::mutex> g(mu);
        n = static_cast<int>(p.size());
        cv.notify_all();
      });
      std::unique_lock<std::mutex> lock(mu);
      if (!cv.wait_for(lock, std::chrono::seconds(2), [&] { return n >= 0; })) break;  // a datagram lost
      got += n;
    }
    packets += got;
  }
  setCounters(state, packets);
}

void BM_PlainRead(benchmark::State& state) {
  if (!bed().ok) return state.SkipWithError(bed().problem.c_str());
  const SameCore pinned(state.range(0) != 0);
  // The flow's reader only reads while a read is outstanding, so the plain
  // loop has the descriptor to itself.
  std::vector<uint8_t> buffer(65535);
  int64_t packets = 0;
  for (auto _ : state) {
    sendBurst(kReadBurst);
    int got = 0;
    while (got < kReadBurst) {
      const ssize_t n = ::read(bed().flow->descriptor(), buffer.data(), buffer.size());
      if (n > 0) ++got;
      else if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    }
    packets += got;
  }
  setCounters(state, packets);
}

// The plain loop again, on a second thread that polls for each burst: no
// buffers, no sleeping, only the sender's packets read on another core. This is
// what any reader on a thread of its own can reach at best (the flow's reader
// is one); it needs two CPUs, so a run pinned to one skips it.
void BM_PlainReadOnAnotherCore(benchmark::State& state) {
  if (!bed().ok) return state.SkipWithError(bed().problem.c_str());
  cpu_set_t cpus;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) < 2) {
    return state.SkipWithError("needs two CPUs");
  }
  std::atomic<int> burst{0};  // bursts asked for
  std::atomic<int> read{0};   // bursts read
  std::atomic<bool> quit{false};
  std::thread reader([&] {
    std::vector<uint8_t> buffer(65535);
    for (int done = 0; !quit.load(std::memory_order_relaxed);) {
      if (burst.load(std::memory_order_acquire) == done) continue;
      for (int got = 0; got < kReadBurst && !quit.load(std::memory_order_relaxed);) {
        if (::read(bed().flow->descriptor(), buffer.data(), buffer.size()) > 0) ++got;
      }
      read.store(++done, std::memory_order_release);
    }
  });
  int64_t packets = 0;
  for (auto _ : state) {
    sendBurst(kReadBurst);
    const int target = burst.fetch_add(1, std::memory_order_release) + 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (read.load(std::memory_order_acquire) < target && std::chrono::steady_clock::now() < deadline) {
    }
    if (read.load(std::memory_order_acquire) < target) {
      state.SkipWithError("a datagram lost");
      break;
    }
    packets += kReadBurst;
  }
  quit.store(true);
  reader.join();
  setCounters(state, packets);
}

BENCHMARK(BM_FlowWrite)->UseRealTime();
BENCHMARK(BM_PlainWrite)->UseRealTime();
// Each read of the flow next to the plain loop's, so the two of a pair run
// close together in time.
BENCHMARK(BM_FlowRead)->ArgName("same_core")->Arg(0)->UseRealTime();
BENCHMARK(BM_PlainRead)->ArgName("same_core")->Arg(0)->UseRealTime();
BENCHMARK(BM_FlowRead)->ArgName("same_core")->Arg(1)->UseRealTime();
BENCHMARK(BM_PlainRead)->ArgName("same_core")->Arg(1)->UseRealTime();
BENCHMARK(BM_PlainReadOnAnotherCore)->UseRealTime();

}  // namespace
