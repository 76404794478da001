// lwIP behind a TUN: a reader thread hands each packet to lwIP's tcpip
// thread, lwIP's output writes to the TUN, and the raw TCP API serves the
// three ports in lwIP's own thread (the source writes from one constant
// block without copying, lwIP's fastest path). As a relay, each accepted
// connection is carried on by a kernel socket made in the relay's namespace
// and two threads: one writes what lwIP received to the socket and then
// opens lwIP's window by as much, one copies what the socket receives into
// lwIP as its send buffer has room.
#include "bench/proxy/lwip_tun_endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include "lwip/init.h"
#include "lwip/ip4_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
}

namespace krv::bench {

namespace {

constexpr u16_t kSourceChunk = 16 * 1024;
const std::vector<uint8_t>& sourceBlock() {
  static const std::vector<uint8_t> block(kSourceChunk, 0x5A);
  return block;
}

// lwIP is one per process: its thread starts once and stays.
void startLwip() {
  static const bool started = [] {
    std::promise<void> done;
    tcpip_init([](void* arg) { static_cast<std::promise<void>*>(arg)->set_value(); }, &done);
    done.get_future().wait();
    return true;
  }();
  (void)started;
}

// The core lock for a scope (threads other than lwIP's).
struct CoreLock {
  CoreLock() { LOCK_TCPIP_CORE(); }
  ~CoreLock() { UNLOCK_TCPIP_CORE(); }
};

}  // namespace

struct LwipTunEndpoint::State {
  enum class Role { Sink, Source, Echo, Relay };

  struct Connection;
  // One relayed connection; its pcb is touched under the core lock only.
  struct Relay {
    tcp_pcb* pcb = nullptr;  // null once lwIP is done with it
    int fd = -1;
    uint32_t destination = 0;  // network order
    uint16_t port = 0;         // host order
    std::mutex mu;
    std::condition_variable cv;
    std::deque<pbuf*> toKernel;  // received by lwIP, not yet written
    bool deviceClosed = false;   // lwIP saw the device's FIN
    bool gone = false;           // reset or aborted
    bool kernelEnded = false;
    Connection* connection = nullptr;  // valid while pcb is not null
  };

  struct Connection {
    Role role;
    tcp_pcb* pcb;
    std::shared_ptr<Relay> relay;
  };

  int tun = -1;
  netif nif{};
  bool added = false;
  std::vector<tcp_pcb*> listeners;
  std::map<Connection*, std::unique_ptr<Connection>> connections;  // in lwIP's thread or under the core lock
  std::atomic<uint32_t> open{0};
  std::atomic<bool> stop{false};
  std::thread reader;
  uint16_t sinkPort = 0, sourcePort = 0, echoPort = 0;
  const krv::testing::NetNamespace* relayNs = nullptr;

  // Relay connects wait for the connector thread, which lives in relayNs.
  std::mutex connectMu;
  std::condition_variable connectCv;
  std::deque<std::shared_ptr<Relay>> connects;
  std::thread connector;
  std::atomic<int> relayThreads{0};

  static State*& current() {
    static State* state = nullptr;
    return state;
  }

  static err_t init(netif* n) {
    n->name[0] = 't';
    n->name[1] = 'n';
    n->mtu = 1500;
    n->output = &State::output;
    return ERR_OK;
  }

  static err_t output(netif* n, pbuf* p, const ip4_addr_t*) {
    auto* self = static_cast<State*>(n->state);
    uint8_t packet[2048];
    const u16_t length = p->tot_len;
    if (length > sizeof packet) return ERR_BUF;
    pbuf_copy_partial(p, packet, length, 0);
    const ssize_t written = ::write(self->tun, packet, length);
    (void)written;
    return ERR_OK;
  }

  void readLoop() {
    std::vector<uint8_t> packet(65536);
    while (!stop.load()) {
      pollfd p{tun, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const ssize_t n = ::read(tun, packet.data(), packet.size());
      if (n <= 0) continue;
      pbuf* b = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(n), PBUF_RAM);
      if (b == nullptr) continue;
      pbuf_take(b, packet.data(), static_cast<u16_t>(n));
      if (nif.input(b, &nif) != ERR_OK) pbuf_free(b);
    }
  }

