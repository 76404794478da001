// The transport alone: a bulk RPC stream between the tunnel engine in dev
// and the test gateway in gw over the bed's veth (MTU 1500), window 64,
// 1400-byte frames each carrying one message of the largest size the engine
// announces. Next to it, raw UDP sendto/recvfrom of 1400-byte datagrams
// between the same namespaces.
//
// Up: the engine sends, keeping a bounded number of sends in flight; the
// goodput is the RPC bytes the gateway delivered in order. Down: the gateway
// sends, kept a bounded amount ahead of what the engine delivered to the
// session core. With 4 streams, four connections share the engine and the
// gateway. Then the up run again loss-free, with 1 ms added delay on the
// uplink, and with 1 % loss and that delay (the gateway's seeded
// impairment): the last as a ratio of the loss-free run.
//
// Two bindings: the production binding (alice logs on with NTLMv2, the
// record keys are derived, every payload travels sealed), which the tunnel
// table reports, and the null binding (no record protection: the transport's
// ceiling), which also gives the loss ratio and the raw UDP figures. CPU
// seconds count this whole process, the engine and the gateway (both ends of
// the tunnel).
//
// Over a WAN path (tunnel_bench.py --wan): the production binding's four
// runs through the benchmark's WAN relay (bench/tunnel/wan/wan_relay.h), run
// in gw between the engine and the gateway, for each point of
// KRV_BENCH_WAN_POINTS ("RTT:LOSS:MULTIPLIER[:WINDOW],...": the round trip in
// ms, the loss each way in %, the window multiplier and the base window the
// gateway pushes, 64 when none is given), each point in a bed of its own;
// the relay's loss is seeded by KRV_BENCH_WAN_SEED. A pushed base window
// takes effect at the engine's next connection, so a first connection
// learns it before the runs.
//
// Built from the tests' bed fixture, as a test program run by the tunnel
// harness (bench/tunnel/tunnel_bench.py), never by the test suite. The
// seconds per run come from KRV_BENCH_SECONDS (default 5); the figures are
// printed as one JSON line starting "KRV_BENCH_JSON ".
#include <poll.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "bench/tunnel/wan/wan_relay.h"
#include "transport/engine/hvx_settings.h"
#include "base/packet/byte_reads.h"
#include "config/config_store.h"
#include "tests/auth/tunnel/privileged/auth_tunnel_bed_fixture.h"
#include "tests/transport/engine/privileged/hvx_bed_fixture.h"

using krv::packetbytes::loadBe32;

namespace tunnel_transport_bench {

using namespace krv::hvx;
using namespace krv::testing::hvxbed;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSendsInFlight = 256;  // per connection
constexpr uint32_t kGatewayBurstMin = 16;  // fewest messages per client worth a hop onto the gateway's loop
// Most messages per client in one hop: the loop also serves the engine's
// acknowledgements and bitmaps, which a hop of a long path's whole window
// (tens of thousands of messages) held back for seconds.
constexpr uint64_t kGatewayBurstMax = 1024;
// Bytes the gateway may be ahead of delivery, per connection and per 64
// frames of its scaled window (a longer path holds more in flight).
constexpr uint64_t kGatewayAhead = 512 * 1024;

double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int benchSeconds() {
  const char* text = std::getenv("KRV_BENCH_SECONDS");
  const int seconds = text ? std::atoi(text) : 5;
  return seconds > 0 ? seconds : 5;
}

struct RunFigures {
  std::string direction;
  int streams = 1;
  std::string impairment;
  double seconds = 0;
  uint64_t bytes = 0;
  double cpuSeconds = 0;
  // Up runs: the first connection's congestion window and frames in flight
  // (sent, not yet acknowledged), sampled through the run.
  double meanWindow = 0;
  double meanInFlight = 0;
  double gbit() const { return seconds > 0 ? static_cast<double>(bytes) * 8 / seconds / 1e9 : 0; }
};

// Send completions counted, each block freed (no per-block record: a run
// sends hundreds of thousands). The context is the block itself.
std::atomic<uint64_t> g_sendsCompleted{0};
uint64_t g_sendsDispatched = 0;  // by the bench's one sending thread
Status sendCompleted(void* context, Status) {
  auto* block = static_cast<RequestBlock*>(context);
  block->completion = nullptr;
  pktFreeChain(block);
  g_sendsCompleted.fetch_add(1, std::memory_order_relaxed);
  return kStatusSuccess;
}

// What the session core's double is told: bytes received per connection and
// the largest message the engine announces. Identity requests are answered.
class BenchSessionCounter {
 public:
  void onIndication(RequestBlock* block) {
    if (block->requestCode == HVX_IND_IDENTITY_REQUEST) {
      auto* d = reinterpret_cast<HvxIdentityRequestData*>(block->data);
      std::memcpy(d->identity, "0123456789ABCDEF0123456789ABCD", 30);
      block->status = kStatusSuccess;
      return;
    }
    if (block->requestCode == HVX_IND_RECEIVED && block->length >= sizeof(RpcDataRecord)) {
      RpcDataRecord record{};
      std::memcpy(&record, block->data, sizeof record);
      std::lock_guard<std::mutex> g(mu_);
      receivedBytes_[record.connectionHandle] += record.totalLength;
    } else if (block->requestCode == HVX_IND_MESSAGE_SIZES && block->length == sizeof(HvxMessageSizeIndication)) {
      HvxMessageSizeIndication d{};
      std::memcpy(&d, block->data, sizeof d);
      maxMessage = d.maxMessageSize;
    }
  }
  uint64_t receivedBy(uint32_t handle) {
    std::lock_guard<std::mutex> g(mu_);
    return receivedBytes_[handle];
  }
  std::atomic<uint32_t> maxMessage{0};

