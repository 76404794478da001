// krv_bench_http_download: one download with the system's own HTTP client
// (a data task that keeps no body byte), timed, for http_bench.py to set
// next to curl on the same road:
//
//   krv_bench_http_download --url URL [--tunnel DEVICE --dns ADDRESS] [--insecure]
//
// With --tunnel the connection goes through the tunnel the way the daemon's
// provider makes it (the platform's tunnel connection on DEVICE, names
// looked up through ADDRESS on it); without, over the socket streams.
// Certificates are judged against $KRV_TRUST_ANCHORS unless --insecure
// (trust off). Prints one line "KRV_BENCH_JSON {...}" with the bytes
// received, the seconds and the outcome; the exit status is 0 on success.
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "bench/support/bench_tunnel_provider.h"
#include "platform/dispatch/dispatch_impl.h"
#include "session/extension_state/vpn_extension_info.h"
#include "support/http/session/krv_url_session.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string url, device, dns;
  bool insecure = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--url" && i + 1 < argc) url = argv[++i];
    else if (a == "--tunnel" && i + 1 < argc) device = argv[++i];
    else if (a == "--dns" && i + 1 < argc) dns = argv[++i];
    else if (a == "--insecure") insecure = true;
    else {
      std::fprintf(stderr, "usage: %s --url URL [--tunnel DEVICE --dns ADDRESS] [--insecure]\n", argv[0]);
      return 2;
    }
  }
  auto dispatcher = krv::dispatch::DispatcherImpl::create(krv::dispatch::DispatcherImpl::Mode::kThreaded);
  krv::dispatch::setProcessDispatcher(dispatcher.get());
  const std::shared_ptr<PacketTunnelProvider> provider = krv::bench::BenchTunnelProvider::install(device, dns);
  using namespace krv::support;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<KRVLocalizedNetworkError> error;
  int64_t received = 0;
  int64_t status = 0;
  const auto start = std::chrono::steady_clock::now();
  {
    KRVURLSession session(KRVURLSessionConfiguration(!device.empty(), !insecure));
    auto task = session.dataTask(krv::platform::UrlRequest(krv::platform::Url::parse(url)), KRVURLSession::ALL_BYTES,
                                 0, [&](std::vector<uint8_t>, std::optional<HttpConnectionResponse> response,
                                        std::optional<KRVLocalizedNetworkError> e) {
                                   std::lock_guard g(mu);
                                   error = e;
                                   if (response) {
                                     status = response->statusCode;
                                     if (response->stats) received = response->stats->totalBytesRecv;
                                   }
                                   done = true;
                                   cv.notify_all();
                                 });
    if (!task) {
      std::fprintf(stderr, "no task for %s\n", url.c_str());
      return 2;
    }
    task->start();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("KRV_BENCH_JSON {\"bytes\": %lld, \"seconds\": %.6f, \"status\": %lld, \"error\": \"%s\"}\n",
              static_cast<long long>(received), seconds, static_cast<long long>(status),
              error ? debugString(*error).data() : "");
  std::fflush(stdout);
  VpnExtensionInfo::setProvider(nullptr);
  krv::dispatch::setProcessDispatcher(nullptr);
  dispatcher->stop();
  return error ? 1 : 0;
}