  // --- the services, in lwIP's thread ---
  void forget(Connection* c) {
    if (c->relay) {
      std::lock_guard<std::mutex> g(c->relay->mu);
      c->relay->pcb = nullptr;
      c->relay->gone = true;
      if (c->relay->fd >= 0) ::shutdown(c->relay->fd, SHUT_RDWR);
      c->relay->cv.notify_all();
    }
    connections.erase(c);
    open.fetch_sub(1);
  }

  static void pump(Connection* c) {
    const auto& block = sourceBlock();
    while (tcp_sndbuf(c->pcb) > 0) {
      const u16_t n = std::min<u16_t>(tcp_sndbuf(c->pcb), kSourceChunk);
      if (tcp_write(c->pcb, block.data(), n, 0) != ERR_OK) break;
    }
    tcp_output(c->pcb);
  }

  static void detach(tcp_pcb* pcb) {
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
  }

  static err_t received(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
    auto* c = static_cast<Connection*>(arg);
    State* self = current();
    if (c != nullptr && c->role == Role::Relay) {
      Relay& r = *c->relay;
      std::lock_guard<std::mutex> g(r.mu);
      if (p == nullptr) {
        r.deviceClosed = true;  // the writer passes the FIN on once the queue is written
      } else {
        r.toKernel.push_back(p);  // the window opens again once it is written
      }
      r.cv.notify_all();
      return ERR_OK;
    }
    if (p == nullptr) {
      detach(pcb);
      if (self && c) self->forget(c);
      if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
      return ERR_OK;
    }
    if (c != nullptr && c->role == Role::Echo) {
      for (pbuf* q = p; q != nullptr; q = q->next) tcp_write(pcb, q->payload, q->len, TCP_WRITE_FLAG_COPY);
      tcp_output(pcb);
    }
    tcp_recved(pcb, p->tot_len);
    pbuf_free(p);
    return ERR_OK;
  }

  static err_t sent(void* arg, tcp_pcb*, u16_t) {
    auto* c = static_cast<Connection*>(arg);
    if (c == nullptr) return ERR_OK;
    if (c->role == Role::Source) pump(c);
    if (c->role == Role::Relay) c->relay->cv.notify_all();
    return ERR_OK;
  }

  static void failed(void* arg, err_t) {
    auto* c = static_cast<Connection*>(arg);
    if (c != nullptr && current() != nullptr) current()->forget(c);  // the pcb is gone already
  }

  static err_t accepted(void* arg, tcp_pcb* pcb, err_t err) {
    auto* self = static_cast<State*>(arg);
    if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
    const u16_t port = pcb->local_port;
    auto owned = std::make_unique<Connection>();
    Connection* c = owned.get();
    c->pcb = pcb;
    c->role = self->relayNs != nullptr      ? Role::Relay
              : port == self->sourcePort ? Role::Source
              : port == self->echoPort   ? Role::Echo
                                         : Role::Sink;
    self->connections.emplace(c, std::move(owned));
    self->open.fetch_add(1);
    tcp_arg(pcb, c);
    tcp_recv(pcb, &State::received);
    tcp_sent(pcb, &State::sent);
    tcp_err(pcb, &State::failed);
    tcp_nagle_disable(pcb);
    if (c->role == Role::Source) pump(c);
    if (c->role == Role::Relay) {
      c->relay = std::make_shared<Relay>();
      c->relay->pcb = pcb;
      c->relay->destination = ip_2_ip4(&pcb->local_ip)->addr;
      c->relay->port = port;
      c->relay->connection = c;
      std::lock_guard<std::mutex> g(self->connectMu);
      self->connects.push_back(c->relay);
      self->connectCv.notify_one();
    }
    return ERR_OK;
  }

