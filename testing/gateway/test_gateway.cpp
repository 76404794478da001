#ifndef KRV_TESTING_ONLY
#error "the test gateway is test code: only testing/ and tests/ build it"
#endif

#include "testing/gateway/test_gateway.h"

#include <arpa/inet.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "testing/gateway/gateway_address.h"
#include "testing/gateway/gateway_control.h"
#include "testing/gateway/realtime_echo_responder.h"

// Lock rules: postedMu_ guards the posted calls and the mark of the loop's
// end, timerMu_ the timer thread's deadline; neither is held while anything
// else runs. Everything else is the loop thread's alone once start() has
// returned (a call made after the loop ended runs on its caller's thread,
// with no loop left to race).

namespace krv::gateway {
namespace {

// What an epoll event's data names: the kind in the high word.
enum : uint64_t {
  kLoopWake = 1,
  kLoopSocket = 2,
  kLoopControlListen = 3,
  kLoopControlConnection = 4,
};

constexpr size_t kLoopBatch = 32;
constexpr size_t kLoopDatagramMax = 65536;
// What a client's scaled window may send at once (8192 frames at a
// multiplier of 128): root goes past the system's limit on receive buffers,
// which held about three thousand and lost the rest of a burst.
constexpr int kLoopReceiveBuffer = 32 << 20;
constexpr size_t kControlLineMax = 4096;

uint64_t loopTag(uint64_t kind, uint64_t value) { return kind << 32 | value; }

bool loopAddToEpoll(int epoll, int fd, uint64_t tag) {
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = tag;
  return epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e) == 0;
}

nlohmann::json statsImpairmentJson(const testing::ImpairmentCounters& c, uint64_t checkFlips) {
  return {{"submitted", c.submitted}, {"delivered", c.delivered},   {"lost", c.lost},
          {"too_large", c.tooLarge},  {"silenced", c.silenced},     {"reordered", c.reordered},
          {"duplicated", c.duplicated}, {"truncated", c.truncated}, {"corrupted", c.corrupted},
          {"check_flipped", checkFlips}};
}

void statsAdd(testing::ImpairmentCounters& sum, const testing::ImpairmentCounters& c) {
  sum.submitted += c.submitted;
  sum.delivered += c.delivered;
  sum.lost += c.lost;
  sum.reordered += c.reordered;
  sum.duplicated += c.duplicated;
  sum.truncated += c.truncated;
  sum.corrupted += c.corrupted;
  sum.tooLarge += c.tooLarge;
  sum.silenced += c.silenced;
}

// Datagrams a direction of a model still holds.
uint64_t impairmentHeld(const testing::ImpairmentCounters& c) {
  return c.submitted + c.duplicated - c.delivered - c.lost - c.tooLarge - c.silenced;
}

bool peerSame(const GatewayPeer& a, const GatewayPeer& b) {
  return a.socket == b.socket && a.length == b.length && std::memcmp(&a.address, &b.address, a.length) == 0;
}

}  // namespace

std::string gatewayStatsJson(const GatewayStats& s) {
  const GatewayCounters& t = s.transport;
  nlohmann::json j = {
      {"clients", s.clients},
      {"datagrams_in", t.datagramsIn},
      {"frames_dropped", t.framesDropped},
      {"unknown_connection", t.unknownConnection},
      {"unknown_connection_aborts", t.unknownConnectionAborts},
      {"syncs", t.syncs},
      {"established_sent", t.establishedSent},
      {"established_resent", t.establishedResent},
      {"data_in", t.dataIn},
      {"delivered", t.delivered},
      {"delivered_bytes", t.deliveredBytes},
      {"duplicates", t.duplicates},
      {"out_of_order", t.outOfOrder},
      {"beyond_window", t.beyondWindow},
      {"acks_sent", t.acksSent},
      {"acks_in", t.acksIn},
      {"heartbeats_in", t.heartbeatsIn},
      {"data_out", t.dataOut},
      {"retransmits", t.retransmits},
      {"mortis_in", t.mortisIn},
      {"postmortems_sent", t.postMortemsSent},
      {"aborts_in", t.abortsIn},
      {"aborts_sent", t.abortsSent},
      {"unsupported_frames", t.unsupportedFrames},
      {"binding_refused", t.bindingRefused},
      {"control_errors", t.controlErrors},
      {"fragments_in", t.fragmentsIn},
      {"fragmented_frames_in", t.fragmentedFramesIn},
      {"fragments_out", t.fragmentsOut},
      {"mortis_sent", t.mortisSent},
      {"postmortems_in", t.postMortemsIn},
      {"client_moves", t.clientMoves},
      {"heartbeats_sent", t.heartbeatsSent},
      {"address_aborts_sent", t.addressAbortsSent},
      {"sacks_sent", t.sacksSent},
      {"sacks_in", t.sacksIn},
      {"sack_resends", t.sackResends},
      {"tail_gaps_seen", t.tailGapsSeen},
      {"gaps_repaired", t.gapsRepaired},
      {"gap_repair_ms", t.gapRepairMs},
      {"gaps_repaired_slowly", t.gapsRepairedSlowly},
      {"resent_unasked", t.resentUnasked},
      {"compressed_in", t.compressedIn},
      {"compressed_out", t.compressedOut},
      {"decompress_errors", t.decompressErrors},
      {"xoffs_in", t.xoffsIn},
      {"stale_established_sent", t.staleEstablishedSent},
      {"interface_changes_sent", t.interfaceChangesSent},
      {"tampered_out", t.tamperedOut},
      {"send_errors", s.sendErrors},
      {"impairment",
       {{"up", statsImpairmentJson(s.up, s.checkFlipsUp)}, {"down", statsImpairmentJson(s.down, s.checkFlipsDown)}}},
  };
  return j.dump();
}

