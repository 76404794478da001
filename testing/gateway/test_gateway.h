// The test gateway: the server side of the client's exchanges on its own
// POSIX UDP sockets and epoll thread, for tests, test tools (krv-testgw) and
// the demo; never linked into a shipped program. It shares the wire codec
// with the client, nothing else: not the engine's sockets, timers or
// connection code. Its timers read the process clock, so under a test's
// virtual clock its acknowledgement delays and resends wait for the test to
// move time.
//
// Impairment: each client's datagrams pass one seeded model
// (impairment_model.h) per client, up as they arrive and down as they
// leave, the k-th client seen with the plan's seed + k; a flipped check
// byte and silence come on top.
//
// Threads: the loop thread owns the sockets, the transport and the
// impairment; the timer thread only waits through the clock for the loop's
// next deadline and wakes it; the sending thread makes the loop's sends, in
// the order the loop made them, so that the system's work for each datagram
// (in a host bed, the receiving end's too) does not hold up the loop. Every public call may come from any thread: it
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
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/status.h"
#include "testing/gateway/gateway_config.h"
#include "testing/gateway/gateway_responders.h"
#include "testing/gateway/gateway_transport.h"
#include "testing/impairment/impairment_model.h"
#include "testing/impairment/impairment_plan.h"

namespace krv::gateway {

class RealtimeEchoResponder;

struct GatewayStats {
  size_t clients = 0;
  GatewayCounters transport;
  testing::ImpairmentCounters up;    // what clients sent, on its way in
  testing::ImpairmentCounters down;  // what the gateway sent, on its way out
  uint64_t checkFlipsUp = 0;
  uint64_t checkFlipsDown = 0;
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
  // Commands the gateway itself does not know, offered to the program that
  // runs it (its responders' commands) before they are refused: the answer
  // line, or nothing for "unknown". Set before startControl; runs on the
  // loop thread.
  using ControlExtension = std::function<bool(std::string_view command, std::string_view argument, std::string* answer)>;
  void setControlExtension(ControlExtension extension) { controlExtension_ = std::move(extension); }
  const ControlExtension& controlExtension() const { return controlExtension_; }

  GatewayStats stats();
  std::vector<uint32_t> clients();
  RecordingRpcResponder& recordedRpc() { return recordingRpc_; }
  // The built-in real-time echo (null without config.echoRealtime).
  RealtimeEchoResponder* realtimeEcho() { return realtimeEcho_.get(); }

  // Replaces the impairment: the directions the plan names get its profile,
  // the others none; a silence in the plan counts from now. Datagrams still
  // held by the old one leave at once; silence set before stays.
  void setImpairment(const testing::ImpairmentPlan& plan);
  // On: from now the gateway sends nothing (it still receives). Off: it
  // answers again, whatever silenced it.
  void setSilence(bool on);
  // The answers move; every client first hears the new address (control
  // item 0x8008, the point of presence a client that tracks its peer's
  // address follows).
  Status move(GatewayMove how);
  void abortAll(uint32_t reason, uint32_t status = 0);
  // Begins an orderly close of every client (Mortis; forgotten on PostMortem).
  void closeAll(uint32_t reason, uint32_t status = 0);
  // --- one client's orderly close (Mortis with the reason) ---
  Status closeClient(uint32_t clientId, uint32_t reason, uint32_t status = 0);
  Status sendData(uint32_t clientId, const std::vector<uint8_t>& payload, bool urgent = false);
  // One control item to a client (XOFF 1, XON 2, peer MTU 5...).
  Status sendControlItem(uint32_t clientId, uint16_t type, uint16_t value);
  // One binding message (a security header) to a client, in a Data frame of its own.
  Status sendBindingMessage(uint32_t clientId, const std::vector<uint8_t>& header);

  // The client's path: a heartbeat (with powerDown: the gateway powers
  // down), an Abort that passes only its own check (69: this address is
  // gone, 71: try the next), a control record with a value (0x8008...), and
  // the address the client's frames last came from ("" when unknown).
  Status sendHeartbeat(uint32_t clientId, bool powerDown);
  Status sendAddressAbort(uint32_t clientId, uint32_t reason);
  Status sendControlRecord(uint32_t clientId, uint16_t type, const std::vector<uint8_t>& value);
  std::string clientAddress(uint32_t clientId);
  // An Established of an older connection replayed to a client.
  Status sendStaleEstablished(uint32_t clientId);
  // An interface-change notification (type 83) to a client.
  Status sendInterfaceChange(uint32_t clientId, uint32_t a, uint32_t b, uint32_t c);

  // Echo and path MTU: received datagrams longer than `bytes` are dropped (0: none).
  void setDropDatagramsAbove(uint32_t bytes);
  // Record protection: the next `frames` sealed Data frames leave tampered
  // (GatewayTransport::tamperSealedFrames).
  void tamperSealedFrames(uint32_t frames);
  // --- real-time flows ---
  // A feedback frame from the real-time echo to one flow of a client: bits
  // 0x08 asks for more protection, 0x10 says lost packets were rebuilt,
  // neither lets the sender lower it. kStatusNotActive without the echo,
  // kStatusNotFound for an unknown client.
  Status sendRealtimeFeedback(uint32_t clientId, uint16_t token, uint8_t bits);