  // --- the relay's threads ---
  // Runs inside relayNs: makes each connection's socket there and starts
  // its two threads (which need no namespace: the socket has one).
  void connectLoop() {
    for (;;) {
      std::shared_ptr<Relay> r;
      {
        std::unique_lock<std::mutex> g(connectMu);
        connectCv.wait(g, [&] { return stop.load() || !connects.empty(); });
        if (stop.load()) return;
        r = connects.front();
        connects.pop_front();
      }
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(r->port);
      a.sin_addr.s_addr = r->destination;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        CoreLock lock;
        std::lock_guard<std::mutex> g(r->mu);
        if (r->pcb != nullptr) tcp_abort(r->pcb);  // the error callback forgets it
        continue;
      }
      {
        std::lock_guard<std::mutex> g(r->mu);
        r->fd = fd;
        if (r->gone) ::shutdown(fd, SHUT_RDWR);
      }
      relayThreads.fetch_add(2);
      std::thread([this, r] { toKernelLoop(*r); relayEnded(r); }).detach();
      std::thread([this, r] { fromKernelLoop(*r); relayEnded(r); }).detach();
    }
  }

  void relayEnded(const std::shared_ptr<Relay>&) { relayThreads.fetch_sub(1); }

  // The queue's pbufs when the connection is gone.
  static void dropQueued(Relay& r) {
    std::deque<pbuf*> left;
    {
      std::lock_guard<std::mutex> g(r.mu);
      left.swap(r.toKernel);
    }
    CoreLock lock;
    for (pbuf* p : left) pbuf_free(p);
  }

  // What lwIP received goes to the socket; lwIP's window opens by as much.
  void toKernelLoop(Relay& r) {
    std::vector<uint8_t> bytes;
    for (;;) {
      pbuf* p = nullptr;
      {
        std::unique_lock<std::mutex> g(r.mu);
        r.cv.wait(g, [&] { return r.gone || r.deviceClosed || !r.toKernel.empty(); });
        if (r.gone) {
          g.unlock();
          dropQueued(r);
          return;
        }
        if (r.toKernel.empty()) {
          ::shutdown(r.fd, SHUT_WR);  // the device's FIN, after its bytes
          return;
        }
        p = r.toKernel.front();
        r.toKernel.pop_front();
      }
      const u16_t n = p->tot_len;
      bytes.resize(n);
      pbuf_copy_partial(p, bytes.data(), n, 0);
      size_t at = 0;
      while (at < n) {
        const ssize_t w = ::write(r.fd, bytes.data() + at, n - at);
        if (w <= 0) break;
        at += static_cast<size_t>(w);
      }
      {
        CoreLock lock;
        pbuf_free(p);
        std::lock_guard<std::mutex> g(r.mu);
        if (r.pcb != nullptr && at == n) tcp_recved(r.pcb, n);
      }
      if (at != n) {
        dropQueued(r);
        return;
      }
    }
  }

  // What the socket receives goes into lwIP as its send buffer has room.
  void fromKernelLoop(Relay& r) {
    std::vector<uint8_t> bytes(64 * 1024);
    for (;;) {
      const ssize_t n = ::read(r.fd, bytes.data(), bytes.size());
      if (n <= 0) {
        // The destination's end: lwIP closes the connection and owns the
        // pcb from here on.
        CoreLock lock;
        tcp_pcb* pcb = nullptr;
        {
          std::lock_guard<std::mutex> g(r.mu);
          r.kernelEnded = true;
          pcb = r.pcb;
        }
        if (pcb != nullptr) {
          detach(pcb);
          forget(r.connection);
          if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
        }
        return;
      }
      size_t at = 0;
      while (at < static_cast<size_t>(n)) {
        LOCK_TCPIP_CORE();
        std::unique_lock<std::mutex> g(r.mu);
        if (r.pcb == nullptr) {
          g.unlock();
          UNLOCK_TCPIP_CORE();
          return;
        }
        const u16_t room = tcp_sndbuf(r.pcb);
        if (room == 0) {
          UNLOCK_TCPIP_CORE();
          r.cv.wait_for(g, std::chrono::milliseconds(20));
          continue;
        }
        const auto k = static_cast<u16_t>(std::min<size_t>(room, static_cast<size_t>(n) - at));
        if (tcp_write(r.pcb, bytes.data() + at, k, TCP_WRITE_FLAG_COPY) == ERR_OK) {
          at += k;
          tcp_output(r.pcb);
          g.unlock();
          UNLOCK_TCPIP_CORE();
        } else {
          tcp_output(r.pcb);
          UNLOCK_TCPIP_CORE();
          r.cv.wait_for(g, std::chrono::milliseconds(20));
        }
      }
    }
  }
};

