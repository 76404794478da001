#include "bench/tunnel/wan/wan_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace krv::bench {

namespace {

constexpr uint32_t kSlotBytes = 2048;  // more than a datagram of an MTU of 1500
constexpr unsigned kBatch = 64;        // datagrams per recvmmsg and sendmmsg
// A loss-free path loses nothing: the longest path's window (16,384 frames
// at 50 ms) arrives in bursts at line rate, and each datagram costs a
// socket about twice its size. 8 MiB dropped thousands of a burst in the
// relay's own namespace (UdpRcvbufErrors), uncounted by the path model.
constexpr int kSocketBuffer = 64 << 20;

uint64_t nowUs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
}

void largeBuffers(int fd) {
  // Root may go past the system's limits; anyone else gets what they allow.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  }
}

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

bool parseWanAddress(const std::string& text, sockaddr_in* out) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1) return false;
  uint32_t port = 0;
  for (size_t i = colon + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    port = port * 10 + static_cast<uint32_t>(text[i] - '0');
    if (port > 65535) return false;
  }
  a.sin_port = htons(static_cast<uint16_t>(port));
  *out = a;
  return true;
}

// One client of the relay and its socket toward the server.
struct WanPeer {
  sockaddr_in client{};
  int fd = -1;
};

struct AtomicCounters {
  std::atomic<uint64_t> received{0}, lost{0}, overflow{0}, sent{0}, sendErrors{0}, mostHeld{0};
};

// One direction: its path lane, the datagrams waiting and their slots.
struct WanLane {
  WanLane(const WanPathProfile& p, uint64_t seed, WanDirection d, uint32_t slots)
      : path(p, seed, d), bytes(static_cast<size_t>(slots) * kSlotBytes) {
    free.reserve(slots);
    for (uint32_t s = slots; s > 0; --s) free.push_back(s - 1);
  }
  uint8_t* slot(uint32_t s) { return bytes.data() + static_cast<size_t>(s) * kSlotBytes; }

  WanPathLane path;
  WanDepartures departures;
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> free;
  AtomicCounters counters;
};

struct WanRelay::State {
  WanRelayOptions options;
  sockaddr_in target{};
  sockaddr_in source{};
  int listenFd = -1;
  int stopFd = -1;
  int peerEpoll = -1;
  uint16_t port = 0;
  std::unique_ptr<WanLane> lanes[2];
  std::mutex peersMu;  // peers only grow (the up thread adds them); the down thread reads them by pointer
  std::vector<std::unique_ptr<WanPeer>> peers;
  std::thread up, down;

  ~State() {
    for (auto& p : peers) {
      if (p->fd >= 0) close(p->fd);
    }
    for (int fd : {listenFd, stopFd, peerEpoll}) {
      if (fd >= 0) close(fd);
    }
  }

  WanLane& lane(WanDirection d) { return *lanes[static_cast<int>(d)]; }