 private:
  std::mutex mu_;
  std::map<uint32_t, uint64_t> receivedBytes_;
};

// The bulk runs over connections the fixture opened; the gateway's clients
// and the engine's handles pair up by order of opening.
class BulkRunner {
 public:
  BulkRunner(krv::testing::TunnelTestBed& bed, krv::gateway::TestGateway& gateway, BenchSessionCounter& counter,
             std::vector<uint32_t> handles, uint32_t windowScale = 1)
      : bed_(bed), gateway_(gateway), counter_(counter), handles_(std::move(handles)), windowScale_(windowScale) {}

  // The engine sends for `seconds` over the first `streams` connections.
  RunFigures up(int streams, int seconds, const std::string& impairment) {
    RunFigures f{"up", streams, impairment};
    const std::vector<uint8_t> message = bulkMessage();
    const uint64_t startBytes = gateway_.stats().transport.deliveredBytes;
    const double startCpu = processCpuSeconds();
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    auto nextSample = start;
    uint64_t samples = 0;
    double windows = 0, inFlight = 0;
    while (Clock::now() < end) {
      if (Clock::now() >= nextSample) {
        nextSample += std::chrono::milliseconds(5);
        HvxConnection* c = nullptr;
        if (succeeded(hvxLookupConnectionRef(handles_[0], kHvxLookupHeapRef, nullptr, &c)) && c) {
          // Read from another thread: a sample, not a figure to rely on.
          windows += c->ulCurrentWindowTx;
          inFlight += static_cast<uint32_t>(c->ulNextSeqNum - c->ulLastSeqNumAckedByPeer);
          ++samples;
          hvxReleaseConnection(c, kHvxReleaseHeapRef);
        }
      }
      bool sent = false;
      for (int s = 0; s < streams; ++s) {
        if (g_sendsDispatched - g_sendsCompleted.load() < kSendsInFlight * static_cast<uint64_t>(streams)) {
          if (!dispatchSend(handles_[s], message)) return f;
          sent = true;
        }
      }
      if (!sent) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.bytes = gateway_.stats().transport.deliveredBytes - startBytes;
    if (samples) {
      f.meanWindow = windows / static_cast<double>(samples);
      f.meanInFlight = inFlight / static_cast<double>(samples);
    }
    f.cpuSeconds = processCpuSeconds() - startCpu;
    // What is in flight drains before the next run.
    eventuallyWithin(std::chrono::seconds(60), [&] { return g_sendsCompleted.load() == g_sendsDispatched; });
    return f;
  }

  // The gateway sends for `seconds` to `streams` of its clients, kept a
  // bounded amount ahead of what the engine delivered over all connections.
  RunFigures down(int streams, int seconds) {
    RunFigures f{"down", streams, ""};
    const std::vector<uint8_t> message = bulkMessage();
    const std::vector<uint32_t> clients = gateway_.clients();
    uint64_t queued = 0;  // bytes handed to the gateway in this run
    const uint64_t base = receivedByAll();
    const double startCpu = processCpuSeconds();
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      // Each hop tops the gateway up to the bound ahead of delivery: a fixed
      // small burst per hop made the hops (a wake of the gateway's loop and
      // one back) the bound of the run instead of the transport.
      const uint64_t ahead = queued - (receivedByAll() - base);
      const uint64_t bound = kGatewayAhead * windowScale_ * static_cast<uint64_t>(streams);
      const uint64_t perClient =
          std::min(ahead < bound ? (bound - ahead) / message.size() / streams : 0, kGatewayBurstMax);
      if (perClient < kGatewayBurstMin) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        continue;
      }
      // One hop onto the gateway's loop (its sendData runs inline there).
      Status sent = kStatusSuccess;
      gateway_.runOnLoop([&] {
        for (int s = 0; s < streams && succeeded(sent); ++s) {
          for (uint64_t k = 0; k < perClient && succeeded(sent); ++k) {
            sent = gateway_.sendData(clients[s], message);
            if (succeeded(sent)) queued += message.size();
          }
        }
      });
      if (failed(sent)) return f;
    }
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.bytes = receivedByAll() - base;
    f.cpuSeconds = processCpuSeconds() - startCpu;
    eventuallyWithin(std::chrono::seconds(60), [&] { return receivedByAll() - base >= queued; });
    return f;
  }