TestGateway::TestGateway(GatewayConfig config, GatewayResponders responders)
    : config_(std::move(config)), passThrough_(config_.markerTrailer), recordingRpc_(config_.echoRpc, config_.recordRpc),
      responders_(responders) {
  if (!responders_.binding) responders_.binding = &passThrough_;
  if (!responders_.rpc) responders_.rpc = &recordingRpc_;
  if (!responders_.realtime && config_.echoRealtime) {
    realtimeEcho_ = std::make_unique<RealtimeEchoResponder>(config_.realtimeEcho);
    responders_.realtime = realtimeEcho_.get();
  }
}

TestGateway::~TestGateway() { stop(); }

uint64_t TestGateway::nowMs() const { return processClock().monotonicMs(); }

Status TestGateway::openSocket(const std::string& text, size_t listenIndex, uint16_t portOverride, size_t* index) {
  sockaddr_storage address;
  socklen_t length = 0;
  if (!parseGatewayAddress(text, &address, &length)) {
    error_ = "not an address: " + text;
    return kStatusInvalidArg;
  }
  if (portOverride != UINT16_MAX) {
    if (address.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in&>(address).sin_port = htons(portOverride);
    } else {
      reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(portOverride);
    }
  }
  const int fd = socket(address.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error_ = "socket: " + std::string(std::strerror(errno));
    return kStatusSilFailure;
  }
  const int one = 1;
  if (address.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // Where each datagram was sent to, for the answer's source address.
  if (address.ss_family == AF_INET) setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  if (address.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kLoopReceiveBuffer, sizeof kLoopReceiveBuffer) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kLoopReceiveBuffer, sizeof kLoopReceiveBuffer);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    const int bindError = errno;
    error_ = "bind " + text + ": " + std::strerror(bindError);
    close(fd);
    return bindError == EADDRINUSE ? kStatusSilAddressInUse : kStatusSilBadAddress;
  }
  socklen_t boundLength = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &boundLength);
  *index = sockets_.size();
  sockets_.push_back({fd, address.ss_family, listenIndex, formatGatewayAddress(address)});
  answerFrom_.push_back(*index);
  if (epoll_ >= 0 && !loopAddToEpoll(epoll_, fd, loopTag(kLoopSocket, *index))) {
    error_ = "epoll: " + std::string(std::strerror(errno));
    return kStatusSilFailure;
  }
  return kStatusSuccess;
}

Status TestGateway::start() {
  if (started_) return kStatusWrongState;
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_ < 0 || wakeFd_ < 0 || !loopAddToEpoll(epoll_, wakeFd_, loopTag(kLoopWake, 0))) {
    error_ = "epoll: " + std::string(std::strerror(errno));
    stop();
    return kStatusSilFailure;
  }
  for (size_t i = 0; i < config_.listen.size(); ++i) {
    size_t index = 0;
    const Status s = openSocket(config_.listen[i], i, UINT16_MAX, &index);
    if (failed(s)) {
      stop();
      return s;
    }
    bound_.push_back(sockets_[index].address);
  }
  transport_ = std::make_unique<GatewayTransport>(config_, responders_, static_cast<GatewayOutput&>(*this));
  if (config_.silenceAfterMs >= 0) silenceAtMs_ = nowMs() + static_cast<uint64_t>(config_.silenceAfterMs);
  setImpairment(config_.impairment);

  started_ = true;
  timerThread_ = std::thread([this] { timerLoop(); });
  {
    std::lock_guard<std::mutex> g(sendMu_);
    sendStop_ = false;
    sending_ = true;
  }
  sendThread_ = std::thread([this] { sendLoop(); });
  loopThread_ = std::thread([this] { loop(); });
  return kStatusSuccess;
}

