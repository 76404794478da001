// The ICMP probe engines in the namespace it runs in, for probes_bench.py
// (scripts/bench diagnostics): a program of its own, not a Google Benchmark
// table. It brings up what the engines need in this process (heaps, the
// socket layer, the timer service) and prints one line per result:
//
//   krv_bench_probes ping ADDRESS COUNT INTERVAL_MS TUNNEL_MODE
//     "echo N RTT_MS" per answered echo, "lost N" per other; the engine's
//     own round-trip times (whole milliseconds) and, beside them, the times
//     this program measures at microsecond resolution from the send to the
//     report ("echo N RTT_MS US").
//   krv_bench_probes traceroute ADDRESS MAX_HOPS TUNNEL_MODE
//     "hop H ADDRESS RTT_MS" per answered echo, "hop H * -1" per other.
//   krv_bench_probes pace ADDRESS COUNT INTERVAL_MS TUNNEL_MODE
//     "sent N US" per echo request: when it left, from the first.
//
// Tunnel mode 0 binds to utun0 (the daemon's tunnel in this namespace).
#include <net/if.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "diagnostics/probes/icmp/icmp_session_source.h"
#include "diagnostics/probes/icmp/ping_engine.h"
#include "diagnostics/probes/icmp/traceroute_engine.h"
#include "net/routes/adapter_enum.h"
#include "net/routes/adapter_table.h"
#include "core/heap.h"
#include "core/timer.h"
#include "base/ip/address_text.h"
#include "sil/service/sil_service.h"
#include "sil/sock/completion_context_impl.h"
#include "sil/sock/socket.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t benchMicrosSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// An echo session that notes when each request leaves and when its first
// answer arrives.
class TimedSession final : public sil::icmp::Session {
 public:
  TimedSession(std::shared_ptr<sil::icmp::Session> inner, Clock::time_point origin)
      : inner_(std::move(inner)), origin_(origin) {}
  uint16_t getFamily() override { return inner_->getFamily(); }
  void startClose(const std::function<void()>& done) override { inner_->startClose(done); }
  std::shared_ptr<EchoRequest> createEchoRequest(const SilAddress& destination, uint16_t dataLength, uint8_t hopLimit,
                                                 uint8_t reserved, uint8_t typeOfService) override {
    auto request = inner_->createEchoRequest(destination, dataLength, hopLimit, reserved, typeOfService);
    if (!request) return nullptr;
    std::lock_guard<std::mutex> g(mu_);
    const size_t number = requests_++;
    return std::make_shared<TimedRequest>(request, this, number);
  }

  struct Timing {
    int64_t sentUs = -1;
    int64_t answeredUs = -1;
  };
  std::map<size_t, Timing> timings() {
    std::lock_guard<std::mutex> g(mu_);
    return timings_;
  }

 private:
  class TimedRequest final : public EchoRequest {
   public:
    TimedRequest(std::shared_ptr<EchoRequest> inner, TimedSession* session, size_t number)
        : inner_(std::move(inner)), session_(session), number_(number) {}
    void start(const void* data, const sil::icmp::SentCallback& onSent,
               const sil::icmp::EchoReplyCallback& onReply) override {
      session_->note(number_, true);
      inner_->start(data, onSent,
                    [session = session_, number = number_, onReply](int status, const SilAddress& from, uint8_t type, uint8_t code, void* payload,
                                    uint16_t length, int64_t roundTripNs) {
                      if (status >= 0) session->note(number, false);
                      onReply(status, from, type, code, payload, length, roundTripNs);
                    });
    }
    void cancel(int status) override { inner_->cancel(status); }

   private:
    std::shared_ptr<EchoRequest> inner_;
    TimedSession* session_;
    size_t number_;
  };

  void note(size_t number, bool sent) {
    const int64_t at = benchMicrosSince(origin_);
    std::lock_guard<std::mutex> g(mu_);
    Timing& t = timings_[number];
    if (sent) {
      t.sentUs = at;
    } else if (t.answeredUs < 0) {
      t.answeredUs = at;
    }
  }

  std::shared_ptr<sil::icmp::Session> inner_;
  const Clock::time_point origin_;
  std::mutex mu_;
  size_t requests_ = 0;
  std::map<size_t, Timing> timings_;
};

template <class Results>
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Results> results;
  void set(const Results& r) {
    std::lock_guard<std::mutex> g(mu);
    results = r;
    cv.notify_all();
  }
  Results wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return results.has_value(); });
    return *results;
  }
};