LwipTunEndpoint::LwipTunEndpoint(uint16_t sinkPort, uint16_t sourcePort, uint16_t echoPort,
                                 const krv::testing::NetNamespace* relayNamespace)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.sinkPort = sinkPort;
  s.sourcePort = sourcePort;
  s.echoPort = echoPort;
  s.relayNs = relayNamespace;
  ns_ = std::make_unique<krv::testing::NetNamespace>("lwc");
  s.tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  static int counter = 0;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "kl%d_%d", static_cast<int>(getpid() % 100000), counter++);
  if (!ns_->ok() || s.tun < 0 || ::ioctl(s.tun, TUNSETIFF, &ifr) != 0) {
    problem_ = "no TUN or namespace";
    return;
  }
  const std::string name = ifr.ifr_name;
  if (krv::testing::runCommand("ip link set " + name + " netns " + ns_->name()) != 0 ||
      ns_->exec("ip link set " + name + " mtu 1500 up") != 0 || ns_->exec("ip addr add 100.64.0.2/24 dev " + name) != 0 ||
      ns_->exec("ip route add default dev " + name) != 0) {
    problem_ = "the TUN could not be set up";
    return;
  }
  startLwip();
  State::current() = &s;
  {
    CoreLock lock;
    ip4_addr_t address, mask, gateway;
    IP4_ADDR(&address, 198, 18, 0, 1);
    IP4_ADDR(&mask, 255, 255, 255, 0);
    IP4_ADDR(&gateway, 0, 0, 0, 0);
    s.added = netif_add(&s.nif, &address, &mask, &gateway, &s, &State::init, tcpip_input) != nullptr;
    if (s.added) {
      netif_set_default(&s.nif);
      netif_set_link_up(&s.nif);
      netif_set_up(&s.nif);
      for (uint16_t port : {sinkPort, sourcePort, echoPort}) {
        tcp_pcb* pcb = tcp_new();
        if (pcb == nullptr || tcp_bind(pcb, IP_ADDR_ANY, port) != ERR_OK) continue;
        tcp_pcb* listener = tcp_listen_with_backlog(pcb, 255);
        tcp_arg(listener, &s);
        tcp_accept(listener, &State::accepted);
        s.listeners.push_back(listener);
      }
    }
  }
  if (!s.added || s.listeners.size() != 3) {
    problem_ = "lwIP did not come up";
    return;
  }
  if (relayNamespace != nullptr) {
    s.connector = std::thread([&s] { s.relayNs->runInside([&s] { s.connectLoop(); }); });
  }
  s.reader = std::thread([&s] { s.readLoop(); });
}

LwipTunEndpoint::~LwipTunEndpoint() {
  State& s = *state_;
  s.stop.store(true);
  {
    std::lock_guard<std::mutex> g(s.connectMu);
    s.connectCv.notify_all();
  }
  if (s.connector.joinable()) s.connector.join();
  if (s.reader.joinable()) s.reader.join();
  {
    CoreLock lock;
    while (!s.connections.empty()) {
      State::Connection* c = s.connections.begin()->first;
      tcp_pcb* pcb = c->pcb;
      State::detach(pcb);
      s.forget(c);
      tcp_abort(pcb);
    }
    for (tcp_pcb* listener : s.listeners) tcp_close(listener);
    if (s.added) netif_remove(&s.nif);
  }
  // The relay threads end once their sockets are shut; they hold their
  // connection's record, not this state, apart from the counter.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (s.relayThreads.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (State::current() == &s) State::current() = nullptr;
  if (s.tun >= 0) ::close(s.tun);
}

uint32_t LwipTunEndpoint::connectionCount() const { return state_->open.load(); }

size_t LwipTunEndpoint::mallocBytesInUse() { return mallinfo2().uordblks; }

std::string LwipTunEndpoint::settings() {
  char text[160];
  std::snprintf(text, sizeof text, "lwIP %s: TCP_WND %u, TCP_MSS %u, TCP_SND_BUF %u, window scale %u",
                LWIP_VERSION_STRING, static_cast<unsigned>(TCP_WND), static_cast<unsigned>(TCP_MSS),
                static_cast<unsigned>(TCP_SND_BUF), static_cast<unsigned>(TCP_RCV_SCALE));
  return text;
}

}  // namespace krv::bench