  // Raw UDP: 1400-byte datagrams from dev to gw (or back), counted at the receiver.
  RunFigures rawUdp(bool up, int seconds) {
    RunFigures f{up ? "up" : "down", 1, ""};
    const char* receiverAddress = up ? krv::testing::kBedGwAddressA : krv::testing::kBedDevAddressA;
    int receiver = -1, sender = -1;
    auto make = [](int* fd, const char* address) {
      *fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const int buffer = 4 << 20;
      setsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
      setsockopt(*fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(address ? 5301 : 0);
      if (address) inet_pton(AF_INET, address, &a.sin_addr);
      bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    };
    auto receiverSide = [&] { make(&receiver, receiverAddress); };
    auto senderSide = [&] { make(&sender, nullptr); };
    if (up) {
      bed_.runInGw(receiverSide);
      bed_.runInDev(senderSide);
    } else {
      bed_.runInDev(receiverSide);
      bed_.runInGw(senderSide);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5301);
    inet_pton(AF_INET, receiverAddress, &to.sin_addr);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> received{0};
    std::thread reader([&] {
      std::vector<uint8_t> buffer(2048);
      while (!stop.load(std::memory_order_relaxed)) {
        pollfd p{receiver, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n;
        while ((n = recv(receiver, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0) {
          received += static_cast<uint64_t>(n);
        }
      }
    });
    std::vector<uint8_t> datagram(1400, 0x5A);
    const double startCpu = processCpuSeconds();
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      for (int i = 0; i < 64; ++i) {
        sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
    }
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
    reader.join();
    f.bytes = received.load();
    f.cpuSeconds = processCpuSeconds() - startCpu;
    close(sender);
    close(receiver);
    return f;
  }

 private:
  // One message of the largest size the engine announced.
  std::vector<uint8_t> bulkMessage() const {
    return rpcMessage(77, 0, static_cast<uint16_t>(counter_.maxMessage.load() - 12));
  }

  uint64_t receivedByAll() {
    uint64_t total = 0;
    for (const uint32_t handle : handles_) total += counter_.receivedBy(handle);
    return total;
  }

  bool dispatchSend(uint32_t handle, const std::vector<uint8_t>& message) {
    auto* r = static_cast<RequestBlock*>(heapAlloc(fastHeap(), sizeof(RequestBlock) + 12 + message.size(), 0));
    if (!r) return false;
    std::memset(r, 0, sizeof(RequestBlock));
    r->requestCode = HVX_REQ_SEND;
    r->length = static_cast<uint32_t>(12 + message.size());
    r->data = reinterpret_cast<uint8_t*>(r + 1);
    const uint32_t p[3] = {handle, 0, static_cast<uint32_t>(message.size())};
    std::memcpy(r->data, p, sizeof p);
    std::memcpy(r->data + 12, message.data(), message.size());
    r->completion = &sendCompleted;
    r->completionContext = r;
    if (::hvxDispatchRequest(r) < 0) return false;
    ++g_sendsDispatched;
    return true;
  }

  krv::testing::TunnelTestBed& bed_;
  krv::gateway::TestGateway& gateway_;
  BenchSessionCounter& counter_;
  std::vector<uint32_t> handles_;
  uint64_t windowScale_;  // the scaled window in units of 64 frames
};

std::string runsJson(const std::vector<RunFigures>& runs) {
  std::ostringstream out;
  out << "[";
  for (size_t i = 0; i < runs.size(); ++i) {
    const RunFigures& r = runs[i];
    const double gigabytes = static_cast<double>(r.bytes) / 1e9;
    out << (i ? "," : "") << "{\"direction\":\"" << r.direction << "\",\"streams\":" << r.streams
        << ",\"impairment\":\"" << r.impairment << "\",\"seconds\":" << r.seconds << ",\"bytes\":" << r.bytes
        << ",\"gbit_s\":" << r.gbit() << ",\"cpu_seconds\":" << r.cpuSeconds;
    if (r.direction == "up" && r.meanWindow > 0) {
      out << ",\"mean_window\":" << r.meanWindow << ",\"mean_in_flight\":" << r.meanInFlight;
    }
    out << ",\"cpu_s_per_gb\":";
    if (gigabytes > 0) {
      out << r.cpuSeconds / gigabytes;
    } else {
      out << "null";
    }
    out << "}";
  }
  out << "]";
  return out.str();
}

// The four bulk runs (each way, 1 and 4 streams) over connections opened by `open`.
std::vector<RunFigures> bulkRuns(krv::testing::TunnelTestBed& bed, krv::gateway::TestGateway& gateway,
                                 BenchSessionCounter& counter, const std::vector<uint32_t>& handles, int seconds,
                                 uint32_t windowScale = 1) {
  BulkRunner runner(bed, gateway, counter, handles, windowScale);
  std::vector<RunFigures> runs;
  for (const int streams : {1, 4}) {
    runs.push_back(runner.up(streams, seconds, ""));
    runs.push_back(runner.down(streams, seconds));
  }
  return runs;
}

class TunnelTransportNullBinding : public HvxBedTest {
 protected:
  void SetUp() override {
    HvxBedTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The session core's double counts what arrives instead of keeping it.
    session_->answer = [this](RequestBlock* block) { counter_.onIndication(block); };
  }
  BenchSessionCounter counter_;
};

TEST_F(TunnelTransportNullBinding, BulkRpcStreamEachWayAndUnderLoss) {
  const int seconds = benchSeconds();
  krv::gateway::GatewayConfig config;
  config.window = 64;
  krv::gateway::TestGateway* gateway = bed_->startGateway(config);
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startEngine();
  std::vector<uint32_t> handles;
  for (int i = 0; i < 4; ++i) {
    handles.push_back(open());
    ASSERT_NE(handles.back(), 0u);
    ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handles.back()) == 0; }));
  }
  ASSERT_TRUE(eventually([&] { return gateway->clients().size() == 4 && counter_.maxMessage > 0; }));