void TestGateway::stop() {
  if (loopThread_.joinable()) {
    stopping_ = true;
    wake();
    loopThread_.join();
  }
  if (sendThread_.joinable()) {
    // What the loop queued leaves first; later sends are made by the caller.
    {
      std::lock_guard<std::mutex> g(sendMu_);
      sendStop_ = true;
    }
    sendCv_.notify_all();
    sendThread_.join();
    std::lock_guard<std::mutex> g(sendMu_);
    sending_ = false;
  }
  if (timerThread_.joinable()) {
    {
      std::lock_guard<std::mutex> g(timerMu_);
      timerStop_ = true;
    }
    timerCv_.notify_all();
    timerThread_.join();
  }
  for (Socket& s : sockets_) close(s.fd);
  sockets_.clear();
  for (auto& [fd, c] : controls_) close(fd);
  controls_.clear();
  if (controlFd_ >= 0) {
    close(controlFd_);
    unlink(controlPath_.c_str());
    controlFd_ = -1;
  }
  if (wakeFd_ >= 0) close(wakeFd_);
  if (epoll_ >= 0) close(epoll_);
  wakeFd_ = epoll_ = -1;
  started_ = false;
}

std::vector<std::string> TestGateway::listenAddresses() const { return bound_; }

uint16_t TestGateway::port(size_t index) const {
  if (index >= bound_.size()) return 0;
  sockaddr_storage address;
  socklen_t length = 0;
  if (!parseGatewayAddress(bound_[index], &address, &length)) return 0;
  return address.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port)
                                      : ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
}

void TestGateway::wake() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
}

void TestGateway::runOnLoop(const std::function<void()>& fn) {
  if (!loopThread_.joinable() || std::this_thread::get_id() == loopThread_.get_id()) {
    fn();  // not running, or already on the loop
    return;
  }
  std::promise<void> done;
  bool loopEnded = false;
  {
    std::lock_guard<std::mutex> g(postedMu_);
    loopEnded = loopDone_;
    if (!loopEnded) {
      posted_.push_back([&] {
        fn();
        drainSends();  // what it sent has left when the caller goes on
        done.set_value();
      });
    }
  }
  if (loopEnded) {
    fn();  // nothing of the loop runs any more beside the caller
    return;
  }
  wake();
  done.get_future().wait();
}

void TestGateway::postOnLoop(std::function<void()> fn) {
  bool wakeLoop = false;
  {
    std::lock_guard<std::mutex> g(postedMu_);
    if (loopThread_.joinable() && !loopDone_) {
      // A queue that holds calls already has its wake-up on the way.
      wakeLoop = posted_.empty();
      posted_.push_back(std::move(fn));
      fn = nullptr;
    }
  }
  if (fn) {
    fn();
    return;
  }
  if (wakeLoop) wake();
}

void TestGateway::runPosted() {
  std::deque<std::function<void()>> calls;
  {
    std::lock_guard<std::mutex> g(postedMu_);
    calls.swap(posted_);
  }
  for (auto& call : calls) call();
}

// --- sending and receiving ---------------------------------------------------------

void TestGateway::sendDatagram(const GatewayPeer& to, std::vector<uint8_t> bytes) {
  if (!impairing()) {
    socketSend(to, bytes);
    return;
  }
  PeerImpairment& p = impairmentOf(to);
  p.model->submit(testing::ImpairmentModel::Down, std::move(bytes), nowMs(), [&](std::vector<uint8_t>&& d) {
    p.flipDown.apply(d);
    socketSend(p.peer, d);
  });
}

namespace {

constexpr size_t kSendRunDatagrams = 32;
constexpr size_t kSendRunBytes = 60000;  // under the 64 KB one send can take

bool sameSender(const GatewayPeer& a, const GatewayPeer& b) {
  return peerSame(a, b) && a.local.ss_family == b.local.ss_family &&
         std::memcmp(&a.local, &b.local, sizeof a.local) == 0;
}

}  // namespace

// Gathered into the loop's run when it can join it, else queued alone
// (after the run, so datagrams leave in order).
void TestGateway::socketSend(const GatewayPeer& to, const std::vector<uint8_t>& bytes) {
  SendRun& r = sendRun_;
  if (!gathering_ || segmentationRefused_ || bytes.empty()) {
    flushSends();
    queueRun(to, bytes, 0, 1);
    return;
  }
  if (r.count > 0 && (r.closed || bytes.size() > r.segment || r.count >= kSendRunDatagrams ||
                      r.bytes.size() + bytes.size() > kSendRunBytes || !sameSender(r.to, to))) {
    flushSends();
  }
  if (r.count == 0) {
    r.to = to;
    r.segment = bytes.size();
  } else if (bytes.size() < r.segment) {
    r.closed = true;
  }
  r.bytes.insert(r.bytes.end(), bytes.begin(), bytes.end());
  ++r.count;
}

void TestGateway::flushSends() {
  SendRun& r = sendRun_;
  if (r.count == 0) return;
  std::vector<uint8_t> bytes;
  {
    std::lock_guard<std::mutex> g(sendMu_);
    if (!spareRunBuffers_.empty()) {
      bytes.swap(spareRunBuffers_.back());
      spareRunBuffers_.pop_back();
    }
  }
  bytes.swap(r.bytes);  // the run's bytes go; a spare buffer gathers the next run
  const size_t count = r.count;
  r.count = 0;
  r.closed = false;
  queueRun(r.to, std::move(bytes), r.segment, count);
}

