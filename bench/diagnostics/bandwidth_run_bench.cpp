// krv_bench_bandwidth: one direction of the diagnostic bandwidth test, as the
// daemon's factory builds it (the HTTP client's transfer, the adapter's byte
// counter every 50 ms), for bandwidth_bench.py to set next to curl moving the
// same bytes over the same path:
//
//   krv_bench_bandwidth --server URL --token T --adapter NAME
//                       --direction download|upload --mb N --seconds S
//                       [--tunnel DEVICE --dns ADDRESS] [--log stderr]
//
// With --tunnel the transfer goes through the tunnel the way the daemon's
// provider makes it; the counter read is NAME's (the active adapter); --log
// stderr writes the process's log lines there. Prints
// one line "KRV_BENCH_JSON {...}" with the figure in bytes per second, its
// accuracy, the samples' byte span, the error, if any, and the samples
// ("trace": seconds and bytes from the baseline); exit status 0 when a
// figure was measured.
#include <net/if.h>

#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "bench/support/bench_tunnel_provider.h"
#include "diagnostics/model/bandwidth_test.h"
#include "diagnostics/checks/bandwidth/bandwidth_calculation.h"
#include "diagnostics/checks/bandwidth/bandwidth_test.h"
#include "platform/dispatch/dispatch_impl.h"
#include "session/extension_state/vpn_extension_info.h"
#include "support/logging/logger.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string server, token, adapter, direction, device, dns;
  int64_t mb = 0, seconds = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--server") server = v;
    else if (a == "--token") token = v;
    else if (a == "--adapter") adapter = v;
    else if (a == "--direction") direction = v;
    else if (a == "--mb") mb = std::stoll(v);
    else if (a == "--seconds") seconds = std::stoll(v);
    else if (a == "--tunnel") device = v;
    else if (a == "--dns") dns = v;
    else if (a == "--log" && v == "stderr") {
      using krv::support::Logger;
      Logger::setLoggingBlock([](int32_t level, const std::string& text) {
        std::fprintf(stderr, "log %d %s\n", level, text.c_str());
      });
      Logger::setLogWithIdBlock([](int32_t level, int32_t id, const std::vector<std::string>& arguments) {
        std::string line;
        for (const std::string& a : arguments) line += " " + a;
        std::fprintf(stderr, "log %d event %d%s\n", level, id, line.c_str());
      });
    }
  }
  const uint32_t adapterIndex = if_nametoindex(adapter.c_str());
  if (server.empty() || adapterIndex == 0 || (direction != "download" && direction != "upload") || mb < 1 ||
      seconds < 1) {
    std::fprintf(stderr,
                 "usage: %s --server URL --token T --adapter NAME --direction download|upload --mb N --seconds S "
                 "[--tunnel DEVICE --dns ADDRESS] [--log stderr]\n",
                 argv[0]);
    return 2;
  }
  auto dispatcher = krv::dispatch::DispatcherImpl::create(krv::dispatch::DispatcherImpl::Mode::kThreaded);
  krv::dispatch::setProcessDispatcher(dispatcher.get());
  const std::shared_ptr<PacketTunnelProvider> provider = krv::bench::BenchTunnelProvider::install(device, dns);
  using namespace krv::diagnostics;
  const bool download = direction == "download";
  nlohmann::json settingsJson{{"serverURL", server},          {"token", token},
                              {"passthrough", device.empty()}, {"maxReceiveMB", download ? mb : 0},
                              {"maxReceiveSeconds", seconds},  {"maxSendMB", download ? 0 : mb},
                              {"maxSendSeconds", seconds}};
  const std::optional<BandwidthTestSettings> settings = BandwidthTestSettings::decodeJson(settingsJson);
  if (!settings) return 2;
  auto result = std::make_shared<BandwidthTestResult>();
  const krv::support::KRVURLSessionConfiguration config(!device.empty(), settings->requireTrustedCert);
  std::shared_ptr<BandwidthTest> test;
  if (download) {
    test = DownloadBandwidthTest::create(*settings, server, result, adapterIndex, BandwidthTest::systemParts(config));
  } else {
    test = UploadBandwidthTest::create(*settings, server, result, adapterIndex, BandwidthTest::systemParts(config));
  }
  // As in the daemon: the test blocks a queue of its own while the main
  // queue (parked here) runs its counter polling.
  std::thread runner([&] {
    test->execute(krv::reporting::TessaruConnectionState{});
    dispatcher->stopMain();
  });
  dispatcher->runMain();
  runner.join();
  const double rate = download ? result->receiveBytesPerSecond : result->sendBytesPerSecond;
  const bool accurate = download ? result->receiveIsAccurate : result->sendIsAccurate;
  const std::vector<ByteCountSample> samples = test->byteCountSamples();
  // Each sample as [seconds, bytes] from the baseline (the counter unwrapped).
  nlohmann::json trace = nlohmann::json::array();
  const std::vector<ByteCountSample> steps = BandwidthCalculation::unwrapped(samples);
  for (const ByteCountSample& s : steps) {
    trace.push_back({s.timestamp - steps.front().timestamp, s.bytes - steps.front().bytes});
  }
  nlohmann::json out{{"bytesPerSecond", rate},
                     {"isAccurate", accurate},
                     {"samples", samples.size()},
                     {"range", test->byteCountSamplesRange().value_or(-1)},
                     {"seconds", samples.size() > 1 ? samples.back().timestamp - samples.front().timestamp : 0.0},
                     {"error", result->errorDescription.value_or("")},
                     {"trace", trace}};
  std::printf("KRV_BENCH_JSON %s\n", out.dump().c_str());
  std::fflush(stdout);
  test.reset();
  VpnExtensionInfo::setProvider(nullptr);
  krv::dispatch::setProcessDispatcher(nullptr);
  dispatcher->stop();
  return rate > 0 ? 0 : 1;
}