  const std::vector<RunFigures> runs = bulkRuns(*bed_, *gateway, counter_, handles, seconds);
  // The loss-free single-stream run again next to the impaired one, so the
  // ratio compares runs made back to back.
  BulkRunner runner(*bed_, *gateway, counter_, handles);
  std::vector<RunFigures> goodput;
  goodput.push_back(runner.up(1, seconds, ""));
  // The delay alone bounds a window of 64 frames too: its run tells the
  // loss's share from the delay's.
  for (const char* plan : {"dir=up,delay=1ms,seed=27", "dir=up,loss=1%,delay=1ms,seed=27"}) {
    krv::testing::ImpairmentPlan impairment;
    std::string error;
    ASSERT_TRUE(krv::testing::parseImpairmentPlan(plan, &impairment, &error)) << error;
    gateway->setImpairment(impairment);
    goodput.push_back(runner.up(1, seconds, plan));
    gateway->setImpairment(krv::testing::ImpairmentPlan{});
  }
  std::vector<RunFigures> udp;
  udp.push_back(runner.rawUdp(true, seconds));
  udp.push_back(runner.rawUdp(false, seconds));

  const double ratio = goodput[0].gbit() > 0 ? goodput[2].gbit() / goodput[0].gbit() : 0;
  std::printf("KRV_BENCH_JSON {\"binding\":\"null\",\"window\":64,\"frame_bytes\":1400,\"message_bytes\":%u,"
              "\"runs\":%s,\"goodput\":%s,\"loss_ratio\":%.3f,\"raw_udp\":%s,\"gateway_retransmits\":%llu}\n",
              counter_.maxMessage.load(), runsJson(runs).c_str(), runsJson(goodput).c_str(), ratio,
              runsJson(udp).c_str(), static_cast<unsigned long long>(gateway->stats().transport.retransmits));
  std::fflush(stdout);
}