void TestGateway::drainSends() {
  flushSends();
  std::unique_lock<std::mutex> g(sendMu_);
  sendIdleCv_.wait(g, [&] { return (sendQueue_.empty() && !sendBusy_) || !sending_; });
}

void TestGateway::queueRun(const GatewayPeer& to, std::vector<uint8_t> bytes, size_t segment, size_t count) {
  if (to.socket >= sockets_.size()) return;  // no socket to send from: nothing to count
  const Socket& s = sockets_[answerFrom_[to.socket]];
  if (s.family != to.address.ss_family) {
    sendErrors_ += count;
    return;
  }
  QueuedRun run;
  run.target.fd = s.fd;
  run.target.address = to.address;
  run.target.length = to.length;
  // The answer leaves from the address the client sent to, when it came in
  // on this very socket (a moved answer keeps the socket's own address).
  if (answerFrom_[to.socket] == to.socket && to.local.ss_family == s.family) {
    run.target.sourceFamily = s.family;
    run.target.source = to.local;
  }
  run.bytes = std::move(bytes);
  run.segment = segment;
  run.count = count;
  {
    std::lock_guard<std::mutex> g(sendMu_);
    if (sending_ && !sendStop_) {
      sendQueue_.push_back(std::move(run));
      if (sendQueue_.size() == 1) sendCv_.notify_one();
      return;
    }
  }
  sendRun(run);  // the sending thread has ended (or never ran)
}

void TestGateway::sendLoop() {
  std::unique_lock<std::mutex> g(sendMu_);
  for (;;) {
    sendCv_.wait(g, [&] { return !sendQueue_.empty() || sendStop_; });
    if (sendQueue_.empty()) break;  // stopping, and all sent
    QueuedRun run = std::move(sendQueue_.front());
    sendQueue_.pop_front();
    sendBusy_ = true;
    g.unlock();
    sendRun(run);
    run.bytes.clear();
    g.lock();
    sendBusy_ = false;
    if (spareRunBuffers_.size() < 4) spareRunBuffers_.push_back(std::move(run.bytes));
    if (sendQueue_.empty()) sendIdleCv_.notify_all();
  }
  sendIdleCv_.notify_all();
}

void TestGateway::sendRun(const QueuedRun& run) {
  if (run.count <= 1) {
    if (!sendNow(run.target, run.bytes.data(), run.bytes.size(), 0)) ++sendErrors_;
    return;
  }
  if (!segmentationRefused_ &&
      sendNow(run.target, run.bytes.data(), run.bytes.size(), static_cast<uint16_t>(run.segment))) {
    return;
  }
  // One by one; when that works where the segmented send failed, the system
  // does not take segment sizes and is not asked again.
  bool anySent = false;
  for (size_t offset = 0; offset < run.bytes.size(); offset += run.segment) {
    const size_t n = std::min(run.segment, run.bytes.size() - offset);
    if (sendNow(run.target, run.bytes.data() + offset, n, 0)) {
      anySent = true;
    } else {
      ++sendErrors_;
    }
  }
  if (anySent) segmentationRefused_ = true;
}

// One sendmsg; with a segment size the buffer leaves as datagrams of that
// size. False when it failed (the caller counts the error).
bool TestGateway::sendNow(const SendTarget& t, const uint8_t* bytes, size_t length, uint16_t segment) {
  iovec vector{const_cast<uint8_t*>(bytes), length};
  msghdr message{};
  message.msg_name = const_cast<sockaddr_storage*>(&t.address);
  message.msg_namelen = t.length;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(uint16_t))] = {};
  message.msg_control = control;
  if (t.sourceFamily == AF_INET) {
    message.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst = reinterpret_cast<const sockaddr_in&>(t.source).sin_addr;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  } else if (t.sourceFamily == AF_INET6) {
    message.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo info{};
    info.ipi6_addr = reinterpret_cast<const sockaddr_in6&>(t.source).sin6_addr;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  if (segment) {
    auto* c = reinterpret_cast<cmsghdr*>(control + message.msg_controllen);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof segment);
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    message.msg_controllen += CMSG_SPACE(sizeof segment);
  }
  if (message.msg_controllen == 0) message.msg_control = nullptr;
  return sendmsg(t.fd, &message, 0) >= 0;
}

// --- impairment --------------------------------------------------------------------

bool TestGateway::impairing() const {
  return impairment_.impairs() || silent_ || silenceAtMs_ != UINT64_MAX || !impaired_.empty();
}

