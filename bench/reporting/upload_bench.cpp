// The sample upload: encode plus gzip of a 56 KB sample in MB/s next to
// zlib's deflate of the same JSON bytes alone (target at least 0.8); and a
// backlog of samples drained by the event dispatcher over one pooled TLS
// connection to the scripted HTTPS peer on the loopback, next to curl
// posting the same gzip bodies to the same peer with keep-alive in the same
// run (target at least 0.7 of curl's samples per second). The dispatcher's
// connections are made outside the tunnel here; through the tunnel the
// daemon's TCP connection adds the tunnel's cost to both sides alike.
#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <csignal>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/defaults/app_group.h"
#include "platform/defaults/memory_shared_defaults.h"
#include "platform/dispatch/dispatch_impl.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/memory_keychain.h"
#include "reporting/pipeline/event_dispatcher.h"
#include "reporting/pipeline/persistent_storage.h"
#include "reporting/pipeline/upload_encoding.h"
#include "support/tcp/stream_tcp_connection.h"
#include "support/tcp/tcp_connection_pool.h"
#include "testing/https_script/scripted_https_server.h"
#include "config/config_backend.h"
#include "config/config_store.h"
#include "config/server_setting_table.h"
#include "config/settings_encryption.h"

namespace {

using krv::reporting::ReportingEvent;
using krv::reporting::ReportingSample;
using krv::support::AnyCodable;
using krv::support::CodableType;
using krv::support::Date;

constexpr int kBacklog = 100;

// A sample of about 56 KB of JSON: flow events of many applications.
ReportingSample makeSample(double start) {
  ReportingSample sample(1, Date{start}, {});
  sample.endTime = Date{start + 60};
  for (int i = 0; i < 160; ++i) {
    krv::reporting::FieldsDictionary flow{
        {"event", AnyCodable(std::string("Close"), CodableType::String)},
        {"pid", AnyCodable(int64_t{1000 + i}, CodableType::Int64)},
        {"remote", AnyCodable(std::string("10.20.") + std::to_string(i % 250) + ".7", CodableType::String)},
        {"host", AnyCodable(std::string("service") + std::to_string(i) + ".corp.test", CodableType::String)},
        {"sent", AnyCodable(int64_t{i * 1377}, CodableType::Int64)},
        {"received", AnyCodable(int64_t{i * 91133}, CodableType::Int64)},
        {"duration", AnyCodable(int64_t{i * 17}, CodableType::Int64)}};
    krv::reporting::FieldsDictionary app{
        {"app.n" + std::to_string(i % 40) + ".flow", AnyCodable(flow, CodableType::Dictionary)}};
    sample.discreteEvents.push_back(std::make_shared<ReportingEvent>(app, Date{start + i % 60}));
  }
  return sample;
}

void BM_EncodeAndGzip(benchmark::State& state) {
  const ReportingSample sample = makeSample(800000000);
  size_t jsonBytes = 0;
  for (auto _ : state) {
    const auto json = ReportingSample::encode(sample);
    const auto zipped = krv::reporting::gzipCompress(*json);
    benchmark::DoNotOptimize(zipped);
    jsonBytes = json->size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * jsonBytes));
  state.counters["json_bytes"] = static_cast<double>(jsonBytes);
}
BENCHMARK(BM_EncodeAndGzip)->Unit(benchmark::kMicrosecond);

void BM_DeflateAlone(benchmark::State& state) {
  const auto json = ReportingSample::encode(makeSample(800000000));
  for (auto _ : state) {
    const auto zipped = krv::reporting::gzipCompress(*json);
    benchmark::DoNotOptimize(zipped);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json->size()));
}
BENCHMARK(BM_DeflateAlone)->Unit(benchmark::kMicrosecond);

// --- the drain ------------------------------------------------------------------------------------

struct Credentials {
  std::vector<uint8_t> der;
  EVP_PKEY* key = nullptr;
};