// The production binding: the real authentication engine binds each
// connection after alice's NTLMv2 logon against the gateway's responder.
class TunnelTransportProductionBinding : public auth_tunnel_bed::AuthTunnelBedTest {
 protected:
  void SetUp() override {
    AuthTunnelBedTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    session_->answer = [this](RequestBlock* block) { counter_.onIndication(block); };
  }

  // The gateway (window 64, pushing `multiplier`) with alice's account, and
  // four connections of the engine to `address`:`port`, each bound, in
  // *handles; *gateway stays null when the bed fails.
  void startBulk(uint16_t multiplier, const char* address, uint16_t port, krv::gateway::TestGateway** gateway,
                 std::vector<uint32_t>* handles, uint16_t window = 64) {
    krv::gateway::GatewayAuthConfig authConfig;
    authConfig.accounts.push_back({u"alice", u"CORP", u"Pa55word"});
    auth_ = std::make_unique<krv::gateway::GatewayAuthResponder>(std::move(authConfig));
    krv::gateway::GatewayConfig config;
    config.window = window;
    config.windowMultiplier = multiplier;
    if (window != 64) config.pushedWindow = window;
    krv::gateway::GatewayResponders responders;
    responders.binding = auth_.get();
    *gateway = bed_->startGateway(config, responders);
    ASSERT_NE(*gateway, nullptr) << bed_->problem();
    startClient();
    startHost();
    if (config.pushedWindow) {
      // A first connection learns the base windows the gateway pushes (the
      // engine keeps them in its settings store); the bench's connections
      // open with them.
      const uint32_t learner = open(address, port);
      ASSERT_NE(learner, 0u);
      ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(learner) == 0; })) << authTrace();
      BulkRunner(*bed_, **gateway, counter_, {learner}).up(1, 1, "");
      ASSERT_TRUE(eventually([&] { return storedWindow() == window; })) << "the pushed window was not stored";
      ASSERT_TRUE(closeConnection(learner));
      ASSERT_TRUE(eventually([&] { return (*gateway)->clients().empty(); }));
    }
    for (int i = 0; i < 4; ++i) {
      handles->push_back(open(address, port));
      ASSERT_NE(handles->back(), 0u);
      // RPC data is allowed once the binding is bound.
      ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handles->back()) == 0; })) << authTrace();
    }
    ASSERT_TRUE(eventually([&] { return (*gateway)->clients().size() == 4 && counter_.maxMessage > 0; }));
  }

  // The engine's stored "A_QOR_ZAN_ReceiveWindow" (0 when none).
  static uint32_t storedWindow() {
    uint8_t value[4] = {};
    uint32_t length = sizeof value;
    if (krv::configGetBinary(value, &length, "0000100A", kHvxSettingsStoreKey, krv::ConfigScope::ProfileSettings) !=
            kStatusSuccess ||
        length != 4) {
      return 0;
    }
    return loadBe32(value);
  }

  BenchSessionCounter counter_;
};

