// The local service's round trip: IPC 16 (the test message) sent by the
// application over platform/xpc and answered by the extension's service
// (peer-checked connection, CBOR frames, schema check, serial handler
// queue, the IPC dispatcher), next to a raw ping-pong of the same frame
// bytes over a SOCK_SEQPACKET socket pair in the same run. Target: median
// below 30 us and at most twice the raw round trip.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "extension/ipc/ipc_dispatch.h"
#include "extension/xpc/xpc_service.h"
#include "platform/xpc/xpc_connection.h"
#include "platform/xpc/xpc_frame.h"
#include "platform/xpc/xpc_listener.h"
#include "provider/extension_state/vpn_extension_info.h"

namespace {

using krv::platform::xpc::CallStatus;
using krv::platform::xpc::Frame;
using krv::platform::xpc::FrameKind;
using krv::platform::xpc::Value;

const Value kTestMessage = Value::array({Value{{"MessageType", 16}}});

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
    for (auto _ : state) {
      auto result = app->callSync("SendIPC:withReply:", kTestMessage, std::chrono::seconds(5));
      if (result.status != CallStatus::Ok) {
        state.SkipWithError("a call failed");
        break;
      }
      benchmark::DoNotOptimize(result.arguments);
    }
    app->invalidate();
  }
  listener.stop();
  krv::setExtensionServices(nullptr);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_XpcIpcTestMessageRoundTrip)->UseRealTime();

// The same call and reply frames, written and read as they are.
void BM_RawSeqpacketPingPong(benchmark::State& state) {
  const std::vector<uint8_t> call =
      krv::platform::xpc::encodeFrame(Frame{FrameKind::Call, 1, "SendIPC:withReply:", kTestMessage});
  const std::vector<uint8_t> reply = krv::platform::xpc::encodeFrame(
      Frame{FrameKind::Reply, 1, "", Value::array({Value{{"Test Message Response", "Test Value"}}})});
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
  for (auto _ : state) {
    if (write(fds[0], call.data(), call.size()) != static_cast<ssize_t>(call.size()) ||
        read(fds[0], buffer.data(), buffer.size()) <= 0) {
      state.SkipWithError("the ping-pong failed");
      break;
    }
  }
  shutdown(fds[0], SHUT_RDWR);
  peer.join();
  close(fds[0]);
  close(fds[1]);
}
BENCHMARK(BM_RawSeqpacketPingPong)->UseRealTime();

}  // namespace
