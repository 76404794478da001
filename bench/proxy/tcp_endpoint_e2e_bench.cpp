// End-to-end throughput and latency of kernel TCP through the user-space TCP
// endpoint, next to the same kernel TCP over a veth pair (the ceiling) and
// through a raw TUN forwarder (two TUN devices joined by a user-space copy
// loop: the cost of the TUN itself), and through the local proxy (the
// endpoint ends the connection and the proxy re-originates it from an "out"
// namespace through the socket layer, as a pass-through flow), and, where
// the benchmark is built with Debian's lwIP, lwIP ending the same
// connections behind a TUN with the same three services (the peer the
// endpoint and the local proxy are held against). All on this machine, in
// namespaces of its own, MTU 1500. Per setup: single-flow throughput each
// way, the 8-flow aggregate, CPU seconds per GB moved, a 1-byte ping-pong
// (p50, p99) and connections per second; for the engine endpoint and lwIP
// also the memory of 1,000 idle connections (C library heap bytes and RSS
// per connection); then the ratios.
//
// Needs root (namespaces, TUN); prints why and exits 0 otherwise. Options:
// --seconds=N per measurement (default 3), --smoke (short, loose bounds
// checked: the privileged tests run it). Google Benchmark flags are ignored.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxy/bridge/proxy_bridge.h"
#include "proxy/local/local_proxy.h"
#include "proxy/tcp/tcp_flow.h"
#include "core/heap.h"
#include "sil/service/sil_service.h"
#include "sil/sock/completion_context_impl.h"
#include "tests/fixtures/netns.h"
#include "tests/fixtures/tun_endpoint_harness.h"

#ifdef KRV_BENCH_LWIP
#include "bench/proxy/lwip_tun_endpoint.h"
#endif

namespace {

using namespace krv::testing;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kSink = 5201, kSource = 5202, kEcho = 5203;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// How one measurement is bounded. The full run measures for a time; the
// smoke run (the privileged tests) also caps the bytes each flow writes and
// the ping-pong rounds, so that the data left in the socket buffers, which
// every upload waits to be drained, stays small on a loaded machine, and
// gives every blocking read and write a watchdog: a flow that stalls ends
// its measurement with what it moved (a stalled setup moves almost nothing,
// which the smoke run reports) instead of holding the run.
struct Bounds {
  uint64_t bytesPerFlow = 0;  // 0: no cap
  int pingPongRounds = 2000;
  int watchdogSeconds = 0;    // 0: none
};
Bounds g_bounds;

void setWatchdog(int fd) {
  if (fd < 0 || g_bounds.watchdogSeconds <= 0) return;
  const timeval bound{g_bounds.watchdogSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
}

// A client connection from inside the namespace, with the watchdog set.
int clientConnect(const std::string& remote, uint16_t port, int timeoutMs = kTestWaitBoundMs) {
  const int fd = deviceConnect(remote, port, timeoutMs);
  setWatchdog(fd);
  return fd;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Figures {
  std::string name;
  double upGbps = 0, downGbps = 0, aggregateGbps = 0, cpuPerGB = 0, p50us = 0, p99us = 0, connectionsPerSecond = 0;
};

// --- kernel servers (veth and raw TUN setups) -------------------------------------------------------

class KernelServers {
 public:
  // Listens on address:5201-5203 inside `ns`.
  KernelServers(const NetNamespace& ns, const std::string& address) {
    ns.runInside([&] {
      for (uint16_t port : {kSink, kSource, kEcho}) listeners_.push_back(listenOn(address, port));
    });
    for (size_t i = 0; i < listeners_.size(); ++i) {
      threads_.emplace_back([this, i] { acceptLoop(listeners_[i], static_cast<int>(i)); });
    }
  }
  ~KernelServers() {
    stop_ = true;
    for (int fd : listeners_) shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int fd : listeners_) close(fd);
  }

 private:
  static int listenOn(const std::string& address, uint16_t port) {
    const bool v6 = address.find(':') != std::string::npos;
    const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 1024);
    return fd;
  }
  void acceptLoop(int listener, int role) {
    while (!stop_) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stop_) return;
        continue;
      }
      std::thread([fd, role] {
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setWatchdog(fd);  // a stalled peer ends this thread too
        std::vector<uint8_t> buffer(256 * 1024, 0x5A);
        if (role == 0) {
          while (read(fd, buffer.data(), buffer.size()) > 0) {
          }
        } else if (role == 1) {
          while (write(fd, buffer.data(), buffer.size()) > 0) {
          }
        } else {
          ssize_t n;
          while ((n = read(fd, buffer.data(), buffer.size())) > 0) {
            if (!deviceWriteAll(fd, buffer.data(), static_cast<size_t>(n))) break;
          }
        }
        close(fd);
      }).detach();
    }
  }

  std::atomic<bool> stop_{false};
  std::vector<int> listeners_;
  std::vector<std::thread> threads_;
};

