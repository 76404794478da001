// RPC TCP end to end: kernel TCP in a "dev" namespace reaches the user-space
// endpoint through a real TUN device; the endpoint's connections become RPC
// TCP flows on the "toss-proxy" worker; their messages cross to the test
// gateway's RPC TCP side on a stand-in "rpc" thread; the gateway
// re-originates each flow with a kernel socket in "gw" towards a kernel
// server in "corp". Bytes are checked by SHA-256 at both ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "net/routes/adapter_table.h"
#include "proxy/bridge/proxy_bridge.h"
#include "proxy/flow/flow_entry.h"
#include "proxy/flow/flow_snapshot.h"
#include "proxy/flow/flow_table.h"
#include "proxy/rpc_tcp/rpc_tcp_proxy.h"
#include "proxy/rpc_tcp/rpc_tcp_table.h"
#include "services/session/session_services.h"
#include "testing/gateway/gateway_rpc_tcp.h"
#include "testing/gateway/gateway_tcp_origin.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/netns.h"
#include "tests/fixtures/tun_endpoint_harness.h"

namespace rpc_tcp_e2e_test {
namespace {

using namespace krv::testing;
using krv::gateway::GatewayRpcTcpOptions;
using krv::gateway::GatewayRpcTcpServer;
using krv::gateway::GwTcpEndpoint;
using krv::gateway::KernelTcpOrigin;
using Clock = std::chrono::steady_clock;

constexpr const char* kGwCorpAddress = "10.203.3.1";
constexpr const char* kCorpAddress = "10.203.3.2";
constexpr const char* kCorpAddress6 = "fd00:203::2";

// The session core's message path, played by one thread: the client's
// messages go to the gateway in order, the gateway's to rpcTcpReceiveMessage.
class StandInRpcThread {
 public:
  StandInRpcThread() : thread_([this] { run(); }) {}
  ~StandInRpcThread() { stop(); }
  void post(std::function<void()> fn) {
    std::lock_guard<std::mutex> g(mu_);
    queue_.push_back(std::move(fn));
    cv_.notify_one();
  }
  void stop() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stopping_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }
  // Waits until everything posted before has run.
  void settle() {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    post([&] {
      std::lock_guard<std::mutex> g(m);
      done = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> g(m);
    waitBounded(cv, g, [&] { return done; }, "the rpc stand-in's queue");
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait(g, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

// The engine's host (worker, timers, table) with the session core's sending
// replaced by the stand-in thread and the local connections of accept flows
// opened on the harness's bridge.
class LinkedHost final : public vpn::proxy::RpcTcpFlowHost {
 public:
  LinkedHost(vpn::proxy::RpcTcpFlowHost& engine, StandInRpcThread& rpc, vpn::proxy::ProxyBridge& bridge)
      : engine_(engine), rpc_(rpc), bridge_(bridge) {}
  Status sendMessage(uint16_t type, const vpn::proxy::RpcTcpPayload& payload, bool, uint32_t,
                     vpn::proxy::RpcTcpCompletion completion) override {
    rpc_.post([this, type, payload = payload.bytes(), completion = std::move(completion)] {
      if (GatewayRpcTcpServer* g = gateway.load()) g->onClientMessage(type, payload.data(), payload.size());
      if (completion) completion(0);
    });
    return 0;
  }
  Status schedule(std::function<void()> pass) override { return engine_.schedule(std::move(pass)); }
  uint64_t startTimer(uint32_t delayMs, std::function<void()> fire) override {
    return engine_.startTimer(delayMs, std::move(fire));
  }
  void cancelTimer(uint64_t timer) override { engine_.cancelTimer(timer); }
  uint64_t nowMs() override { return engine_.nowMs(); }
  uint32_t connectionState() override { return kVpnConnected; }
  uint32_t flowOnWord() override { return engine_.flowOnWord(); }
  uint32_t sendWindow() override { return window; }
  uint32_t ackThreshold() override { return threshold; }
  uint32_t maxPayload() override { return engine_.maxPayload(); }
  vpn::proxy::RpcTcpTable& table() override { return engine_.table(); }
  Status openLocal(std::shared_ptr<vpn::proxy::TcpSocket>* socket, const SilSockAddress& local,
                   const SilSockAddress& remote, vpn::proxy::TcpSocketEvents* owner) override {
    return bridge_.connect(socket, vpn::proxy::RpcProxy, local, remote, owner);
  }
  // The flow entry's side as the engine has it (the harness's flow table).
  Status flowPolicy(const SilSockAddress& local, const SilSockAddress& remote,
                    vpn::proxy::RpcTcpFlowPolicy* out) override {
    return engine_.flowPolicy(local, remote, out);
  }
  Status flowConnectorGroup(const SilSockAddress& local, const SilSockAddress& remote, uint16_t* index,
                            bool* ownerFound) override {
    return engine_.flowConnectorGroup(local, remote, index, ownerFound);
  }
  void attachContext(const std::shared_ptr<vpn::proxy::RpcTcpFlow>& flow) override { engine_.attachContext(flow); }
  void reportProcess(uint64_t processId) override { engine_.reportProcess(processId); }
  std::string remoteHostName(const SilSockAddress& remote) override { return engine_.remoteHostName(remote); }
  SilSockAddress realRemote(const SilSockAddress& remote) override { return engine_.realRemote(remote); }

  std::atomic<GatewayRpcTcpServer*> gateway{nullptr};
  uint32_t window = 65536;
  uint32_t threshold = 4096;

 private:
  vpn::proxy::RpcTcpFlowHost& engine_;
  StandInRpcThread& rpc_;
  vpn::proxy::ProxyBridge& bridge_;
};

Status e2ePacketCallback(std::shared_ptr<vpn::proxy::FlowEntry>&, const PacketInfo&) { return kStatusNotSupported; }

// A kernel TCP server in a namespace: each accepted connection runs
// `handler` on a thread of its own there.
class NamespaceServer {
 public:
  NamespaceServer(NetNamespace& ns, const std::string& address, uint16_t port, std::function<void(int)> handler)
      : handler_(std::move(handler)) {
    ns.runInside([&] {
      sockaddr_storage a{};
      socklen_t length = sizeof(sockaddr_in);
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
      } else {
        inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
      }
      fd_ = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int on = 1;
      setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&a), length) != 0 || listen(fd_, 16) != 0) {
        close(fd_);
        fd_ = -1;
        return;
      }
      acceptor_ = std::thread([this] { acceptLoop(); });
    });
  }
  ~NamespaceServer() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : workers_) t.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  size_t accepted() const { return accepted_.load(); }