TestGateway::PeerImpairment& TestGateway::impairmentOf(const GatewayPeer& peer) {
  for (auto& p : impaired_) {
    if (peerSame(p->peer, peer)) return *p;
  }
  // The k-th client gets the seed + k: a test with one client sees the plan's seed.
  const uint64_t seed = impairment_.seed + impaired_.size();
  const bool up = impairment_.sides != testing::ImpairmentSides::kDown;
  const bool down = impairment_.sides != testing::ImpairmentSides::kUp;
  testing::ImpairmentProfile upProfile = up ? impairment_.profile : testing::ImpairmentProfile{};
  testing::ImpairmentProfile downProfile = down ? impairment_.profile : testing::ImpairmentProfile{};
  upProfile.silent = false;
  downProfile.silent = silent_;
  auto p = std::make_unique<PeerImpairment>();
  p->peer = peer;
  p->model = std::make_unique<testing::ImpairmentModel>(seed, upProfile, downProfile);
  p->flipUp = testing::CheckByteFlipper(up ? impairment_.checkFlipPpm : 0, seed * 2 + 1);
  p->flipDown = testing::CheckByteFlipper(down ? impairment_.checkFlipPpm : 0, seed * 2 + 2);
  impaired_.push_back(std::move(p));
  return *impaired_.back();
}

void TestGateway::releaseImpaired(PeerImpairment& p, testing::ImpairmentModel::Direction d, bool all, uint64_t now) {
  const auto sink = [&](std::vector<uint8_t>&& bytes) {
    if (d == testing::ImpairmentModel::Up) {
      p.flipUp.apply(bytes);
      transport_->onDatagram(bytes.data(), bytes.size(), p.peer, now);
    } else {
      p.flipDown.apply(bytes);
      socketSend(p.peer, bytes);
    }
  };
  if (all) {
    p.model->flush(d, sink);
  } else {
    p.model->poll(d, now, sink);
  }
}

// The models of the old plan let go of what they hold and leave their counts.
void TestGateway::retireImpairment(uint64_t now) {
  for (size_t i = 0; i < impaired_.size(); ++i) {  // a release may add a model: index, not iterator
    releaseImpaired(*impaired_[i], testing::ImpairmentModel::Up, true, now);
    releaseImpaired(*impaired_[i], testing::ImpairmentModel::Down, true, now);
  }
  for (const auto& p : impaired_) {
    statsAdd(retired_.up, p->model->counters(testing::ImpairmentModel::Up));
    statsAdd(retired_.down, p->model->counters(testing::ImpairmentModel::Down));
    retired_.checkFlipsUp += p->flipUp.flipped();
    retired_.checkFlipsDown += p->flipDown.flipped();
  }
  impaired_.clear();
}

void TestGateway::applySilence(bool silent) {
  silent_ = silent;
  for (auto& p : impaired_) p->model->setSilent(testing::ImpairmentModel::Down, silent);
}

void TestGateway::receiveFrom(size_t socketIndex) {
  if (receiveBuffers_.empty()) receiveBuffers_.assign(kLoopBatch, std::vector<uint8_t>(kLoopDatagramMax));
  mmsghdr messages[kLoopBatch];
  iovec vectors[kLoopBatch];
  sockaddr_storage sources[kLoopBatch];
  alignas(cmsghdr) uint8_t controls[kLoopBatch][CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))];
  for (;;) {
    for (size_t i = 0; i < kLoopBatch; ++i) {
      vectors[i] = {receiveBuffers_[i].data(), kLoopDatagramMax};
      messages[i] = {};
      messages[i].msg_hdr.msg_name = &sources[i];
      messages[i].msg_hdr.msg_namelen = sizeof sources[i];
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_control = controls[i];
      messages[i].msg_hdr.msg_controllen = sizeof controls[i];
    }
    const int n = recvmmsg(sockets_[socketIndex].fd, messages, kLoopBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) return;
    for (int i = 0; i < n; ++i) {
      GatewayPeer from;
      from.address = sources[i];
      from.length = messages[i].msg_hdr.msg_namelen;
      from.socket = static_cast<uint32_t>(socketIndex);
      for (cmsghdr* c = CMSG_FIRSTHDR(&messages[i].msg_hdr); c; c = CMSG_NXTHDR(&messages[i].msg_hdr, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info;
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          auto& local = reinterpret_cast<sockaddr_in&>(from.local);
          local.sin_family = AF_INET;
          local.sin_addr = info.ipi_addr;
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
          in6_pktinfo info;
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          auto& local = reinterpret_cast<sockaddr_in6&>(from.local);
          local.sin6_family = AF_INET6;
          local.sin6_addr = info.ipi6_addr;
        }
      }
      std::vector<uint8_t>& buffer = receiveBuffers_[i];
      const size_t length = messages[i].msg_len;
      const uint64_t now = nowMs();
      if (impairing()) {
        PeerImpairment& p = impairmentOf(from);
        p.model->submit(testing::ImpairmentModel::Up, std::vector<uint8_t>(buffer.begin(), buffer.begin() + length),
                        now, [&](std::vector<uint8_t>&& bytes) {
                          p.flipUp.apply(bytes);
                          transport_->onDatagram(bytes.data(), bytes.size(), p.peer, now);
                        });
      } else {
        transport_->onDatagram(buffer.data(), length, from, now);  // checked in place
      }
    }
    // The acknowledgements of this batch go before the next one is read.
    flushSends();
    if (static_cast<size_t>(n) < kLoopBatch) return;
  }
}

