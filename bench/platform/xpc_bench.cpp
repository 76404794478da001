// The local service's round trip: IPC 16 (the test message) sent by the
// application over platform/xpc and answered by the extension's service
// (peer-checked connection, CBOR frames, schema check, serial handler
// queue, the IPC dispatcher), next to a raw ping-pong of the same frame
// bytes over a SOCK_SEQPACKET socket pair in the same run. Target: median
// below 30 us and at most twice the raw round trip. Between the two, the
// transport alone (the same frames answered by a handler that replies at
// once) shows what the service and its dispatcher add. Each benchmark also
// reports the median of its single round trips as "p50_us".
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "extension/ipc/ipc_dispatch.h"
#include "extension/xpc/xpc_service.h"
#include "platform/xpc/xpc_connection.h"
#include "platform/xpc/xpc_frame.h"
#include "platform/xpc/xpc_listener.h"
#include "session/extension_state/vpn_extension_info.h"

namespace {

using krv::platform::xpc::CallStatus;
using krv::platform::xpc::Frame;
using krv::platform::xpc::FrameKind;
using krv::platform::xpc::Value;

const Value kTestMessage = Value::array({Value{{"MessageType", 16}}});
const Value kTestReply = Value::array({Value{{"Test Message Response", "Test Value"}}});

// The round trips of one run, each timed on its own, for their median.
class RoundTrips {
 public:
  explicit RoundTrips(benchmark::State& state) : state_(state) { times_.reserve(1 << 16); }
  ~RoundTrips() {
    if (times_.empty()) return;
    auto middle = times_.begin() + static_cast<std::ptrdiff_t>(times_.size() / 2);
    std::nth_element(times_.begin(), middle, times_.end());
    state_.counters["p50_us"] = std::chrono::duration<double, std::micro>(*middle).count();
  }
  template <typename RoundTrip>
  bool time(RoundTrip&& roundTrip) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = roundTrip();
    times_.push_back(std::chrono::steady_clock::now() - start);
    return ok;
  }

 private:
  benchmark::State& state_;
  std::vector<std::chrono::steady_clock::duration> times_;
};

void BM_XpcIpcTestMessageRoundTrip(benchmark::State& state) {
  char pattern[] = "/tmp/krv-bench-xpc-XXXXXX";
  const std::string root = mkdtemp(pattern);
  krv::IpcExtensionServices services([](const char*) {}, "");
  krv::setExtensionServices(&services);
  krv::platform::xpc::ListenerOptions options;
  options.socketPath = root + "/extension.sock";
  options.peerUid = getuid();
  options.applicationPath = std::filesystem::read_symlink("/proc/self/exe").string();
  krv::XpcServiceListener& listener = krv::xpcServiceListener();
  if (!listener.start(options)) {
    state.SkipWithError("the service could not listen");
    return;
  }
  auto app = krv::platform::xpc::connectToService(options.socketPath);
  if (!app) {
    state.SkipWithError("the service refused the connection");
  } else {
    app->resume();
    RoundTrips trips(state);
    for (auto _ : state) {
      const bool ok = trips.time([&] {
        auto result = app->callSync("SendIPC:withReply:", kTestMessage, std::chrono::seconds(5));
        benchmark::DoNotOptimize(result.arguments);
        return result.status == CallStatus::Ok;
      });
      if (!ok) {
        state.SkipWithError("a call failed");
        break;
      }
    }
    app->invalidate();
  }
  listener.stop();
  krv::setExtensionServices(nullptr);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_XpcIpcTestMessageRoundTrip)->UseRealTime();

// The transport alone: the same call over a peer-checked connection,
// answered with the same reply by a handler that does nothing else.
void BM_XpcTransportRoundTrip(benchmark::State& state) {
  char pattern[] = "/tmp/krv-bench-xpc-XXXXXX";
  const std::string root = mkdtemp(pattern);
  krv::platform::xpc::ListenerOptions options;
  options.socketPath = root + "/echo.sock";
  options.peerUid = getuid();
  options.applicationPath = std::filesystem::read_symlink("/proc/self/exe").string();
  krv::platform::xpc::SchemaTable schema;
  namespace x = krv::platform::xpc;
  schema["SendIPC:withReply:"] = {{x::kClassDictionary | x::kClassString | x::kClassNumber}, true, {}};
  std::mutex mutex;
  std::vector<std::shared_ptr<krv::platform::xpc::Connection>> accepted;
  auto listener = krv::platform::xpc::Listener::start(
      options, [&](std::shared_ptr<krv::platform::xpc::Connection> connection) {
        connection->setExportedSchema(schema);
        connection->setHandler([](krv::platform::xpc::Incoming& call) { call.reply(kTestReply); });
        connection->resume();
        std::lock_guard lock(mutex);
        accepted.push_back(std::move(connection));
      });
  auto app = listener ? krv::platform::xpc::connectToService(options.socketPath) : nullptr;
  if (!app) {
    state.SkipWithError("no transport");
  } else {
    app->resume();
    RoundTrips trips(state);
    for (auto _ : state) {
      const bool ok = trips.time([&] {
        auto result = app->callSync("SendIPC:withReply:", kTestMessage, std::chrono::seconds(5));
        benchmark::DoNotOptimize(result.arguments);
        return result.status == CallStatus::Ok;
      });
      if (!ok) {
        state.SkipWithError("a call failed");
        break;
      }
    }
    app->invalidate();
  }
  listener.reset();
  {
    std::lock_guard lock(mutex);
    for (auto& connection : accepted) connection->invalidate();
    accepted.clear();
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_XpcTransportRoundTrip)->UseRealTime();

// The same call and reply frames, written and read as they are.
void BM_RawSeqpacketPingPong(benchmark::State& state) {
  const std::vector<uint8_t> call =
      krv::platform::xpc::encodeFrame(Frame{FrameKind::Call, 1, "SendIPC:withReply:", kTestMessage});
  const std::vector<uint8_t> reply = krv::platform::xpc::encodeFrame(
      Frame{FrameKind::Reply, 1, "", kTestReply});
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("no socket pair");
    return;
  }
  std::thread peer([fd = fds[1], &reply] {
    std::vector<uint8_t> buffer(65536);
    while (read(fd, buffer.data(), buffer.size()) > 0) {
      if (write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) break;
    }
  });
  std::vector<uint8_t> buffer(65536);
  {
    RoundTrips trips(state);
    for (auto _ : state) {
      const bool ok = trips.time([&] {
        return write(fds[0], call.data(), call.size()) == static_cast<ssize_t>(call.size()) &&
               read(fds[0], buffer.data(), buffer.size()) > 0;
      });
      if (!ok) {
        state.SkipWithError("the ping-pong failed");
        break;
      }
    }
  }
  shutdown(fds[0], SHUT_RDWR);
  peer.join();
  close(fds[0]);
  close(fds[1]);
}
BENCHMARK(BM_RawSeqpacketPingPong)->UseRealTime();

}  // namespace