 private:
  void acceptLoop() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++accepted_;
      workers_.emplace_back([this, c] {
        handler_(c);
        close(c);
      });
    }
  }
  std::function<void(int)> handler_;
  int fd_ = -1;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::atomic<size_t> accepted_{0};
};

// Writes `bytes` of stream `seed` to fd.
bool writeStream(int fd, uint64_t seed, uint64_t bytes) {
  std::vector<uint8_t> chunk(64 * 1024);
  for (uint64_t at = 0; at < bytes; at += chunk.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - at));
    tunTestStream(seed, at, chunk.data(), n);
    if (!deviceWriteAll(fd, chunk.data(), n)) return false;
  }
  return true;
}

struct ReadResult {
  uint64_t bytes = 0;
  std::string digest;
  int error = 0;  // errno of a failed read, 0 for EOF
};

ReadResult readToEnd(int fd) {
  ReadResult r;
  StreamDigest d;
  std::vector<uint8_t> buffer(256 * 1024);
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.error = errno;
      break;
    }
    if (n == 0) break;
    d.update(buffer.data(), static_cast<size_t>(n));
    r.bytes += static_cast<uint64_t>(n);
  }
  r.digest = d.finish();
  return r;
}

// Both directions at once: a writer thread sends the stream and shuts the
// sending side, the caller reads to the end.
ReadResult duplex(int fd, uint64_t writeSeed, uint64_t bytes, bool* wrote) {
  std::thread writer([&] {
    *wrote = writeStream(fd, writeSeed, bytes);
    shutdown(fd, SHUT_WR);
  });
  ReadResult r = readToEnd(fd);
  writer.join();
  return r;
}