// --- timers ------------------------------------------------------------------------

void TestGateway::serviceTimers() {
  const uint64_t now = nowMs();
  if (silenceAtMs_ <= now) {
    silenceAtMs_ = UINT64_MAX;
    applySilence(true);
  }
  for (size_t i = 0; i < impaired_.size(); ++i) {  // a release may add a model: index, not iterator
    releaseImpaired(*impaired_[i], testing::ImpairmentModel::Up, false, now);
    releaseImpaired(*impaired_[i], testing::ImpairmentModel::Down, false, now);
  }
  if (transport_->nextTimerMs() <= now) transport_->onTimer(now);
  // What the timers sent down may be due at once.
  for (size_t i = 0; i < impaired_.size(); ++i) releaseImpaired(*impaired_[i], testing::ImpairmentModel::Down, false, now);
}

void TestGateway::armTimer() {
  uint64_t next = std::min(transport_->nextTimerMs(), silenceAtMs_);
  // The models tell what they hold, not when it is due: look again each millisecond.
  for (const auto& p : impaired_) {
    if (impairmentHeld(p->model->counters(testing::ImpairmentModel::Up)) ||
        impairmentHeld(p->model->counters(testing::ImpairmentModel::Down))) {
      next = std::min(next, nowMs() + 1);
      break;
    }
  }
  const uint64_t deadline = next == UINT64_MAX ? UINT64_MAX : next * 1'000'000ull;
  bool earlier = false;
  {
    std::lock_guard<std::mutex> g(timerMu_);
    earlier = deadline < timerDeadlineNs_;
    timerDeadlineNs_ = deadline;
  }
  // A later deadline needs no wake-up: the timer thread finds it when the
  // earlier one passes, and waits on.
  if (earlier) timerCv_.notify_all();
}

void TestGateway::timerLoop() {
  std::unique_lock<std::mutex> lock(timerMu_);
  while (!timerStop_) {
    Clock& clock = processClock();
    const uint64_t deadline = timerDeadlineNs_;
    if (deadline != UINT64_MAX && clock.monotonicNs() >= deadline) {
      timerDeadlineNs_ = UINT64_MAX;  // the loop sets the next one after its pass
      lock.unlock();
      wake();
      lock.lock();
      continue;
    }
    clock.waitUntil(lock, timerCv_, deadline);
  }
}

void TestGateway::loop() {
  epoll_event events[16];
  while (!stopping_) {
    const int n = epoll_wait(epoll_, events, 16, -1);
    if (n < 0 && errno != EINTR) break;
    // What this pass sends is gathered and leaves after each event's work.
    gathering_ = true;
    for (int i = 0; i < n; ++i) {
      const uint64_t kind = events[i].data.u64 >> 32;
      const uint64_t value = events[i].data.u64 & 0xFFFFFFFFu;
      if (kind == kLoopWake) {
        uint64_t count;
        (void)!read(wakeFd_, &count, sizeof count);
        runPosted();
      } else if (kind == kLoopSocket) {
        receiveFrom(value);
      } else if (kind == kLoopControlListen) {
        acceptControl();
      } else if (kind == kLoopControlConnection) {
        readControl(static_cast<int>(value));
      }
      flushSends();
    }
    serviceTimers();
    flushSends();
    gathering_ = false;
    armTimer();
  }
  {
    std::lock_guard<std::mutex> g(postedMu_);
    loopDone_ = true;
  }
  runPosted();  // callers waiting on a posted call get it run
}

// --- the commands ------------------------------------------------------------------

GatewayStats TestGateway::stats() {
  GatewayStats s;
  runOnLoop([&] {
    if (transport_) {
      s.clients = transport_->clientIds().size();
      s.transport = transport_->counters();
    }
    s.up = retired_.up;
    s.down = retired_.down;
    s.checkFlipsUp = retired_.checkFlipsUp;
    s.checkFlipsDown = retired_.checkFlipsDown;
    for (const auto& p : impaired_) {
      statsAdd(s.up, p->model->counters(testing::ImpairmentModel::Up));
      statsAdd(s.down, p->model->counters(testing::ImpairmentModel::Down));
      s.checkFlipsUp += p->flipUp.flipped();
      s.checkFlipsDown += p->flipDown.flipped();
    }
    s.sendErrors = sendErrors_.load();
  });
  return s;
}

std::vector<uint32_t> TestGateway::clients() {
  std::vector<uint32_t> ids;
  runOnLoop([&] {
    if (transport_) ids = transport_->clientIds();
  });
  return ids;
}

