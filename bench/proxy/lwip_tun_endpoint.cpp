// lwIP behind a TUN: a reader thread hands each packet to lwIP's tcpip
// thread, lwIP's output writes to the TUN, and the raw TCP API serves the
// three ports in lwIP's own thread (the source writes from one constant
// block without copying, lwIP's fastest path).
#include "bench/proxy/lwip_tun_endpoint.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <malloc.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <set>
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

constexpr uint16_t kSourceChunk = 16 * 1024;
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

}  // namespace

struct LwipTunEndpoint::State {
  enum class Role { Sink, Source, Echo };
  struct Connection {
    Role role;
    tcp_pcb* pcb;
  };

  int tun = -1;
  netif nif{};
  bool added = false;
  std::vector<tcp_pcb*> listeners;
  std::set<Connection*> connections;  // in lwIP's thread only
  std::atomic<uint32_t> open{0};
  std::atomic<bool> stop{false};
  std::thread reader;
  uint16_t sinkPort = 0, sourcePort = 0, echoPort = 0;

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
    connections.erase(c);
    delete c;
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

  static err_t received(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
    auto* c = static_cast<Connection*>(arg);
    State* self = current();
    if (p == nullptr) {
      tcp_arg(pcb, nullptr);
      tcp_recv(pcb, nullptr);
      tcp_sent(pcb, nullptr);
      tcp_err(pcb, nullptr);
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
    if (c != nullptr && c->role == Role::Source) pump(c);
    return ERR_OK;
  }

  static void failed(void* arg, err_t) {
    auto* c = static_cast<Connection*>(arg);
    if (c == nullptr) return;
    current()->forget(c);  // the pcb is gone already
  }

  static err_t accepted(void* arg, tcp_pcb* pcb, err_t err) {
    auto* self = static_cast<State*>(arg);
    if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
    const u16_t port = pcb->local_port;
    auto* c = new Connection{port == self->sourcePort ? Role::Source : port == self->echoPort ? Role::Echo : Role::Sink,
                             pcb};
    self->connections.insert(c);
    self->open.fetch_add(1);
    tcp_arg(pcb, c);
    tcp_recv(pcb, &State::received);
    tcp_sent(pcb, &State::sent);
    tcp_err(pcb, &State::failed);
    tcp_nagle_disable(pcb);
    if (c->role == Role::Source) pump(c);
    return ERR_OK;
  }

  // One endpoint at a time: the callbacks find it here.
  static State*& current() {
    static State* state = nullptr;
    return state;
  }
};

LwipTunEndpoint::LwipTunEndpoint(uint16_t sinkPort, uint16_t sourcePort, uint16_t echoPort)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.sinkPort = sinkPort;
  s.sourcePort = sourcePort;
  s.echoPort = echoPort;
  ns_ = std::make_unique<krv::testing::NetNamespace>("lwc");
  s.tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "kl%d", static_cast<int>(getpid() % 100000));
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
  LOCK_TCPIP_CORE();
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
  UNLOCK_TCPIP_CORE();
  if (!s.added || s.listeners.size() != 3) {
    problem_ = "lwIP did not come up";
    return;
  }
  s.reader = std::thread([&s] { s.readLoop(); });
}

LwipTunEndpoint::~LwipTunEndpoint() {
  State& s = *state_;
  s.stop.store(true);
  if (s.reader.joinable()) s.reader.join();
  LOCK_TCPIP_CORE();
  for (State::Connection* c : s.connections) {
    tcp_arg(c->pcb, nullptr);
    tcp_abort(c->pcb);
    delete c;
  }
  s.connections.clear();
  for (tcp_pcb* listener : s.listeners) tcp_close(listener);
  if (s.added) netif_remove(&s.nif);
  UNLOCK_TCPIP_CORE();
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