Credentials selfSigned() {
  Credentials out;
  out.key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, out.key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("reports.bench"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, out.key, EVP_sha256());
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  out.der.assign(der, der + length);
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

class FixedProfile final : public krv::ConfigProfileSource {
 public:
  std::string profileName() override { return "Bench"; }
};

void setSetting(uint32_t id, const std::string& utf8) {
  const std::u16string text(utf8.begin(), utf8.end());
  char name[9];
  krv::settingValueName(id, name, sizeof name);
  const char* subkey = krv::settingIsUserScoped(id) ? "UserSettings" : "Settings";
  if (krv::settingIsEncrypted(id)) {
    krv::configSetSecret(text.data(), static_cast<uint32_t>(text.size()), name, subkey,
                         krv::ConfigScope::ProfileCurrentSubkey, krv::kProtectSetting);
  } else {
    krv::configSetWideString(text.data(), static_cast<uint32_t>(text.size()), name, subkey,
                             krv::ConfigScope::ProfileCurrentSubkey);
  }
}

// The backlog drained by the dispatcher, then by curl, in the same run.
void BM_BacklogDrain(benchmark::State& state) {
  // curl closes its connection when it is done: the peer's write to it must
  // not end the process.
  signal(SIGPIPE, SIG_IGN);
  const std::filesystem::path root = std::filesystem::temp_directory_path() / ("krv-upload-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(root);
  krv::platform::setAppGroupRoot(root.string());
  krv::configStoreSetBackend(std::make_shared<krv::SharedDefaultsConfigBackend>(
      std::make_shared<krv::platform::MemorySharedDefaults>()));
  krv::configStoreSetProfileSource(std::make_shared<FixedProfile>());
  krv::platform::setProcessKeychain(std::make_shared<krv::platform::MemoryKeychain>());
  krv::configSetCurrentSubkey("GWS bench");
  const std::u16string version = u"14.56";
  krv::configSetWideString(version.data(), 5, "LastVersion", "Settings", krv::ConfigScope::ProfileCurrentSubkey);
  krv::configCreateEncryptionKey(krv::kSettingsKeyLength);
  auto dispatcher = krv::dispatch::DispatcherImpl::create(krv::dispatch::DispatcherImpl::Mode::kThreaded);
  krv::dispatch::setProcessDispatcher(dispatcher.get());
  krv::support::TcpConnectionPool::setConnectionMakerForTesting(
      [](const std::string& host, int64_t port, bool, const krv::support::KRVURLSessionConfiguration&) {
        return krv::support::StreamTCPConnection::create(host, port);
      });
  Credentials credentials = selfSigned();
  {
    krv::testing::ScriptedHttpsServer peer(credentials.der, credentials.key);
    setSetting(24876, peer.url());
    setSetting(24877, krv::testing::ScriptedHttpsServer::certificatePin(credentials.der));
    setSetting(24875, "bench-token");
    const std::string pid = "PID-BENCH";
    krv::configSetBinary(pid.data(), static_cast<uint32_t>(pid.size()), "PID", nullptr, krv::ConfigScope::Global);
    auto events = krv::reporting::EventDispatcher::create();
    events->start();
    // The bodies curl sends: the same gzip bytes the dispatcher sends.
    std::vector<std::string> bodies;
    const double now = Date::now().timeIntervalSinceReferenceDate;
    for (int i = 0; i < kBacklog; ++i) {
      ReportingSample sample = makeSample(std::floor(now) - 3600 + i);
      sample.baseline.reset();
      const auto json = ReportingSample::encode(sample);
      const auto zipped = krv::reporting::gzipCompress(*json);
      const std::string path = (root / ("body" + std::to_string(i) + ".gz")).string();
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(zipped->data()),
                                                  static_cast<std::streamsize>(zipped->size()));
      bodies.push_back(path);
    }
    double oursSeconds = 0;
    double curlSeconds = 0;
    for (auto _ : state) {
      state.PauseTiming();
      for (int i = 0; i < kBacklog; ++i) {
        ReportingSample sample = makeSample(std::floor(now) - 3600 + i);
        krv::reporting::PersistentStorage::saveSample(sample);
      }
      const size_t before = peer.requestCount();
      state.ResumeTiming();
      const auto started = std::chrono::steady_clock::now();
      events->deliverPendingData();
      while (peer.requestCount() < before + kBacklog) std::this_thread::sleep_for(std::chrono::microseconds(200));
      bool idle = false;
      while (!idle) events->syncOnQueue([&] { idle = !events->isSendInProgress(); });
      oursSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

      // curl: one process, one kept-alive connection, the same bodies.
      std::string command = "curl -sk --http1.1 -u PID-BENCH:bench-token";
      for (int i = 0; i < kBacklog; ++i) {
        if (i) command += " --next -sk --http1.1 -u PID-BENCH:bench-token";
        command += " -o /dev/null -H 'Content-Type: application/json' -H 'Content-Encoding: gzip' --data-binary @" +
                   bodies[static_cast<size_t>(i)] + " " + peer.url();
      }
      const auto curlStarted = std::chrono::steady_clock::now();
      const int status = std::system(command.c_str());
      curlSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - curlStarted).count();
      if (status != 0) state.SkipWithError("curl failed (is it installed?)");
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["ours_samples_per_s"] = kBacklog * iterations / oursSeconds;
    state.counters["curl_samples_per_s"] = kBacklog * iterations / curlSeconds;
    state.counters["ratio_to_curl"] = curlSeconds / oursSeconds;
    events->stop();
    peer.stop();
  }
  EVP_PKEY_free(credentials.key);
  krv::support::TcpConnectionPool::setConnectionMakerForTesting(nullptr);
  krv::dispatch::setProcessDispatcher(nullptr);
  dispatcher->stop();
  krv::configStoreSetBackend(nullptr);
  krv::configStoreSetProfileSource(nullptr);
  krv::platform::setProcessKeychain(nullptr);
  krv::platform::setAppGroupRoot("");
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_BacklogDrain)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