void TestGateway::setImpairment(const testing::ImpairmentPlan& plan) {
  runOnLoop([&] {
    const uint64_t now = nowMs();
    if (transport_) retireImpairment(now);
    impairment_ = plan;
    if (plan.silenceAfterMs >= 0) silenceAtMs_ = std::min(silenceAtMs_, now + static_cast<uint64_t>(plan.silenceAfterMs));
  });
}

void TestGateway::setSilence(bool on) {
  runOnLoop([&] {
    if (!on) silenceAtMs_ = UINT64_MAX;  // off ends every silence, whatever set it
    applySilence(on);
  });
}

void TestGateway::setDropDatagramsAbove(uint32_t bytes) {
  runOnLoop([&] {
    if (transport_) transport_->setDropDatagramsAbove(bytes);
  });
}

Status TestGateway::move(GatewayMove how) {
  Status result = kStatusSuccess;
  runOnLoop([&] {
    const size_t listening = bound_.size();
    std::vector<size_t> moved(listening);
    for (size_t i = 0; i < listening && succeeded(result); ++i) {
      if (how == GatewayMove::kPort) {
        result = openSocket(config_.listen[i], i, 0, &moved[i]);
        continue;
      }
      // The next listen socket of the same family, round the list.
      size_t next = i;
      for (size_t step = 1; step < listening; ++step) {
        const size_t j = (i + step) % listening;
        if (sockets_[j].family == sockets_[i].family) {
          next = j;
          break;
        }
      }
      if (next == i) {
        result = kStatusNotFound;
      } else {
        moved[i] = next;
      }
    }
    if (failed(result)) return;
    announceMove(moved);
    for (size_t i = 0; i < listening; ++i) answerFrom_[i] = moved[i];
  });
  return result;
}

void TestGateway::announceMove(const std::vector<size_t>& moved) {
  if (!transport_) return;
  for (uint32_t id : transport_->clientIds()) {
    GatewayPeer peer;
    if (!transport_->clientAddress(id, &peer) || peer.socket >= moved.size()) continue;
    sockaddr_storage at{};
    socklen_t length = sizeof at;
    if (getsockname(sockets_[moved[peer.socket]].fd, reinterpret_cast<sockaddr*>(&at), &length) != 0) continue;
    // A socket on a wildcard address answers from the address the client
    // talks to, at the new socket's port.
    if (peer.local.ss_family == at.ss_family) {
      if (at.ss_family == AF_INET) {
        auto& a = reinterpret_cast<sockaddr_in&>(at);
        if (a.sin_addr.s_addr == htonl(INADDR_ANY)) a.sin_addr = reinterpret_cast<const sockaddr_in&>(peer.local).sin_addr;
      } else if (at.ss_family == AF_INET6) {
        auto& a = reinterpret_cast<sockaddr_in6&>(at);
        if (IN6_IS_ADDR_UNSPECIFIED(&a.sin6_addr)) a.sin6_addr = reinterpret_cast<const sockaddr_in6&>(peer.local).sin6_addr;
      }
    }
    const std::vector<uint8_t> record = gatewayPopRecord(at);
    if (!record.empty()) transport_->sendControlRecord(id, 0x8008, record, nowMs());
  }
  flushSends();  // from the old address, before the answers move
}

std::string TestGateway::connectionTimesJson() {
  nlohmann::json j = {{"accepts", nlohmann::json::array()}, {"aborts", nlohmann::json::array()}};
  runOnLoop([&] {
    if (!transport_) return;
    j["accepts"] = transport_->acceptTimes();
    j["aborts"] = transport_->abortTimes();
  });
  return j.dump();
}

void TestGateway::abortAll(uint32_t reason, uint32_t status) {
  runOnLoop([&] {
    if (transport_) transport_->abortAll(reason, status, nowMs());
  });
}

void TestGateway::closeAll(uint32_t reason, uint32_t status) {
  runOnLoop([&] {
    if (transport_) transport_->closeAll(reason, status, nowMs());
  });
}

// --- one client's orderly close ---
Status TestGateway::closeClient(uint32_t clientId, uint32_t reason, uint32_t status) {
  Status result = kStatusNotActive;
  runOnLoop([&] {
    if (transport_) result = transport_->closeClient(clientId, reason, status, nowMs());
  });
  return result;
}

Status TestGateway::sendData(uint32_t clientId, const std::vector<uint8_t>& payload, bool urgent) {
  Status result = kStatusNotActive;
  runOnLoop([&] {
    if (transport_) result = transport_->sendData(clientId, payload.data(), payload.size(), nowMs(), urgent);
  });
  return result;
}

Status TestGateway::sendBindingMessage(uint32_t clientId, const std::vector<uint8_t>& header) {
  Status result = kStatusNotActive;
  runOnLoop([&] {
    if (transport_) result = transport_->sendBindingMessage(clientId, header.data(), header.size(), nowMs());
  });
  return result;
}