  WanPeer* peerFor(const sockaddr_in& client) {
    for (auto& p : peers) {
      if (p->client.sin_port == client.sin_port && p->client.sin_addr.s_addr == client.sin_addr.s_addr) {
        return p.get();
      }
    }
    auto peer = std::make_unique<WanPeer>();
    peer->client = client;
    peer->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (peer->fd < 0) return nullptr;
    largeBuffers(peer->fd);
    if ((source.sin_addr.s_addr && bind(peer->fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) ||
        connect(peer->fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      close(peer->fd);
      return nullptr;
    }
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = peer.get();
    epoll_ctl(peerEpoll, EPOLL_CTL_ADD, peer->fd, &e);
    std::lock_guard<std::mutex> g(peersMu);
    peers.push_back(std::move(peer));
    return peers.back().get();
  }

  // Receives what one socket holds (up to a few batches); `peer` is the
  // client of a server-side socket, null for the listen socket.
  void receive(WanDirection d, int fd, WanPeer* peer) {
    WanLane& l = lane(d);
    for (int round = 0; round < 8; ++round) {
      mmsghdr msgs[kBatch]{};
      iovec iov[kBatch];
      sockaddr_in from[kBatch];
      uint32_t slots[kBatch];
      static thread_local uint8_t scratch[kSlotBytes];
      // The batch's slots come off the free stack; the ones not kept go back.
      unsigned n = 0;
      for (; n < kBatch && !l.free.empty(); ++n) {
        slots[n] = l.free.back();
        l.free.pop_back();
        iov[n] = {l.slot(slots[n]), kSlotBytes};
      }
      const bool draining = n == 0;  // no slot free: what arrives is dropped
      if (draining) {
        iov[0] = {scratch, sizeof scratch};
        n = 1;
      }
      for (unsigned i = 0; i < n; ++i) {
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      }
      const int got = std::max(recvmmsg(fd, msgs, n, MSG_DONTWAIT, nullptr), 0);
      l.counters.received.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
      if (draining) {
        if (got == 0) return;
        l.counters.overflow.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      const uint64_t now = nowUs();
      for (unsigned i = 0; i < n; ++i) {
        if (i >= static_cast<unsigned>(got)) {
          l.free.push_back(slots[i]);
          continue;
        }
        WanPeer* owner = peer ? peer : peerFor(from[i]);
        uint64_t due = 0;
        if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) || !owner) {
          l.counters.overflow.fetch_add(1, std::memory_order_relaxed);
          l.free.push_back(slots[i]);
        } else if (!l.path.admit(now, &due)) {
          l.counters.lost.fetch_add(1, std::memory_order_relaxed);
          l.free.push_back(slots[i]);
        } else {
          l.departures.push(due, slots[i], msgs[i].msg_len, owner);
        }
      }
      const uint64_t held = l.departures.size();
      if (held > l.counters.mostHeld.load(std::memory_order_relaxed)) {
        l.counters.mostHeld.store(held, std::memory_order_relaxed);
      }
      if (static_cast<unsigned>(got) < n) return;
    }
  }

  // Sends every datagram of the direction whose departure time has come.
  void sendDue(WanDirection d) {
    WanLane& l = lane(d);
    for (;;) {
      const uint64_t now = nowUs();
      WanDepartures::Entry batch[kBatch];
      unsigned n = 0;
      while (n < kBatch && l.departures.popDue(now, &batch[n])) ++n;
      if (n == 0) return;
      mmsghdr msgs[kBatch]{};
      iovec iov[kBatch];
      for (unsigned i = 0; i < n; ++i) {
        auto* peer = static_cast<WanPeer*>(batch[i].peer);
        iov[i] = {l.slot(batch[i].slot), batch[i].length};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        if (d == WanDirection::kDown) {
          msgs[i].msg_hdr.msg_name = &peer->client;
          msgs[i].msg_hdr.msg_namelen = sizeof peer->client;
        }
      }
      // Up: consecutive datagrams of one client leave through its socket in
      // one call; down: all through the listen socket.
      for (unsigned at = 0; at < n;) {
        unsigned end = at + 1;
        int fd = listenFd;
        if (d == WanDirection::kUp) {
          fd = static_cast<WanPeer*>(batch[at].peer)->fd;
          while (end < n && batch[end].peer == batch[at].peer) ++end;
        } else {
          end = n;
        }
        unsigned done = at;
        while (done < end) {
          const int sent = sendmmsg(fd, msgs + done, end - done, 0);
          if (sent <= 0) {
            // A refused or failed datagram is dropped; the rest go on.
            l.counters.sendErrors.fetch_add(1, std::memory_order_relaxed);
            ++done;
            continue;
          }
          l.counters.sent.fetch_add(static_cast<uint64_t>(sent), std::memory_order_relaxed);
          done += static_cast<unsigned>(sent);
        }
        at = end;
      }
      for (unsigned i = 0; i < n; ++i) l.free.push_back(batch[i].slot);
    }
  }

  // One direction's loop: wait for datagrams or the next departure, receive,
  // send what is due; ends when stopFd is signalled.
  void run(WanDirection d) {
    prctl(PR_SET_TIMERSLACK, 10000UL);  // wake within 10 us of a departure
    pollfd fds[2] = {{d == WanDirection::kUp ? listenFd : peerEpoll, POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
      sendDue(d);
      const uint64_t next = lane(d).departures.nextDueUs();
      timespec wait{};
      timespec* timeout = nullptr;
      if (next != UINT64_MAX) {
        const uint64_t now = nowUs();
        const uint64_t us = next > now ? next - now : 0;
        wait.tv_sec = static_cast<time_t>(us / 1000000u);
        wait.tv_nsec = static_cast<long>(us % 1000000u) * 1000;
        timeout = &wait;
      }
      const int ready = ppoll(fds, 2, timeout, nullptr);
      if (ready < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      if (d == WanDirection::kUp) {
        receive(d, listenFd, nullptr);
      } else {
        epoll_event events[16];
        const int n = epoll_wait(peerEpoll, events, 16, 0);
        for (int i = 0; i < n; ++i) {
          auto* peer = static_cast<WanPeer*>(events[i].data.ptr);
          receive(d, peer->fd, peer);
        }
      }
    }
  }
};

WanRelay::WanRelay() = default;
WanRelay::~WanRelay() { stop(); }

bool WanRelay::start(const WanRelayOptions& options, std::string* error) {
  stop();
  auto s = std::make_unique<State>();
  s->options = options;
  sockaddr_in listen{};
  if (!parseWanAddress(options.listen, &listen) || !parseWanAddress(options.target, &s->target)) {
    *error = "addresses are A.B.C.D:PORT";
    return false;
  }
  s->source.sin_family = AF_INET;
  if (!options.source.empty() && inet_pton(AF_INET, options.source.c_str(), &s->source.sin_addr) != 1) {
    *error = "the source is an IPv4 address";
    return false;
  }
  if (options.slots == 0) {
    *error = "no slots";
    return false;
  }
  s->listenFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  s->stopFd = eventfd(0, EFD_CLOEXEC);
  s->peerEpoll = epoll_create1(EPOLL_CLOEXEC);
  if (s->listenFd < 0 || s->stopFd < 0 || s->peerEpoll < 0) {
    *error = errnoText("socket");
    return false;
  }
  largeBuffers(s->listenFd);
  if (bind(s->listenFd, reinterpret_cast<sockaddr*>(&listen), sizeof listen) != 0) {
    *error = errnoText("bind");
    return false;
  }
  socklen_t length = sizeof listen;
  getsockname(s->listenFd, reinterpret_cast<sockaddr*>(&listen), &length);
  s->port = ntohs(listen.sin_port);
  s->lanes[0] = std::make_unique<WanLane>(options.up, options.seed, WanDirection::kUp, options.slots);
  s->lanes[1] = std::make_unique<WanLane>(options.down, options.seed, WanDirection::kDown, options.slots);
  State* raw = s.get();
  s->up = std::thread([raw] { raw->run(WanDirection::kUp); });
  s->down = std::thread([raw] { raw->run(WanDirection::kDown); });
  state_ = std::move(s);
  return true;
}

void WanRelay::stop() {
  if (!state_) return;
  const uint64_t one = 1;
  if (write(state_->stopFd, &one, sizeof one) != sizeof one) {
    // The threads also end on their next wake; nothing else to do.
  }
  if (state_->up.joinable()) state_->up.join();
  if (state_->down.joinable()) state_->down.join();
  state_.reset();
}

uint16_t WanRelay::listenPort() const { return state_ ? state_->port : 0; }

WanRelayCounters WanRelay::counters(WanDirection d) const {
  WanRelayCounters out;
  if (!state_) return out;
  const AtomicCounters& c = state_->lanes[static_cast<int>(d)]->counters;
  out.received = c.received.load();
  out.lost = c.lost.load();
  out.overflow = c.overflow.load();
  out.sent = c.sent.load();
  out.sendErrors = c.sendErrors.load();
  out.mostHeld = c.mostHeld.load();
  return out;
}

}  // namespace krv::bench
