// The test gateway: the server side of the client's exchanges on its own
// POSIX UDP sockets and epoll thread, for tests, test tools (krv-testgw) and
// the demo; never linked into a shipped program. It shares the wire codec
// with the client, nothing else: not the engine's sockets, timers or
// connection code. Its timers read the process clock, so under a test's
// virtual clock its acknowledgement delays and resends wait for the test to
// move time.
//
// Threads: the loop thread owns the sockets, the transport and the
// impairment; the timer thread only waits through the clock for the loop's
// next deadline and wakes it. Every public call may come from any thread: it
// runs on the loop thread (inline when already there) and returns when done.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "runtime/core/status.h"
#include "testing/gateway/gateway_config.h"
#include "testing/gateway/gateway_responders.h"
#include "testing/gateway/gateway_transport.h"
#include "testing/impairment/impairment.h"

namespace krv::gateway {

struct GatewayStats {
  size_t clients = 0;
  GatewayCounters transport;
  impairment::ImpairmentCounters inbound;
  impairment::ImpairmentCounters outbound;
  uint64_t sendErrors = 0;
};

// The stats as one line of JSON (the control socket's "stats" answer).
std::string gatewayStatsJson(const GatewayStats& stats);

// How answers move (impairment: the gateway's address changes).
enum class GatewayMove : uint8_t {
  kPort,     // answers leave from a second port of the same listen address
  kAddress,  // answers leave from the next listen address of the same family
};

class TestGateway final : private GatewayOutput {
 public:
  // Responders left null get the built-in ones: the pass-through binding
  // (with config.markerTrailer) and the recording RPC responder (echoing
  // with config.echoRpc).
  explicit TestGateway(GatewayConfig config, GatewayResponders responders = {});
  ~TestGateway() override;
  TestGateway(const TestGateway&) = delete;
  TestGateway& operator=(const TestGateway&) = delete;

  // Binds every listen address and starts the threads. On failure the
  // reason is in error() and nothing runs.
  Status start();
  // Stops the threads and closes the sockets; also done by the destructor.
  void stop();
  const std::string& error() const { return error_; }

  // The bound addresses, in the order of config.listen ("10.0.0.1:5008",
  // "[::1]:40123").
  std::vector<std::string> listenAddresses() const;
  uint16_t port(size_t index = 0) const;

  // Serves line commands on a Unix stream socket at path (see
  // gateway_control.h). `quit` runs onQuit on the loop thread.
  Status startControl(const std::string& path, std::function<void()> onQuit);

  GatewayStats stats();
  std::vector<uint32_t> clients();
  RecordingRpcResponder& recordedRpc() { return recordingRpc_; }

  // Replaces the impairment: the directions the spec names get its settings
  // (with silence counted from now), the others none. Outbound silence set
  // by setSilence stays.
  void setImpairment(const impairment::ImpairmentSpec& spec);
  // On: from now the gateway sends nothing (it still receives). Off: it answers again.
  void setSilence(bool on);
  Status move(GatewayMove how);
  void abortAll(uint32_t reason, uint32_t status = 0);
  Status sendData(uint32_t clientId, const std::vector<uint8_t>& payload);

  // Runs fn on the loop thread and waits for it (inline on the loop thread).
  void runOnLoop(const std::function<void()>& fn);

 private:
  struct Socket {
    int fd = -1;
    int family = 0;
    size_t listenIndex = 0;
    std::string address;  // as bound
  };
  struct ControlConnection {
    int fd = -1;
    std::string input;
  };

  void sendDatagram(const GatewayPeer& to, std::vector<uint8_t> bytes) override;
  void socketSend(const GatewayPeer& to, const std::vector<uint8_t>& bytes);
  void loop();
  void timerLoop();
  void receiveFrom(size_t socketIndex);
  static bool linkActive(const impairment::ImpairedLink& link, uint64_t now);
  void serviceTimers();
  void armTimer();
  void runPosted();
  void wake();
  Status openSocket(const std::string& address, size_t listenIndex, uint16_t portOverride, size_t* index);
  void acceptControl();
  void readControl(int fd);
  void closeControl(int fd);
  uint64_t nowMs() const;

  GatewayConfig config_;
  PassThroughBindingResponder passThrough_;
  RecordingRpcResponder recordingRpc_;
  GatewayResponders responders_;
  std::unique_ptr<GatewayTransport> transport_;
  impairment::ImpairedLink inbound_;
  impairment::ImpairedLink outbound_;
  std::vector<GatewayPeer> impairedPeersTable_;  // the peers of datagrams inside the links
  uint64_t silenceFromMs_ = impairment::kImpairmentNever;  // outbound silence of start and command
  uint64_t sendErrors_ = 0;
  std::vector<std::vector<uint8_t>> receiveBuffers_;

  std::vector<Socket> sockets_;
  std::vector<size_t> answerFrom_;  // socket index -> the socket its answers leave from
  std::vector<std::string> bound_;  // listen addresses as bound
  int epoll_ = -1;
  int wakeFd_ = -1;
  int controlFd_ = -1;
  std::string controlPath_;
  std::function<void()> onQuit_;
  std::unordered_map<int, ControlConnection> controls_;
  std::string error_;

  std::thread loopThread_;
  std::thread timerThread_;
  std::atomic<bool> stopping_{false};
  bool started_ = false;

  std::mutex postedMu_;
  std::deque<std::function<void()>> posted_;
  bool loopDone_ = false;

  std::mutex timerMu_;
  std::condition_variable timerCv_;
  uint64_t timerDeadlineNs_ = UINT64_MAX;
  bool timerStop_ = false;
};

}  // namespace krv::gateway