TEST_F(TunnelTransportProductionBinding, BulkRpcStreamEachWay) {
  const int seconds = benchSeconds();
  krv::gateway::TestGateway* gateway = nullptr;
  std::vector<uint32_t> handles;
  startBulk(1, krv::testing::kBedServiceAddress, 5008, &gateway, &handles);
  if (HasFatalFailure()) return;

  const std::vector<RunFigures> runs = bulkRuns(*bed_, *gateway, counter_, handles, seconds);
  std::printf("KRV_BENCH_JSON {\"binding\":\"production\",\"window\":64,\"frame_bytes\":1400,"
              "\"message_bytes\":%u,\"runs\":%s}\n",
              counter_.maxMessage.load(), runsJson(runs).c_str());
  std::fflush(stdout);
  for (const uint32_t handle : handles) EXPECT_TRUE(closeConnection(handle));
}

// --- over a WAN path --------------------------------------------------------------------------

struct WanPoint {
  double rttMs = 0;
  double lossPct = 0;
  uint16_t multiplier = 1;
  uint16_t window = 64;
};

// KRV_BENCH_WAN_POINTS; none when unset (the case then has no instances).
std::vector<WanPoint> wanPoints() {
  std::vector<WanPoint> points;
  const char* text = std::getenv("KRV_BENCH_WAN_POINTS");
  std::stringstream items(text ? text : "");
  std::string item;
  while (std::getline(items, item, ',')) {
    WanPoint p;
    unsigned multiplier = 1, window = 64;
    if (std::sscanf(item.c_str(), "%lf:%lf:%u:%u", &p.rttMs, &p.lossPct, &multiplier, &window) >= 2 &&
        multiplier >= 1 && multiplier <= 65535 && window >= 8 && window <= 65535) {
      p.multiplier = static_cast<uint16_t>(multiplier);
      p.window = static_cast<uint16_t>(window);
      points.push_back(p);
    }
  }
  return points;
}

std::string relayJson(const krv::bench::WanRelayCounters& c) {
  std::ostringstream out;
  out << "{\"received\":" << c.received << ",\"lost\":" << c.lost << ",\"overflow\":" << c.overflow
      << ",\"sent\":" << c.sent << ",\"most_held\":" << c.mostHeld << "}";
  return out.str();
}

// The production binding over the relay: the engine opens its connections
// to the relay's port on the gateway's uplink address; the relay passes
// them to the gateway's service address.
// The engine's loss recovery over a point's runs, summed over its
// connections: frames resent, resends on the timer, frames received out of
// order and twice, the engine's discards, and the first connection's
// congestion window and smoothed round trip at the end.
std::string engineRecoveryJson(const std::vector<uint32_t>& handles) {
  uint64_t resent = 0, timeouts = 0, outOfOrderIn = 0, duplicatesIn = 0;
  uint32_t window = 0, smoothed = 0;
  for (size_t i = 0; i < handles.size(); ++i) {
    HvxConnection* c = nullptr;
    if (failed(hvxLookupConnectionRef(handles[i], kHvxLookupHeapRef, nullptr, &c)) || !c) continue;
    resent += c->sHvxMib.ulRetransmitFramesOut;
    timeouts += c->RetransmitTimeoutCount;
    outOfOrderIn += c->sHvxMib.ulOutOfOrderFramesIn;
    duplicatesIn += c->sHvxMib.ulDuplicateFramesIn;
    if (i == 0) {
      window = c->ulCurrentWindowTx;
      smoothed = c->SmoothedRTT;
    }
    hvxReleaseConnection(c, kHvxReleaseHeapRef);
  }
  char text[300];
  std::snprintf(text, sizeof text,
                "{\"resent\":%llu,\"timeouts\":%llu,\"window\":%u,\"smoothed_rtt_ms\":%u,"
                "\"out_of_order_in\":%llu,\"duplicates_in\":%llu,\"engine_discards\":%u}",
                static_cast<unsigned long long>(resent), static_cast<unsigned long long>(timeouts), window,
                smoothed, static_cast<unsigned long long>(outOfOrderIn), static_cast<unsigned long long>(duplicatesIn),
                hvxGlobalStatistics().ulInDiscards);
  return text;
}