int benchUsage() {
  std::fprintf(stderr,
               "usage: krv_bench_probes ping|pace ADDRESS COUNT INTERVAL_MS TUNNEL_MODE\n"
               "       krv_bench_probes traceroute ADDRESS MAX_HOPS TUNNEL_MODE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return benchUsage();
  const std::string mode = argv[1];
  SilAddress target{};
  if (silAddressParseText(argv[2], std::strlen(argv[2]), &target, 0) != kStatusSuccess) return benchUsage();
  const int tunnelMode = std::atoi(argv[argc - 1]);

  if (heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast) != kStatusSuccess) return 1;
  SILSock::CTOSSTaskOffload offload;
  SILSock::registerTaskOffload(&offload);
  if (silSockStart() != kStatusSuccess || failed(tmrConfigure()) || failed(tmrStart())) return 1;
  tunnelInterfaceIndex.store(if_nametoindex("utun0"));

  const Clock::time_point origin = Clock::now();
  std::shared_ptr<TimedSession> timed;
  diags::icmp::setIcmpSessionFactory([&](uint16_t family, int tunnel) -> std::shared_ptr<sil::icmp::Session> {
    auto inner = sil::icmp::Session::create(
        family, tunnel == 0 ? sil::icmp::TunnelMode::InsideTunnel : sil::icmp::TunnelMode::OutsideTunnel);
    if (!inner) return nullptr;
    timed = std::make_shared<TimedSession>(inner, origin);
    return timed;
  });

  int status = 0;
  if ((mode == "ping" || mode == "pace") && argc == 6) {
    diags::icmp::PingTest::TestParameters p;
    p.m_remoteHostAddress = target;
    p.m_numAttempts = static_cast<uint32_t>(std::atoi(argv[3]));
    p.m_intraEchoDelay = std::atoi(argv[4]);
    p.m_echoTimeout = 1000;
    p.m_tunnelMode = tunnelMode;
    Waiter<diags::icmp::PingTest::TestResults> waiter;
    auto engine = diags::icmp::PingTest::create(p);
    if (!engine) return 1;
    engine->start([&](const diags::icmp::PingTest::TestResults& r) { waiter.set(r); });
    const auto results = waiter.wait();
    const auto timings = timed ? timed->timings() : std::map<size_t, TimedSession::Timing>{};
    if (mode == "pace") {
      for (const auto& [n, t] : timings) std::printf("sent %zu %lld\n", n, static_cast<long long>(t.sentUs));
    } else {
      // The engine's records come in arrival order; its paced echoes do not overlap.
      size_t n = 0;
      for (const auto& echo : results.echoResponses) {
        const auto t = timings.count(n) ? timings.at(n) : TimedSession::Timing{};
        if (echo.isEchoReply()) {
          std::printf("echo %zu %.3f %lld\n", n, static_cast<double>(echo.roundTripTimeUs) / 1000.0,
                      static_cast<long long>(t.answeredUs >= 0 ? t.answeredUs - t.sentUs : -1));
        } else {
          std::printf("lost %zu\n", n);
        }
        ++n;
      }
    }
    status = failed(results.status) ? 1 : 0;
  } else if (mode == "traceroute" && argc == 5) {
    diags::icmp::TracerouteTest::TestParameters p;
    p.remoteHostAddress = target;
    p.numAttempts = 3;
    p.maxHopLimit = static_cast<uint8_t>(std::atoi(argv[3]));
    p.echoTimeout = 1000;
    p.minInterEchoDelay = 100;
    p.maxInterEchoDelay = 100;
    p.minInterHopLimitDelay = 100;
    p.tunnelMode = tunnelMode;
    Waiter<diags::icmp::TracerouteTest::TestResults> waiter;
    auto engine = diags::icmp::TracerouteTest::create(p);
    if (!engine) return 1;
    engine->start([&](const diags::icmp::TracerouteTest::TestResults& r) { waiter.set(r); },
                  [](uint8_t, uint32_t, Status, const SilAddress&, uint8_t, uint8_t, const void*, uint16_t, int64_t) {});
    const auto results = waiter.wait();
    for (size_t h = 0; h < results.hops.size(); ++h) {
      for (const auto& echo : results.hops[h]) {
        if (echo.status >= 0 && echo.status != kStatusPending) {
          std::printf("hop %zu %s %.3f\n", h + 1, diags::icmp::probeAddressText(echo.remoteAddress).c_str(),
                      static_cast<double>(echo.roundTripTimeUs) / 1000.0);
        } else {
          std::printf("hop %zu * -1\n", h + 1);
        }
      }
    }
    status = failed(results.status) ? 1 : 0;
  } else {
    status = benchUsage();
  }
  diags::icmp::setIcmpSessionFactory(nullptr);
  timed.reset();
  adapterTableShutdown();
  tmrShutdown();
  tmrCleanup();
  silSockStop();
  SILSock::registerTaskOffload(nullptr);
  heapsDestroy();
  return status;
}