// Bounds a socket's blocking reads and writes (a lost close must fail the
// test, not hang it).
void boundSocket(int fd) {
  timeval t{};
  t.tv_sec = kTestWaitBound.count();
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

void resetClose(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// Reads exactly n bytes as text; what arrived before an EOF or error.
std::string readText(int fd, size_t n) {
  std::string out;
  while (out.size() < n) {
    char buffer[256];
    const ssize_t got = read(fd, buffer, std::min(sizeof buffer, n - out.size()));
    if (got <= 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

// 0 for an EOF, the errno of a failed read, -1 when data came instead.
int readEnd(int fd) {
  char c;
  const ssize_t got = read(fd, &c, 1);
  if (got == 0) return 0;
  if (got < 0) return errno;
  return -1;
}

// Waits (real time, the test bound) for pred.
bool eventually(const std::function<bool()>& pred) {
  const auto giveUp = Clock::now() + kTestWaitBound;
  while (!pred()) {
    if (Clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class RpcTcpEndToEndTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    KRV_REQUIRE_PRIVILEGES();
  }
  void TearDown() override {
    if (harness_) {
      // Every flow ends locally before the worker and the endpoint stop.
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      EXPECT_EQ(vpn::proxy::rpcTcpVpnDisconnect([&] {
                  std::lock_guard<std::mutex> g(m);
                  done = true;
                  cv.notify_all();
                }),
                0);
      {
        std::unique_lock<std::mutex> g(m);
        waitBounded(cv, g, [&] { return done; }, "the flows' local close");
      }
      eventually([] { return vpn::proxy::rpcTcpTable().size() == 0; });
      rpc_->settle();
      host_->gateway.store(nullptr);
      rpc_->settle();
      origin_.stop();
      rpc_->stop();
      vpn::proxy::rpcTcpSetHost(nullptr);
      servers_.clear();
      harness_.reset();
      // Classifying flows of the virtual address built the adapter table.
      adapterTableShutdown();
    }
    corp_.reset();
    gw_.reset();
    EngineTest::TearDown();
  }

  void start(GatewayRpcTcpOptions options = {}, uint32_t clientWindow = 65536, uint32_t clientThreshold = 4096) {
    TunHarnessOptions harnessOptions;
    harnessOptions.proxyPool = true;
    harness_ = std::make_unique<TunEndpointHarness>(harnessOptions);
    ASSERT_EQ(harness_->problem(), "");
    gw_ = std::make_unique<NetNamespace>("rgw");
    corp_ = std::make_unique<NetNamespace>("rcorp");
    ASSERT_TRUE(gw_->ok() && corp_->ok());
    ASSERT_TRUE(gw_->linkTo(*corp_, "rgw0", std::string(kGwCorpAddress) + "/24", "rcorp0",
                            std::string(kCorpAddress) + "/24"));
    ASSERT_EQ(gw_->exec("ip -6 addr add fd00:203::1/64 dev rgw0 nodad"), 0);
    ASSERT_EQ(corp_->exec(std::string("ip -6 addr add ") + kCorpAddress6 + "/64 dev rcorp0 nodad"), 0);
    SilAddress virtualAddress{};
    virtualAddress.m_address.ipv4.addr_family = kSilFamilyIpv4;
    inet_pton(AF_INET, "100.64.0.2", &virtualAddress.m_address.ipv4.addr);
    harness_->session().addVirtualAddress(virtualAddress, 3);
    vpnSetTunnelFlowState(1);

    rpc_ = std::make_unique<StandInRpcThread>();
    vpn::proxy::RpcTcpFlowHost& engine = vpn::proxy::rpcTcpHost();
    host_ = std::make_unique<LinkedHost>(engine, *rpc_, harness_->bridge());
    host_->window = clientWindow;
    host_->threshold = clientThreshold;
    vpn::proxy::rpcTcpSetHost(host_.get());

    options.ackWhenWritten = true;
    gateway_ = std::make_unique<GatewayRpcTcpServer>(
        origin_,
        [this](uint16_t type, std::vector<uint8_t> payload) {
          rpc_->post([type, payload = std::move(payload)] {
            vpn::proxy::rpcTcpReceiveMessage(nullptr, type, 1, payload.data(),
                                             static_cast<uint32_t>(payload.size()));
          });
        },
        options);
    origin_.attach(gateway_.get());
    Status started = kStatusFail;
    gw_->runInside([&] { started = origin_.start(); });
    ASSERT_EQ(started, 0);
    host_->gateway.store(gateway_.get());

    harness_->bridge().unregisterProxy(vpn::proxy::RpcProxy);
    static const vpn::proxy::ProxyCallbacks callbacks{e2ePacketCallback, vpn::proxy::rpcProxyCreateTcpFlow};
    ASSERT_EQ(harness_->bridge().registerProxy(vpn::proxy::RpcProxy, &callbacks), 0);
  }

  NamespaceServer& serveInCorp(uint16_t port, std::function<void(int)> handler, const char* address = kCorpAddress) {
    servers_.push_back(std::make_unique<NamespaceServer>(*corp_, address, port, std::move(handler)));
    EXPECT_TRUE(servers_.back()->ok());
    return *servers_.back();
  }

  // One connection carrying `bytes` each way at once, checked at both ends.
  void duplexTransfer(uint16_t port, uint64_t bytes, const char* label, const char* address = kCorpAddress) {
    const uint64_t upSeed = 31, downSeed = 32;
    ReadResult atServer;
    bool serverWrote = false;
    serveInCorp(port, [&](int fd) { atServer = duplex(fd, downSeed, bytes, &serverWrote); }, address);
    ReadResult atDevice;
    bool deviceWrote = false;
    const auto t0 = Clock::now();
    harness_->runInDevice([&] {
      const int fd = deviceConnect(address, port);
      ASSERT_GE(fd, 0) << "connect through the tunnel";
      atDevice = duplex(fd, upSeed, bytes, &deviceWrote);
      close(fd);
    });
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    servers_.clear();  // joins the server's connection
    EXPECT_TRUE(deviceWrote);
    EXPECT_TRUE(serverWrote);
    EXPECT_EQ(atServer.error, 0);
    EXPECT_EQ(atDevice.error, 0);
    EXPECT_EQ(atServer.bytes, bytes);
    EXPECT_EQ(atDevice.bytes, bytes);
    EXPECT_EQ(atServer.digest, streamDigest(upSeed, bytes)) << "device to corp";
    EXPECT_EQ(atDevice.digest, streamDigest(downSeed, bytes)) << "corp to device";
    std::printf("%s: %.1f s, %.0f Mbit/s each way\n", label, seconds,
                seconds > 0 ? static_cast<double>(bytes) * 8 / seconds / 1e6 : 0.0);
    EXPECT_TRUE(eventually([] { return vpn::proxy::rpcTcpTable().size() == 0; })) << "the flow ended";
    EXPECT_TRUE(eventually([&] { return gateway_->openFlows() == 0; })) << "the gateway's flow ended";
    EXPECT_EQ(gateway_->malformed(), 0u);
  }

  std::unique_ptr<TunEndpointHarness> harness_;
  std::unique_ptr<NetNamespace> gw_;
  std::unique_ptr<NetNamespace> corp_;
  std::unique_ptr<StandInRpcThread> rpc_;
  std::unique_ptr<LinkedHost> host_;
  KernelTcpOrigin origin_;
  std::unique_ptr<GatewayRpcTcpServer> gateway_;
  std::vector<std::unique_ptr<NamespaceServer>> servers_;
};

TEST_F(RpcTcpEndToEndTest, TwoHundredMegabytesEachWayArriveByteExact) {
  start();
  duplexTransfer(7001, 200ull * 1000 * 1000, "RPC TCP 200 MB");
}

TEST_F(RpcTcpEndToEndTest, IPv6FlowsCarryTheirBytesToo) {
  start();
  duplexTransfer(7002, 4ull * 1000 * 1000, "RPC TCP IPv6 4 MB", kCorpAddress6);
}

TEST_F(RpcTcpEndToEndTest, ARefusedConnectionInCorpReachesTheApplicationAsAReset) {
  start();
  int connectError = 0;
  int readError = -2;
  harness_->runInDevice([&] {
    const int fd = deviceConnect(kCorpAddress, 7010);  // nothing listens there
    if (fd < 0) {
      connectError = ECONNREFUSED;
      return;
    }
    boundSocket(fd);
    readError = readEnd(fd);
    close(fd);
  });
  EXPECT_TRUE(connectError == ECONNREFUSED || readError == ECONNRESET)
      << "connect " << connectError << ", read " << readError;
  EXPECT_TRUE(eventually([] { return vpn::proxy::rpcTcpTable().size() == 0; }));
  EXPECT_EQ(gateway_->openFlows(), 0u);
}

TEST_F(RpcTcpEndToEndTest, OrderlyClosesAndResetsInBothOrders) {
  start();
  struct Case {
    const char* name;
    std::function<void(int)> corp;    // on the accepted connection
    std::function<void(int)> device;  // on the connected one
    int corpEnd;                      // how corp's reads end (-3: the side that resets does not read)
    int deviceEnd;
  };
  std::string corpGot, deviceGot;
  int corpEnd = -3, deviceEnd = -3;
  const Case cases[] = {
      {"the device closes first",
       [&](int fd) {
         corpGot = readText(fd, 5);
         corpEnd = readEnd(fd);
         write(fd, "bye", 3);
       },
       [&](int fd) {
         write(fd, "hello", 5);
         shutdown(fd, SHUT_WR);
         deviceGot = readText(fd, 3);
         deviceEnd = readEnd(fd);
       },
       0, 0},
      {"corp closes first",
       [&](int fd) {
         write(fd, "bye", 3);
         shutdown(fd, SHUT_WR);
         corpGot = readText(fd, 5);
         corpEnd = readEnd(fd);
       },
       [&](int fd) {
         deviceGot = readText(fd, 3);
         deviceEnd = readEnd(fd);
         write(fd, "hello", 5);
       },
       0, 0},
      {"the device resets",
       [&](int fd) {
         corpGot = readText(fd, 5);
         write(fd, "bye", 3);
         corpEnd = readEnd(fd);
       },
       [&](int fd) {
         write(fd, "hello", 5);
         deviceGot = readText(fd, 3);
         resetClose(fd);
       },
       ECONNRESET, -3},
      {"corp resets",
       [&](int fd) {
         corpGot = readText(fd, 5);
         write(fd, "bye", 3);
         std::this_thread::sleep_for(std::chrono::milliseconds(20));  // "bye" leaves before the reset
         resetClose(fd);
       },
       [&](int fd) {
         write(fd, "hello", 5);
         deviceGot = readText(fd, 3);
         deviceEnd = readEnd(fd);
       },
       -3, ECONNRESET},
  };
  uint16_t port = 7020;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    corpGot.clear();
    deviceGot.clear();
    corpEnd = deviceEnd = -3;
    serveInCorp(++port, [&](int fd) {
      boundSocket(fd);
      c.corp(fd);
    });
    harness_->runInDevice([&] {
      const int fd = deviceConnect(kCorpAddress, port);
      ASSERT_GE(fd, 0);
      boundSocket(fd);
      c.device(fd);
      close(fd);
    });
    servers_.clear();
    EXPECT_EQ(corpGot, "hello");
    EXPECT_EQ(deviceGot, "bye");
    EXPECT_EQ(corpEnd, c.corpEnd);
    EXPECT_EQ(deviceEnd, c.deviceEnd);
    EXPECT_TRUE(eventually([] { return vpn::proxy::rpcTcpTable().size() == 0; })) << "the flow ended";
    EXPECT_TRUE(eventually([&] { return gateway_->openFlows() == 0; })) << "the gateway's flow ended";
  }
}

TEST_F(RpcTcpEndToEndTest, TheFlowEntryCarriesTheFlowItsStatisticsAndItsEnd) {
  start();
  serveInCorp(7040, [](int fd) {
    boundSocket(fd);
    char buffer[1000];
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_WAITALL);
    if (n > 0) (void)!write(fd, buffer, static_cast<size_t>(n));
    readEnd(fd);  // until the flow ends
  });
  harness_->runInDevice([&] {
    const int fd = deviceConnect(kCorpAddress, 7040);
    ASSERT_GE(fd, 0);
    boundSocket(fd);
    std::string out(1000, 'x');
    ASSERT_TRUE(deviceWriteAll(fd, reinterpret_cast<const uint8_t*>(out.data()), out.size()));
    EXPECT_EQ(readText(fd, 1000), out);
    sockaddr_in local{};
    socklen_t size = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    SilSockAddress l{}, r{};
    l.m_address.ipv4.addr_family = kSilFamilyIpv4;
    std::memcpy(&l.m_address.ipv4.addr, &local.sin_addr, 4);
    l.m_address.ipv4.port = local.sin_port;
    r.m_address.ipv4.addr_family = kSilFamilyIpv4;
    inet_pton(AF_INET, kCorpAddress, &r.m_address.ipv4.addr);
    r.m_address.ipv4.port = htons(7040);
    std::shared_ptr<vpn::proxy::FlowEntry> entry = vpn::proxy::flowTable()->findFlow(vpn::proxy::FlowKey{l, r, 6});
    ASSERT_TRUE(entry);
    std::shared_ptr<vpn::proxy::FlowContext> context = entry->getContext(vpn::proxy::RpcProxy);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->contextKind, vpn::proxy::kRpcTcpFlowContextKind);
    vpn::proxy::FlowSnapshot snapshot;
    entry->fillSnapshot(snapshot);
    EXPECT_EQ(snapshot.s_tcp.s_rpc.s_state, static_cast<uint32_t>(vpn::proxy::RpcTcpFlowState::Established));
    EXPECT_EQ(snapshot.s_tcp.s_rpc.s_sendBytes, 1000u);
    EXPECT_EQ(snapshot.s_tcp.s_rpc.s_receiveBytes, 1000u);
    in_addr gwEnd{};
    inet_pton(AF_INET, kGwCorpAddress, &gwEnd);
    EXPECT_EQ(snapshot.s_tcp.s_rpc.s_krsLocal, gwEnd.s_addr) << "the gateway's end of the connection in corp";
    // The entry's close ends the flow: the application and the server both
    // see the connection go, and the gateway's flow ends.
    entry->releaseContexts();
    const int end = readEnd(fd);
    EXPECT_TRUE(end == 0 || end == ECONNRESET) << end;
    close(fd);
  });
  EXPECT_TRUE(eventually([] { return vpn::proxy::rpcTcpTable().size() == 0; }));
  EXPECT_TRUE(eventually([&] { return gateway_->openFlows() == 0; })) << "the close request reached the gateway";
}

TEST_F(RpcTcpEndToEndTest, SmallWindowsAndAFlowOffStillDeliverEveryByte) {
  GatewayRpcTcpOptions options;
  options.window = 8192;
  options.ackThreshold = 2048;
  start(options, 8192, 2048);
  // The session's flow is off when the transfer begins: the flow's first
  // segment towards the gateway meets it and is refused. Once the flow has
  // counted the flow off, the session's flow comes on again and every byte
  // still arrives.
  std::atomic<uint32_t> flowOffs{0};
  vpn::proxy::rpcTcpSetSessionState(nullptr, 0);
  std::thread toggler([&] {
    const auto offCount = [] {
      uint32_t count = 0;
      vpn::proxy::rpcTcpTable().forEach([&](const std::shared_ptr<vpn::proxy::RpcTcpFlow>& flow) {
        count = std::max(count, flow->flowControl().flowOffCount);
        return true;
      });
      return count;
    };
    eventually([&] { return offCount() > 0; });
    vpn::proxy::rpcTcpSetSessionState(nullptr, 1);
    flowOffs = offCount();
  });
  duplexTransfer(7030, 8ull * 1000 * 1000, "RPC TCP 8 MB, 8 KiB windows, flow off at the start");
  toggler.join();
  EXPECT_EQ(flowOffs.load(), 1u) << "the transfer met the flow off once";
  EXPECT_EQ(vpnGetTunnelFlowState(), 1u);
}

TEST_F(RpcTcpEndToEndTest, AConnectionFromCorpReachesAListenerOnTheDevice) {
  start();
  int listener = -1;
  std::string deviceGot;
  std::thread deviceServer;
  harness_->runInDevice([&] {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "100.64.0.2", &a.sin_addr);
    a.sin_port = htons(8080);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    deviceServer = std::thread([&] {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      boundSocket(fd);
      deviceGot = readText(fd, 4);
      write(fd, "pong", 4);
      close(fd);
    });
  });
  GwTcpEndpoint device;
  device.family = 2;
  device.address = {100, 64, 0, 2};
  device.port = 8080;
  const uint16_t port = origin_.listen(kGwCorpAddress, 0, device);
  ASSERT_NE(port, 0);
  std::string corpGot;
  int corpEnd = -3;
  corp_->runInside([&] {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, kGwCorpAddress, &a.sin_addr);
    a.sin_port = htons(port);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    boundSocket(fd);
    write(fd, "ping", 4);
    corpGot = readText(fd, 4);
    corpEnd = readEnd(fd);
    close(fd);
  });
  shutdown(listener, SHUT_RDWR);
  deviceServer.join();
  close(listener);
  EXPECT_EQ(deviceGot, "ping");
  EXPECT_EQ(corpGot, "pong");
  EXPECT_EQ(corpEnd, 0);
  EXPECT_EQ(gateway_->acceptsRefused(), 0u);
  EXPECT_TRUE(eventually([] { return vpn::proxy::rpcTcpTable().size() == 0; }));
}

}  // namespace
}  // namespace rpc_tcp_e2e_test