// --- the raw TUN forwarder ---------------------------------------------------------------------------

int openTun(std::string* name) {
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  static int counter = 0;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "kb%d_%d", static_cast<int>(getpid() % 100000), counter++);
  if (fd < 0 || ioctl(fd, TUNSETIFF, &ifr) != 0) return -1;
  *name = ifr.ifr_name;
  return fd;
}

class TunForwarder {
 public:
  TunForwarder() : client_("fwc"), server_("fws") {
    std::string a, b;
    fdA_ = openTun(&a);
    fdB_ = openTun(&b);
    ok_ = fdA_ >= 0 && fdB_ >= 0 && runCommand("ip link set " + a + " netns " + client_.name()) == 0 &&
          runCommand("ip link set " + b + " netns " + server_.name()) == 0 &&
          client_.exec("ip link set " + a + " mtu 1500 up") == 0 &&
          client_.exec("ip addr add 100.64.0.2/24 dev " + a) == 0 &&
          client_.exec("ip route add default dev " + a) == 0 &&
          server_.exec("ip link set " + b + " mtu 1500 up") == 0 &&
          server_.exec("ip addr add 198.18.0.1/32 dev " + b) == 0 &&
          server_.exec("ip route add 100.64.0.0/24 dev " + b) == 0;
    if (!ok_) return;
    servers_ = std::make_unique<KernelServers>(server_, "198.18.0.1");
    threads_.emplace_back([this] { copy(fdA_, fdB_); });
    threads_.emplace_back([this] { copy(fdB_, fdA_); });
  }
  ~TunForwarder() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    servers_.reset();
    if (fdA_ >= 0) close(fdA_);
    if (fdB_ >= 0) close(fdB_);
  }
  bool ok() const { return ok_; }
  const NetNamespace& client() const { return client_; }

 private:
  void copy(int from, int to) {
    std::vector<uint8_t> packet(65536);
    while (!stop_) {
      pollfd p{from, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      const ssize_t n = read(from, packet.data(), packet.size());
      if (n > 0) {
        const ssize_t w = write(to, packet.data(), static_cast<size_t>(n));
        (void)w;
      }
    }
  }

  NetNamespace client_;
  NetNamespace server_;
  int fdA_ = -1, fdB_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::unique_ptr<KernelServers> servers_;
  std::vector<std::thread> threads_;
};

// --- measurements from the client namespace ------------------------------------------------------------

double uploadGbps(const NetNamespace& ns, const std::string& remote, double seconds, int flows, double* cpuPerGB) {
  std::atomic<uint64_t> bytes{0};
  std::vector<int> fds(static_cast<size_t>(flows), -1);
  ns.runInside([&] {
    for (int& fd : fds) fd = clientConnect(remote, kSink);
  });
  const double cpu0 = cpuSeconds();
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int fd : fds) {
    threads.emplace_back([&, fd] {
      if (fd < 0) return;
      std::vector<uint8_t> chunk(128 * 1024, 0xA5);
      uint64_t written = 0;
      while (secondsSince(start) < seconds && (!g_bounds.bytesPerFlow || written < g_bounds.bytesPerFlow)) {
        const ssize_t n = write(fd, chunk.data(), chunk.size());
        if (n <= 0) break;
        written += static_cast<uint64_t>(n);
        bytes += static_cast<uint64_t>(n);
      }
      shutdown(fd, SHUT_WR);
      uint8_t b;
      while (read(fd, &b, 1) > 0) {
      }
    });
  }
  for (auto& t : threads) t.join();
  const double took = secondsSince(start);
  const double cpu = cpuSeconds() - cpu0;
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  if (cpuPerGB) *cpuPerGB = bytes > 0 ? cpu / (static_cast<double>(bytes) / 1e9) : 0;
  return static_cast<double>(bytes) * 8 / took / 1e9;
}

double downloadGbps(const NetNamespace& ns, const std::string& remote, double seconds) {
  int fd = -1;
  ns.runInside([&] { fd = clientConnect(remote, kSource); });
  if (fd < 0) return 0;
  uint64_t bytes = 0;
  std::vector<uint8_t> buffer(256 * 1024);
  const auto start = Clock::now();
  while (secondsSince(start) < seconds && (!g_bounds.bytesPerFlow || bytes < g_bounds.bytesPerFlow)) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    bytes += static_cast<uint64_t>(n);
  }
  const double took = secondsSince(start);
  const linger abortive{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  close(fd);
  return static_cast<double>(bytes) * 8 / took / 1e9;
}

