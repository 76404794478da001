// The application's synchronous configuration read over the local service
// (XpcConfigBackend::getObject, what configStoreGetObject runs on in the
// application) next to a bare call on the same listener in the same run: the
// extension's real service in this process over an in-memory store. Counters:
// p50 and p99 of each in microseconds and the p50 ratio (target: at most 1.5,
// and a read's p99 at most 1 ms; opening Preferences makes about eight such
// reads). Also a disabled debug: of the application log next to an empty
// inline call (target: at most twice its time).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/config/xpc_config_backend.h"
#include "app/log/event_log.h"
#include "app/xpc/xpc_client.h"
#include "extension/ipc/ipc_dispatch.h"
#include "extension/xpc/xpc_service.h"
#include "platform/defaults/app_group.h"
#include "platform/defaults/memory_shared_defaults.h"
#include "core/status.h"
#include "services/extension/extension_services.h"
#include "config/config_backend.h"

namespace {

namespace x = krv::platform::xpc;
using Clock = std::chrono::steady_clock;

class Present final : public krv::app::ExtensionPresence {
 public:
  bool extensionPresent() override { return true; }
};

struct ServiceBench {
  ServiceBench() : services([](const char*) {}, "") {
    char pattern[] = "/tmp/krv-bench-appcfg-XXXXXX";
    root = ::mkdtemp(pattern);
    ::setenv("KRV_SERVICE_ROOT", root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    std::ofstream(root + "/install.manifest") << "ExtensionUid=" << ::getuid() << "\n";
    ::setenv("KRV_INSTALL_MANIFEST", (root + "/install.manifest").c_str(), 1);
    krv::platform::setAppGroupRoot(root + "/groups");
    auto store = std::make_shared<krv::platform::MemorySharedDefaults>();
    (void)store->setObject("krv\\Settings\\EnableDebugEvents", int64_t{1});
    krv::configStoreSetBackend(std::make_shared<krv::SharedDefaultsConfigBackend>(store));
    krv::setExtensionServices(&services);
    x::ListenerOptions options;
    options.socketPath = root + "/xpc/extension.sock";
    options.peerUid = ::getuid();
    options.applicationPath = std::filesystem::read_symlink("/proc/self/exe").string();
    listening = krv::xpcServiceListener().start(options);
    krv::app::setExtensionPresence(std::make_shared<Present>());
  }
  ~ServiceBench() {
    krv::app::KRVXPCClient::sharedInstance().stop();
    krv::xpcServiceListener().stop();
    krv::setExtensionServices(nullptr);
    std::filesystem::remove_all(root);
  }
  std::string root;
  krv::IpcExtensionServices services;
  bool listening = false;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

void BM_ConfigReadNextToPing(benchmark::State& state) {
  ServiceBench bench;
  krv::app::XpcConfigBackend store;
  krv::ConfigObject warm;
  (void)store.getObject("krv\\Settings\\EnableDebugEvents", krv::ConfigObjectType::Number, &warm);
  // The service takes one connection of its application: the bare ping goes
  // over the connection the store's reads use.
  const std::shared_ptr<x::Connection> ping = krv::app::KRVXPCClient::sharedInstance().connection();
  if (!bench.listening || !ping) {
    state.SkipWithError("the service could not be started");
    return;
  }
  std::vector<double> reads, pings;
  for (auto _ : state) {
    auto start = Clock::now();
    krv::ConfigObject value;
    const Status status = store.getObject("krv\\Settings\\EnableDebugEvents", krv::ConfigObjectType::Number, &value);
    reads.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    start = Clock::now();
    const auto result = ping->callSync("CheckPersistentConfigOption:withReply:",
                                             x::Value::array({"krv\\Settings\\EnableDebugEvents"}),
                                             std::chrono::milliseconds(2000));
    pings.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (status != 0 || result.status != x::CallStatus::Ok) {
      const std::string what = "a call failed: config read status " + std::to_string(status) + ", ping " +
                               (result.status == x::CallStatus::Ok ? "ok" : "failed");
      state.SkipWithError(what.c_str());
      return;
    }
  }
  state.counters["read_p50_us"] = percentile(reads, 0.5);
  state.counters["read_p99_us"] = percentile(reads, 0.99);
  state.counters["ping_p50_us"] = percentile(pings, 0.5);
  state.counters["ping_p99_us"] = percentile(pings, 0.99);
  state.counters["p50_ratio"] = percentile(reads, 0.5) / std::max(percentile(pings, 0.5), 1e-9);
}
BENCHMARK(BM_ConfigReadNextToPing)->Iterations(5000)->UseRealTime();

__attribute__((noinline)) void emptyCall(const std::string& text) { benchmark::DoNotOptimize(text.data()); }

void BM_DisabledDebug(benchmark::State& state) {
  krv::app::KRVEventLog log(nullptr, false);
  const std::string text = "a line nobody reads";
  for (auto _ : state) {
    log.debug(text);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DisabledDebug);

void BM_EmptyInlineCall(benchmark::State& state) {
  const std::string text = "a line nobody reads";
  for (auto _ : state) {
    emptyCall(text);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EmptyInlineCall);

}  // namespace