  // --- when connections began and were aborted ---
  // {"accepts":[ms,...],"aborts":[ms,...]}: the gateway clock of each new
  // connection's first Established and of each abort to every client.
  std::string connectionTimesJson();

  // Runs fn on the loop thread and waits for it (inline on the loop thread).
  void runOnLoop(const std::function<void()>& fn);
  // Runs fn on the loop thread later, in the order posted, without waiting
  // (also when called on the loop: after what the loop is doing now). Inline
  // when the loop is not running.
  void postOnLoop(std::function<void()> fn);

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

  // Where a send goes, taken on the loop thread so that the sending thread
  // reads nothing of the loop's: the socket, the client's address and the
  // source address the answer leaves from.
  struct SendTarget {
    int fd = -1;
    sockaddr_storage address{};
    socklen_t length = 0;
    int sourceFamily = 0;  // AF_INET or AF_INET6 with `source`, 0 without
    sockaddr_storage source{};
  };
  // A run of datagrams for the sending thread: `count` datagrams of
  // `segment` bytes (the last one may be shorter) in `bytes`.
  struct QueuedRun {
    SendTarget target;
    std::vector<uint8_t> bytes;
    size_t segment = 0;
    size_t count = 0;
  };

  void sendDatagram(const GatewayPeer& to, std::vector<uint8_t> bytes) override;
  void socketSend(const GatewayPeer& to, const std::vector<uint8_t>& bytes);
  // Loop thread: the gathered run goes to the sending thread.
  void flushSends();
  // Loop thread: flushSends, then waits until every queued send has left.
  void drainSends();
  void queueRun(const GatewayPeer& to, std::vector<uint8_t> bytes, size_t segment, size_t count);
  // Sending thread (or the caller once it has ended): one run, in one
  // segmented send when the system takes it, else datagram by datagram.
  void sendRun(const QueuedRun& run);
  static bool sendNow(const SendTarget& t, const uint8_t* bytes, size_t length, uint16_t segment);
  void sendLoop();
  void loop();
  void timerLoop();
  struct PeerImpairment {
    GatewayPeer peer;
    std::unique_ptr<testing::ImpairmentModel> model;
    testing::CheckByteFlipper flipUp;
    testing::CheckByteFlipper flipDown;
  };

  void receiveFrom(size_t socketIndex);
  bool impairing() const;
  PeerImpairment& impairmentOf(const GatewayPeer& peer);
  void releaseImpaired(PeerImpairment& p, testing::ImpairmentModel::Direction d, bool all, uint64_t now);
  void retireImpairment(uint64_t now);
  void applySilence(bool silent);
  // Loop thread: every client hears the address its answers will come from
  // (control item 0x8008), still from the old one; `moved` gives the socket
  // each listen socket's answers move to.
  void announceMove(const std::vector<size_t>& moved);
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
  std::unique_ptr<RealtimeEchoResponder> realtimeEcho_;  // with config.echoRealtime
  GatewayResponders responders_;
  std::unique_ptr<GatewayTransport> transport_;
  testing::ImpairmentPlan impairment_;
  std::vector<std::unique_ptr<PeerImpairment>> impaired_;  // in the order the clients were seen
  GatewayStats retired_;                                   // counters of models a new plan replaced
  bool silent_ = false;                                    // nothing goes down
  uint64_t silenceAtMs_ = UINT64_MAX;                      // silent_ from then on
  std::atomic<uint64_t> sendErrors_{0};
  // Datagrams the loop gathers while it handles one wake-up: a run to one
  // peer, all of one length but the last, leaves in one send that the
  // system cuts into those datagrams (UDP segmentation offload).
  struct SendRun {
    GatewayPeer to;
    size_t count = 0;
    size_t segment = 0;
    bool closed = false;  // the last datagram was shorter: nothing may follow it
    std::vector<uint8_t> bytes;
  };
  SendRun sendRun_;
  bool gathering_ = false;             // on the loop thread, inside a pass
  std::atomic<bool> segmentationRefused_{false};  // the system refused a segment size: one by one
  std::vector<std::vector<uint8_t>> receiveBuffers_;

  std::vector<Socket> sockets_;
  std::vector<size_t> answerFrom_;  // socket index -> the socket its answers leave from
  std::vector<std::string> bound_;  // listen addresses as bound
  int epoll_ = -1;
  int wakeFd_ = -1;
  int controlFd_ = -1;
  std::string controlPath_;
  std::function<void()> onQuit_;
  ControlExtension controlExtension_;
  std::unordered_map<int, ControlConnection> controls_;
  std::string error_;

  std::thread loopThread_;
  std::thread timerThread_;
  std::thread sendThread_;
  std::mutex sendMu_;
  std::condition_variable sendCv_;       // work for the sending thread
  std::condition_variable sendIdleCv_;   // the queue ran empty
  std::deque<QueuedRun> sendQueue_;
  std::vector<std::vector<uint8_t>> spareRunBuffers_;  // emptied buffers, their room kept
  bool sendBusy_ = false;                // the sending thread holds a run
  bool sending_ = false;                 // the sending thread runs (from start to the end of stop)
  bool sendStop_ = false;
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