void pingPong(const NetNamespace& ns, const std::string& remote, int rounds, double* p50, double* p99) {
  int fd = -1;
  ns.runInside([&] { fd = clientConnect(remote, kEcho); });
  if (fd < 0) return;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<double> us;
  for (int i = 0; i < rounds; ++i) {
    uint8_t b = static_cast<uint8_t>(i);
    const auto t0 = Clock::now();
    if (!deviceWriteAll(fd, &b, 1) || read(fd, &b, 1) != 1) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  close(fd);
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  *p50 = us[us.size() / 2];
  *p99 = us[us.size() * 99 / 100];
}

double connectionsPerSecond(const NetNamespace& ns, const std::string& remote, double seconds) {
  uint64_t made = 0;
  const auto start = Clock::now();
  ns.runInside([&] {
    while (secondsSince(start) < seconds) {
      const int fd = clientConnect(remote, kSink, 2000);
      if (fd < 0) break;
      ++made;
      close(fd);
    }
  });
  return static_cast<double>(made) / secondsSince(start);
}

Figures measure(const std::string& name, const NetNamespace& ns, const std::string& remote, double seconds) {
  Figures f;
  f.name = name;
  f.upGbps = uploadGbps(ns, remote, seconds, 1, &f.cpuPerGB);
  f.downGbps = downloadGbps(ns, remote, seconds);
  f.aggregateGbps = uploadGbps(ns, remote, seconds, 8, nullptr);
  pingPong(ns, remote, g_bounds.pingPongRounds, &f.p50us, &f.p99us);
  f.connectionsPerSecond = connectionsPerSecond(ns, remote, seconds / 2);
  return f;
}

void print(const Figures& f) {
  std::printf("%-22s up %6.2f Gbit/s  down %6.2f Gbit/s  8 flows %6.2f Gbit/s  %6.2f CPU s/GB  "
              "ping-pong p50 %6.0f us p99 %6.0f us  %7.0f conn/s\n",
              f.name.c_str(), f.upGbps, f.downGbps, f.aggregateGbps, f.cpuPerGB, f.p50us, f.p99us,
              f.connectionsPerSecond);
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

// --- memory of idle connections ------------------------------------------------------------------------

int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<int64_t>(sysconf(_SC_PAGESIZE));
}

int64_t mallocBytes() { return static_cast<int64_t>(mallinfo2().uordblks); }

struct Memory {
  int connections = 0;
  double heapPerConnection = 0;    // C library heap (the named heaps draw from it too)
  double namedPerConnection = -1;  // the engine's named heaps, where there are any
  double rssPerConnection = 0;
};

// Opens `count` connections to `port` that stay idle, waits until the
// setup holds them all (`open`), and takes what the heap and RSS grew by.
Memory idleConnections(const NetNamespace& ns, const std::string& remote, uint16_t port, int count,
                       const std::function<uint32_t()>& open, const std::function<int64_t()>& named = nullptr) {
  Memory m;
  const uint32_t open0 = open();
  const int64_t heap0 = mallocBytes(), rss0 = residentBytes(), named0 = named ? named() : 0;
  std::vector<int> fds;
  ns.runInside([&] {
    for (int i = 0; i < count; ++i) {
      const int fd = deviceConnect(remote, port, 2000);
      if (fd < 0) break;
      fds.push_back(fd);
    }
  });
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (open() - open0 < fds.size() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  m.connections = static_cast<int>(std::min<size_t>(fds.size(), open() - open0));
  if (m.connections > 0) {
    m.heapPerConnection = static_cast<double>(mallocBytes() - heap0) / m.connections;
    m.rssPerConnection = static_cast<double>(residentBytes() - rss0) / m.connections;
    if (named) m.namedPerConnection = static_cast<double>(named() - named0) / m.connections;
  }
  for (int fd : fds) close(fd);
  const auto closing = Clock::now() + std::chrono::seconds(20);
  while (open() > open0 && Clock::now() < closing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return m;
}

void print(const char* name, const Memory& m) {
  std::printf("%-22s %d idle connections: %7.0f heap bytes", name, m.connections, m.heapPerConnection);
  if (m.namedPerConnection >= 0) std::printf(" (named heaps %.0f)", m.namedPerConnection);
  std::printf(", %7.0f RSS bytes per connection\n", m.rssPerConnection);
}

}  // namespace

// The whole run; 0 unless the smoke run's bounds failed.
int runTcpEndpointE2e(int argc, char** argv) {
  double seconds = 3;
  bool smoke = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--seconds=", 0) == 0) seconds = std::stod(arg.substr(10));
    if (arg == "--smoke") smoke = true;
  }
  g_bounds = Bounds{};
  if (smoke) {
    seconds = 0.5;
    g_bounds = Bounds{4u << 20, 200, 30};
  }
  const std::string problem = privilegeProblem();
  if (!problem.empty()) {
    std::printf("tcp_endpoint_e2e: skipped: %s\n", problem.c_str());
    return 0;
  }
  heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast);
  std::vector<Figures> all;
  {
    NetNamespace client("vcl"), server("vsv");
    if (client.linkTo(server, "vc0", "198.19.1.1/24", "vs0", "198.19.1.2/24")) {
      KernelServers servers(server, "198.19.1.2");
      all.push_back(measure("kernel TCP over veth", client, "198.19.1.2", seconds));
      print(all.back());
    }
  }
  {
    TunForwarder forwarder;
    if (forwarder.ok()) {
      all.push_back(measure("raw TUN forwarder", forwarder.client(), "198.18.0.1", seconds));
      print(all.back());
    }
  }
  Memory engineMemory, lwipMemory;
  Figures lwipRelay;
  {
    TunHarnessOptions options;
    options.direct = true;  // the bridge and what it drives, not the test bed's copies
    TunEndpointHarness harness(options);
    if (harness.problem().empty()) {
      TunEndpointHarness::Service sink, source, echo;
      sink.role = TcpTestOwner::Role::Sink;
      source.role = TcpTestOwner::Role::Source;
      source.sourceBytes = 1ull << 40;  // the client reads for the measured time, then resets
      source.sourceSeed = 1;
      echo.role = TcpTestOwner::Role::Echo;
      sink.plain = source.plain = echo.plain = true;  // what the kernel servers and lwIP's services do
      harness.serve(kSink, sink);
      harness.serve(kSource, source);
      harness.serve(kEcho, echo);
      std::printf("engine endpoint: window %u, MSS announced %u (the owner's), one buffer per segment\n",
                  vpn::proxy::TcpEndpointLimits::kMaxReceiveWindow, vpn::proxy::TcpEndpointLimits::kDefaultAnnouncedMss);
      all.push_back(measure("engine endpoint", harness.device(), "198.18.0.1", seconds));
      print(all.back());
      harness.waitClosed(0, std::chrono::seconds(5));
      if (!smoke) {
        engineMemory = idleConnections(
            harness.device(), "198.18.0.1", kEcho, 1000, [&] { return harness.flowCount(); },
            [] { return static_cast<int64_t>(heapBytesInUse(utilityHeap())) + heapBytesInUse(fastHeap()); });
        print("engine endpoint", engineMemory);
      }
    } else {
      std::printf("engine endpoint: %s\n", harness.problem().c_str());
    }
  }
  {
    // The servers sit on the loopback of "out", where the proxy's sockets live.
    NetNamespace out("lpo");
    if (out.ok() && out.exec("ip addr add 198.18.0.1/32 dev lo") == 0) {
      KernelServers servers(out, "198.18.0.1");
      out.runInside([&] {
        namespace local = vpn::proxy::local;
        TunHarnessOptions options;
        options.passThrough = true;
        TunEndpointHarness harness(options);
        SILSock::CTaskOffloadRegistrar<SILSock::CTOSSTaskOffload> offload;
        bool up = harness.problem().empty() && succeeded(silSockStart()) &&
                        succeeded(local::localProxyCreateWith(harness.bridge(), &local::createLocalTcpSocket));
        // The adapter table is not up without the SIL service: no egress look-up.
        if (up) std::static_pointer_cast<local::LocalProxyImpl>(local::localProxyInstance())->setInterfaceLookup(nullptr);
        if (up && failed(local::localProxyStart())) up = false;
        if (up) {
          all.push_back(measure("engine local proxy", harness.device(), "198.18.0.1", seconds));
          print(all.back());
          local::localProxyStop();
          local::localProxyWaitStopped();
#ifdef KRV_BENCH_LWIP
          if (!smoke) {
            krv::bench::LwipTunEndpoint relay(kSink, kSource, kEcho, &out);
            if (relay.problem().empty()) {
              lwipRelay = measure("lwIP relay", relay.device(), "198.18.0.1", seconds);
              print(lwipRelay);
            } else {
              std::printf("lwIP relay: %s\n", relay.problem().c_str());
            }
          }
#endif
        } else {
          std::printf("engine local proxy: %s\n", harness.problem().empty() ? "did not start" : harness.problem().c_str());
        }
        local::localProxyDestroy();
        silSockStop();
      });
    }
  }
  Figures lwip;
#ifdef KRV_BENCH_LWIP
  if (!smoke) {
    krv::bench::LwipTunEndpoint peer(kSink, kSource, kEcho);
    if (peer.problem().empty()) {
      std::printf("%s\n", krv::bench::LwipTunEndpoint::settings().c_str());
      lwip = measure("lwIP endpoint", peer.device(), "198.18.0.1", seconds);
      print(lwip);
      lwipMemory = idleConnections(peer.device(), "198.18.0.1", kEcho, 1000, [&] { return peer.connectionCount(); });
      print("lwIP endpoint", lwipMemory);
    } else {
      std::printf("lwIP endpoint: %s\n", peer.problem().c_str());
    }
  }
#else
  std::printf("lwIP endpoint: not built (liblwip-dev is installed by scripts/bench)\n");
#endif
  if (lwip.upGbps > 0 && all.size() >= 3) {
    const Figures& engine = all[2];
    const double up = ratio(engine.upGbps, lwip.upGbps), down = ratio(engine.downGbps, lwip.downGbps);
    std::printf("ratios: engine endpoint/lwIP up %.2f down %.2f 8-flow %.2f; target >= 1.0 single flow: %s\n", up,
                down, ratio(engine.aggregateGbps, lwip.aggregateGbps), up >= 1.0 && down >= 1.0 ? "met" : "not met");
    if (all.size() == 4 && lwipRelay.upGbps > 0) {
      const Figures& proxy = all[3];
      const double pu = ratio(proxy.upGbps, lwipRelay.upGbps), pd = ratio(proxy.downGbps, lwipRelay.downGbps);
      std::printf("ratios: local proxy/lwIP relay up %.2f down %.2f 8-flow %.2f; target >= 1.0 single flow: %s\n",
                  pu, pd, ratio(proxy.aggregateGbps, lwipRelay.aggregateGbps),
                  pu >= 1.0 && pd >= 1.0 ? "met" : "not met");
    }
    if (engineMemory.connections > 0 && lwipMemory.connections > 0) {
      std::printf("memory per idle connection, engine endpoint/lwIP: heap %.2f, RSS %.2f\n",
                  ratio(engineMemory.heapPerConnection, lwipMemory.heapPerConnection),
                  ratio(engineMemory.rssPerConnection, lwipMemory.rssPerConnection));
    }
  }
  if (all.size() == 4) {
    const Figures& proxy = all[3];
    std::printf("ratios: local proxy/endpoint up %.2f down %.2f 8-flow %.2f; local proxy/veth up %.2f down %.2f; "
                "local proxy added ping-pong p50 %.0f us over veth\n",
                ratio(proxy.upGbps, all[2].upGbps), ratio(proxy.downGbps, all[2].downGbps),
                ratio(proxy.aggregateGbps, all[2].aggregateGbps), ratio(proxy.upGbps, all[0].upGbps),
                ratio(proxy.downGbps, all[0].downGbps), proxy.p50us - all[0].p50us);
    if (smoke && (proxy.upGbps <= 0.001 || proxy.downGbps <= 0.001)) {
      std::printf("smoke: the local proxy moved (almost) nothing\n");
      heapsDestroy();
      return 1;
    }
  }
  if (all.size() >= 3) {
    const Figures& veth = all[0];
    const Figures& tun = all[1];
    const Figures& engine = all[2];
    std::printf("ratios: engine/raw TUN up %.2f down %.2f 8-flow %.2f; engine/veth up %.2f down %.2f; "
                "raw TUN/veth up %.2f\n",
                ratio(engine.upGbps, tun.upGbps), ratio(engine.downGbps, tun.downGbps),
                ratio(engine.aggregateGbps, tun.aggregateGbps), ratio(engine.upGbps, veth.upGbps),
                ratio(engine.downGbps, veth.downGbps), ratio(tun.upGbps, veth.upGbps));
    std::printf("target within 2x of the raw TUN forwarder (single flow, each way): %s\n",
                ratio(engine.upGbps, tun.upGbps) >= 0.5 && ratio(engine.downGbps, tun.downGbps) >= 0.5 ? "met"
                                                                                                       : "not met");
    if (smoke && (engine.upGbps <= 0.001 || engine.downGbps <= 0.001)) {
      std::printf("smoke: the engine endpoint moved (almost) nothing\n");
      heapsDestroy();
      return 1;
    }
  }
  heapsDestroy();
  return 0;
}

#ifndef KRV_E2E_NO_MAIN
int main(int argc, char** argv) { return runTcpEndpointE2e(argc, argv); }
#endif