Status TestGateway::sendControlItem(uint32_t clientId, uint16_t type, uint16_t value) {
  Status result = kStatusNotActive;
  runOnLoop([&] {
    if (transport_) result = transport_->sendControlItem(clientId, type, value, nowMs());
  });
  return result;
}

// --- the client's path ------------------------------------------------------------

Status TestGateway::sendHeartbeat(uint32_t clientId, bool powerDown) {
  Status result = kStatusNotActive;
  runOnLoop([&] {
    if (transport_) result = transport_->sendHeartbeat(clientId, powerDown, nowMs());
  });
  return result;
}

Status TestGateway::sendRealtimeFeedback(uint32_t clientId, uint16_t token, uint8_t bits) {
  Status result = kStatusNotActive;
  runOnLoop([&] {
    if (!transport_ || !realtimeEcho_) return;
    GatewaySession* session = transport_->session(clientId);
    result = session ? realtimeEcho_->sendFeedback(*session, token, bits) : kStatusNotFound;
  });
  return result;
}

Status TestGateway::sendAddressAbort(uint32_t clientId, uint32_t reason) {
  Status result = kStatusNotActive;
  runOnLoop([&] {
    if (transport_) result = transport_->sendAddressAbort(clientId, reason, nowMs());
  });
  return result;
}

Status TestGateway::sendStaleEstablished(uint32_t clientId) {
  Status result = kStatusNotActive;
  runOnLoop([&] {
    if (transport_) result = transport_->sendStaleEstablished(clientId, nowMs());
  });
  return result;
}

Status TestGateway::sendInterfaceChange(uint32_t clientId, uint32_t a, uint32_t b, uint32_t c) {
  Status result = kStatusNotActive;
  runOnLoop([&] {
    if (transport_) result = transport_->sendInterfaceChange(clientId, a, b, c, nowMs());
  });
  return result;
}

void TestGateway::tamperSealedFrames(uint32_t frames) {
  runOnLoop([&] {
    if (transport_) transport_->tamperSealedFrames(frames);
  });
}

Status TestGateway::sendControlRecord(uint32_t clientId, uint16_t type, const std::vector<uint8_t>& value) {
  Status result = kStatusNotActive;
  runOnLoop([&] {
    if (transport_) result = transport_->sendControlRecord(clientId, type, value, nowMs());
  });
  return result;
}

std::string TestGateway::clientAddress(uint32_t clientId) {
  std::string text;
  runOnLoop([&] {
    GatewayPeer peer;
    if (!transport_ || !transport_->clientAddress(clientId, &peer)) return;
    char buffer[INET6_ADDRSTRLEN] = {};
    if (peer.address.ss_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer.address)->sin_addr, buffer, sizeof buffer);
    } else if (peer.address.ss_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&peer.address)->sin6_addr, buffer, sizeof buffer);
    }
    text = buffer;
  });
  return text;
}

// --- the control socket ------------------------------------------------------------

Status TestGateway::startControl(const std::string& path, std::function<void()> onQuit) {
  Status result = kStatusSuccess;
  runOnLoop([&] {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (controlFd_ >= 0 || path.empty() || path.size() >= sizeof address.sun_path) {
      result = kStatusInvalidArg;
      return;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    unlink(path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0 ||
        (epoll_ >= 0 && !loopAddToEpoll(epoll_, fd, loopTag(kLoopControlListen, 0)))) {
      error_ = "control socket " + path + ": " + std::strerror(errno);
      if (fd >= 0) close(fd);
      result = kStatusSilFailure;
      return;
    }
    controlFd_ = fd;
    controlPath_ = path;
    onQuit_ = std::move(onQuit);
  });
  return result;
}

void TestGateway::acceptControl() {
  for (;;) {
    const int fd = accept4(controlFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (!loopAddToEpoll(epoll_, fd, loopTag(kLoopControlConnection, static_cast<uint64_t>(fd)))) {
      close(fd);
      continue;
    }
    controls_[fd] = ControlConnection{fd, {}};
  }
}

void TestGateway::closeControl(int fd) {
  epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
  controls_.erase(fd);
}

void TestGateway::readControl(int fd) {
  const auto it = controls_.find(fd);
  if (it == controls_.end()) return;
  char buffer[1024];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n <= 0) {
    closeControl(fd);
    return;
  }
  std::string& input = it->second.input;
  input.append(buffer, static_cast<size_t>(n));
  for (size_t end = input.find('\n'); end != std::string::npos; end = input.find('\n')) {
    const std::string line = input.substr(0, end);
    input.erase(0, end + 1);
    bool quit = false;
    const std::string answer = runGatewayControlCommand(*this, line, &quit) + "\n";
    if (quit && onQuit_) onQuit_();  // before the answer: whoever reads "ok" finds it done
    // Answers are short: the socket buffer takes them whole.
    if (write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) {
      closeControl(fd);
      return;
    }
  }
  if (input.size() > kControlLineMax) closeControl(fd);  // no line in sight
}

}  // namespace krv::gateway