// The gateway's receive side over a point's runs: the bitmaps it sent, the
// gaps it learnt of from the engine's bare acknowledgements, how long the
// engine's frames stood missing, and resends that came with no gap known
// (the engine's timer resent them).
std::string gatewayReceiveJson(const krv::gateway::GatewayCounters& t) {
  char text[300];
  std::snprintf(text, sizeof text,
                "{\"sacks_sent\":%llu,\"tail_gaps_seen\":%llu,\"gaps_repaired\":%llu,\"gap_repair_ms\":%llu,"
                "\"gaps_repaired_slowly\":%llu,\"resent_unasked\":%llu,\"out_of_order\":%llu,\"duplicates\":%llu}",
                static_cast<unsigned long long>(t.sacksSent), static_cast<unsigned long long>(t.tailGapsSeen),
                static_cast<unsigned long long>(t.gapsRepaired), static_cast<unsigned long long>(t.gapRepairMs),
                static_cast<unsigned long long>(t.gapsRepairedSlowly), static_cast<unsigned long long>(t.resentUnasked),
                static_cast<unsigned long long>(t.outOfOrder), static_cast<unsigned long long>(t.duplicates));
  return text;
}

class TunnelTransportWan : public TunnelTransportProductionBinding, public ::testing::WithParamInterface<WanPoint> {
 protected:
  void TearDown() override {
    relay_.stop();  // before the bed goes
    TunnelTransportProductionBinding::TearDown();
  }
  krv::bench::WanRelay relay_;
};

TEST_P(TunnelTransportWan, BulkRpcStreamEachWay) {
  const WanPoint point = GetParam();
  const int seconds = benchSeconds();
  constexpr uint16_t kRelayPort = 6008;
  krv::bench::WanRelayOptions path;
  path.listen = std::string(krv::testing::kBedGwAddressA) + ":" + std::to_string(kRelayPort);
  path.target = std::string(krv::testing::kBedServiceAddress) + ":5008";
  path.up.delayUs = path.down.delayUs = static_cast<uint64_t>(point.rttMs * 500.0);
  path.up.lossPpm = path.down.lossPpm = static_cast<uint32_t>(point.lossPct * 10000.0 + 0.5);
  const char* seed = std::getenv("KRV_BENCH_WAN_SEED");
  path.seed = seed ? std::strtoull(seed, nullptr, 10) : 27;
  std::string error;
  bool relaying = false;
  bed_->runInGw([&] { relaying = relay_.start(path, &error); });  // its sockets and threads live in gw
  ASSERT_TRUE(relaying) << error;

  krv::gateway::TestGateway* gateway = nullptr;
  std::vector<uint32_t> handles;
  startBulk(point.multiplier, krv::testing::kBedGwAddressA, kRelayPort, &gateway, &handles, point.window);
  if (HasFatalFailure()) return;

  const std::vector<RunFigures> runs = bulkRuns(*bed_, *gateway, counter_, handles, seconds,
                                                point.multiplier * std::max(point.window / 64, 1));
  std::printf("KRV_BENCH_JSON {\"binding\":\"production\",\"wan\":{\"rtt_ms\":%g,\"loss_pct\":%g,"
              "\"multiplier\":%u},\"window\":%u,\"frame_bytes\":1400,\"runs\":%s,\"relay\":{\"up\":%s,\"down\":%s},"
              "\"gateway_retransmits\":%llu,\"gateway_sack_resends\":%llu,\"gateway\":%s,\"engine\":%s}\n",
              point.rttMs, point.lossPct, point.multiplier, point.window, runsJson(runs).c_str(),
              relayJson(relay_.counters(krv::bench::WanDirection::kUp)).c_str(),
              relayJson(relay_.counters(krv::bench::WanDirection::kDown)).c_str(),
              static_cast<unsigned long long>(gateway->stats().transport.retransmits),
              static_cast<unsigned long long>(gateway->stats().transport.sackResends),
              gatewayReceiveJson(gateway->stats().transport).c_str(), engineRecoveryJson(handles).c_str());
  std::fflush(stdout);
  for (const uint32_t handle : handles) EXPECT_TRUE(closeConnection(handle));
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(TunnelTransportWan);
INSTANTIATE_TEST_SUITE_P(Wan, TunnelTransportWan, ::testing::ValuesIn(wanPoints()));

}  // namespace tunnel_transport_bench
