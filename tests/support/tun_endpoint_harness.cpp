#include "tests/support/tun_endpoint_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "net/packet/packet_parser.h"
#include "proxy/bridge/proxy_bridge.h"
#include "proxy/bridge/proxy_classifier.h"
#include "proxy/flow/flow_table.h"
#include "runtime/core/timer.h"
#include "runtime/core/toss.h"

namespace krv::testing {

namespace {

std::atomic<TunEndpointHarness*> g_harness{nullptr};
std::atomic<uint32_t> g_tunCounter{0};

constexpr size_t kRingSize = 2000;

uint64_t splitmix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

uint64_t monotonicMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

uint64_t wallUs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

Status harnessPacket(std::shared_ptr<vpn::proxy::FlowEntry>&, const PacketInfo&) { return kStatusSuccess; }

Status harnessAccept(const std::shared_ptr<vpn::proxy::TcpSocket>& socket, const SilSockAddress&,
                     const SilSockAddress& remote, const vpn::proxy::VPN_FLOW_PARAMS& params,
                     vpn::proxy::TcpSocketEvents** owner) {
  TunEndpointHarness* h = TunEndpointHarness::current();
  return h ? h->accept(socket, remote, params, owner) : kStatusNotInitialized;
}

void put32le(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
void put16le(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v));
  s.push_back(static_cast<char>(v >> 8));
}

}  // namespace

// --- streams and digests --------------------------------------------------------------------

void tunTestStream(uint64_t seed, uint64_t offset, uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    const uint64_t at = offset + done;
    const uint64_t word = splitmix(seed * 0x100000001B3ull + at / 8);
    const size_t from = at % 8;
    const size_t take = std::min<size_t>(8 - from, n - done);
    for (size_t i = 0; i < take; ++i) out[done + i] = static_cast<uint8_t>(word >> (8 * (from + i)));
    done += take;
  }
}

StreamDigest::StreamDigest() : context_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr);
}
StreamDigest::~StreamDigest() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }
void StreamDigest::update(const uint8_t* data, size_t n) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, n);
}
std::string StreamDigest::finish() {
  uint8_t md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), md, &len);
  char hex[65];
  for (unsigned i = 0; i < len; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
  return std::string(hex, 2 * len);
}

std::string streamDigest(uint64_t seed, uint64_t total) {
  StreamDigest d;
  std::vector<uint8_t> chunk(1 << 20);
  for (uint64_t at = 0; at < total; at += chunk.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), total - at));
    tunTestStream(seed, at, chunk.data(), n);
    d.update(chunk.data(), n);
  }
  return d.finish();
}

// --- the harness ------------------------------------------------------------------------------

TunEndpointHarness* TunEndpointHarness::current() { return g_harness.load(); }

TunEndpointHarness::TunEndpointHarness(const TunHarnessOptions& options)
    : impairment_(options.seed, options.toEndpoint, options.toDevice) {
  if (!start(options)) stop();
}

TunEndpointHarness::~TunEndpointHarness() { stop(); }

bool TunEndpointHarness::start(const TunHarnessOptions& options) {
  ns_ = std::make_unique<NetNamespace>("dev");
  if (!ns_->ok()) {
    problem_ = "cannot create the dev namespace";
    return false;
  }
  fd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd_ < 0) {
    problem_ = "cannot open /dev/net/tun";
    return false;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "kt%d_%u", static_cast<int>(getpid() % 1000000), g_tunCounter.fetch_add(1));
  if (ioctl(fd_, TUNSETIFF, &ifr) != 0) {
    problem_ = "TUNSETIFF failed";
    return false;
  }
  tunName_ = ifr.ifr_name;
  const std::string mtu = std::to_string(options.mtu);
  if (runCommand("ip link set " + tunName_ + " netns " + ns_->name()) != 0 ||
      ns_->exec("ip link set " + tunName_ + " mtu " + mtu + " up") != 0 ||
      ns_->exec("ip addr add 100.64.0.2/24 dev " + tunName_) != 0 ||
      ns_->exec("ip -6 addr add fd00:64::2/64 dev " + tunName_ + " nodad") != 0 ||
      ns_->exec("ip route add default dev " + tunName_) != 0 ||
      ns_->exec("ip -6 route add default dev " + tunName_) != 0) {
    problem_ = "cannot configure " + tunName_ + " in " + ns_->name();
    return false;
  }
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);

  if (tmrConfigure() != kStatusSuccess || tmrStart() != kStatusSuccess) {
    problem_ = "the timer service did not start";
    return false;
  }
  timerStarted_ = true;
  if (tossConfigurePool("toss-general", kTossPoolGeneral, 1, 1, 0) != kTossPoolGeneral ||
      tossConfigurePool("toss-device", kTossPoolDevice, 1, 1, 0) != kTossPoolDevice ||
      (options.proxyPool && tossConfigurePool("toss-proxy", kTossPoolProxy, 1, 1, 0) != kTossPoolProxy) ||
      tossStart() != kStatusSuccess) {
    problem_ = "the worker pools did not start";
    return false;
  }
  tossStarted_ = true;
  if (vpn::proxy::flowTableCreate() != kStatusSuccess) {
    problem_ = "the flow table could not be made";
    return false;
  }
  flowTableCreated_ = true;
  vpn::proxy::flowTable()->start();

  policy_.setFlowVerdict(FakePolicyEngine::verdictOf(options.passThrough ? POLICY_RESULT_PASSTHRU : POLICY_RESULT_ALLOW));
  carryDatagrams_ = options.passThrough && options.carryDatagrams;
  direct_ = options.direct;
  session_.tunnelMtu = options.mtu;
  session_.onWritePacket = [this](const PacketInfo& packet) { return writeFromEndpoint(packet); };
  bridge_ = std::make_unique<vpn::proxy::ProxyBridgeImpl>(
      vpn::proxy::BridgeCallbacks{vpn::proxy::proxyWriteToVnic, vpn::proxy::proxyClassifyPacket});
  g_harness.store(this);
  const vpn::proxy::ProxyCallbacks callbacks{harnessPacket, harnessAccept};
  if (!options.passThrough && bridge_->registerProxy(vpn::proxy::RpcProxy, &callbacks) != kStatusSuccess) {
    problem_ = "the test proxy could not register";
    return false;
  }
  ring_.resize(kRingSize);
  pump_ = std::thread([this] { pump(); });
  return true;
}

void TunEndpointHarness::stop() {
  stopping_.store(true);
  if (pump_.joinable()) pump_.join();
  // Connections a failed test left open are closed now.
  for (Connection* c : connections()) {
    if (!c->owner->closed()) {
      if (auto s = c->owner->socket()) s->close(s);
    }
  }
  if (tossStarted_) tossFlushItemWorker(vpn::proxy::tcpFlowTossItemId());
  if (bridge_) bridge_->unregisterProxy(vpn::proxy::RpcProxy);
  if (flowTableCreated_) vpn::proxy::flowTableDestroy();
  flowTableCreated_ = false;
  if (tossStarted_) {
    tossShutdown();
    tossCleanup();
    tossStarted_ = false;
  }
  if (timerStarted_) {
    tmrShutdown();
    tmrCleanup();
    timerStarted_ = false;
  }
  session_.onWritePacket = nullptr;
  g_harness.store(nullptr);
  for (Connection* c : connections()) c->owner->setSocket(nullptr);
  bridge_.reset();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  ns_.reset();
}

void TunEndpointHarness::serve(uint16_t port, const Service& service) {
  std::lock_guard<std::mutex> g(mu_);
  services_.emplace_back(port, service);
}

std::vector<TunEndpointHarness::Connection*> TunEndpointHarness::connections() {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<Connection*> out;
  for (auto& c : connections_) out.push_back(c.get());
  return out;
}

bool TunEndpointHarness::waitClosed(size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto all = connections();
    size_t closed = 0;
    for (Connection* c : all) closed += c->owner->closed() ? 1 : 0;
    if (all.size() >= count && closed == all.size()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

uint32_t TunEndpointHarness::flowCount() {
  auto table = vpn::proxy::flowTable();
  return table ? table->flowCount() : 0;
}

Status TunEndpointHarness::accept(const std::shared_ptr<vpn::proxy::TcpSocket>& socket, const SilSockAddress& remote,
                                  const vpn::proxy::VPN_FLOW_PARAMS& params, vpn::proxy::TcpSocketEvents** owner) {
  const uint16_t port = ntohs(remote.m_address.ipv4.port);
  Service service;
  bool found = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& [p, s] : services_) {
      if (p == port) {
        service = s;
        found = true;
      }
    }
  }
  if (!found) return kStatusAccessDenied;
  auto c = std::make_unique<Connection>();
  c->port = port;
  c->owner = std::make_unique<TcpTestOwner>(service.role);
  TcpTestOwner& o = *c->owner;
  o.autoClose = service.autoClose;
  o.keepReceived = false;
  if (!service.plain) {
    c->digest = std::make_unique<StreamDigest>();
    StreamDigest* digest = c->digest.get();
    o.onData = [digest](const uint8_t* data, size_t n) { digest->update(data, n); };
  }
  o.setSocket(socket);
  o.setParams(params);
  if (service.role == TcpTestOwner::Role::Source && service.plain) {
    o.setSource(service.sourceBytes, [](uint64_t, uint8_t* out, uint32_t n) { std::memset(out, 0x5A, n); });
  } else if (service.role == TcpTestOwner::Role::Source) {
    const uint64_t seed = service.sourceSeed;
    o.setSource(service.sourceBytes, [seed](uint64_t offset, uint8_t* out, uint32_t n) { tunTestStream(seed, offset, out, n); });
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    connections_.push_back(std::move(c));
  }
  socket->acceptComplete(socket, vpn::proxy::AcceptCompleteData{{1460, 0, 0}, kStatusSuccess});
  *owner = &o;
  if (service.role == TcpTestOwner::Role::Source) o.startSending();
  return kStatusSuccess;
}

// --- the pump ------------------------------------------------------------------------------------

void TunEndpointHarness::record(const uint8_t* data, size_t n) {
  std::lock_guard<std::mutex> g(ringMu_);
  Captured& c = ring_[ringNext_ % kRingSize];
  c.timeUs = wallUs();
  c.bytes.assign(data, data + n);
  ++ringNext_;
}

void TunEndpointHarness::toEndpoint(ImpairmentModel::Packet&& packet) {
  record(packet.data(), packet.size());
  carry(packet.data(), packet.size());
}

void TunEndpointHarness::carry(uint8_t* data, size_t n) {
  toEndpoint_.fetch_add(1, std::memory_order_relaxed);
  PacketInfo info;
  if (packetParse(info, PacketBuffer{data, 0, static_cast<uint32_t>(n)}, kIfTypeIp) !=
      kStatusSuccess) {
    return;
  }
  // For the local proxy, datagrams (UDP, ICMP, ICMPv6) are carried too: the
  // bridge's part for them is a flow for each new key.
  const uint8_t protocol = info.m_transport.m_protocol;
  if (carryDatagrams_ && (protocol == kIpProtoUdp || protocol == kIpProtoIcmp || protocol == kIpProtoIcmpv6)) {
    auto table = vpn::proxy::flowTable();
    const vpn::proxy::FlowKey key = vpn::proxy::flowKeyForPacket(info, true);
    if (table && !table->findFlow(key)) table->addFlow(key, kUnknownProcessId, 0, 0, 0);
    bridge_->processPacket(info);
    return;
  }
  if (protocol != kIpProtoTcp || info.m_transport.m_tcp == nullptr) return;  // only TCP is carried here
  // The packet bridge's part: an application's SYN gets a flow.
  if ((info.m_transport.m_tcp->s_flags & 0x17) == 0x02) {
    auto table = vpn::proxy::flowTable();
    const vpn::proxy::FlowKey key = vpn::proxy::flowKeyForPacket(info, true);
    if (table && !table->findFlow(key)) table->addFlow(key, kUnknownProcessId, 0, 0, 0);
  }
  bridge_->processPacket(info);
}

void TunEndpointHarness::toDevice(ImpairmentModel::Packet&& packet) {
  record(packet.data(), packet.size());
  toDevice_.fetch_add(1, std::memory_order_relaxed);
  if (fd_ >= 0) {
    const ssize_t n = write(fd_, packet.data(), packet.size());
    (void)n;  // a full TUN queue drops the packet, as a link would
  }
}

Status TunEndpointHarness::writeFromEndpoint(const PacketInfo& packet) {
  const uint8_t* start = packet.m_pktBuf.data + packet.m_startOffset;
  if (direct_) {
    toDevice_.fetch_add(1, std::memory_order_relaxed);
    if (fd_ >= 0) {
      const ssize_t n = write(fd_, start, packet.m_network.m_totalSize);
      (void)n;  // a full TUN queue drops the packet, as a link would
    }
    return kStatusSuccess;
  }
  impairment_.submit(ImpairmentModel::Down, ImpairmentModel::Packet(start, start + packet.m_network.m_totalSize),
                     monotonicMs(), [this](ImpairmentModel::Packet&& p) { toDevice(std::move(p)); });
  return kStatusSuccess;
}

void TunEndpointHarness::pump() {
  std::vector<uint8_t> buffer(65536);
  const auto up = [this](ImpairmentModel::Packet&& p) { toEndpoint(std::move(p)); };
  const auto down = [this](ImpairmentModel::Packet&& p) { toDevice(std::move(p)); };
  while (!stopping_.load()) {
    pollfd p{fd_, POLLIN, 0};
    poll(&p, 1, 2);
    if (direct_) {
      for (int i = 0; i < 256; ++i) {
        const ssize_t n = read(fd_, buffer.data(), buffer.size());
        if (n <= 0) break;
        carry(buffer.data(), static_cast<size_t>(n));
      }
      continue;
    }
    const uint64_t now = monotonicMs();
    impairment_.poll(ImpairmentModel::Up, now, up);
    impairment_.poll(ImpairmentModel::Down, now, down);
    for (int i = 0; i < 256; ++i) {
      const ssize_t n = read(fd_, buffer.data(), buffer.size());
      if (n <= 0) break;
      impairment_.submit(ImpairmentModel::Up, ImpairmentModel::Packet(buffer.begin(), buffer.begin() + n), now, up);
    }
  }
}

std::string TunEndpointHarness::writePcap(const std::string& tag) {
  const std::string path = "/tmp/krv-tun-" + tag + "-" + std::to_string(getpid()) + "-seed" +
                           std::to_string(impairment_.seed()) + ".pcap";
  std::string out;
  put32le(out, 0xA1B2C3D4u);
  put16le(out, 2);
  put16le(out, 4);
  put32le(out, 0);
  put32le(out, 0);
  put32le(out, 65535);
  put32le(out, 101);  // LINKTYPE_RAW: IPv4 or IPv6 packets
  {
    std::lock_guard<std::mutex> g(ringMu_);
    const size_t count = std::min(ringNext_, kRingSize);
    for (size_t i = 0; i < count; ++i) {
      const Captured& c = ring_[(ringNext_ - count + i) % kRingSize];
      put32le(out, static_cast<uint32_t>(c.timeUs / 1000000));
      put32le(out, static_cast<uint32_t>(c.timeUs % 1000000));
      put32le(out, static_cast<uint32_t>(c.bytes.size()));
      put32le(out, static_cast<uint32_t>(c.bytes.size()));
      out.append(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
    }
  }
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(out.data(), 1, out.size(), f);
    std::fclose(f);
  }
  return path;
}

// --- the device side -------------------------------------------------------------------------------

int deviceConnect(const std::string& address, uint16_t port, int timeoutMs) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return -1;
  }
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int error = 0;
  socklen_t elen = sizeof error;
  if (poll(&p, 1, timeoutMs) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &elen) != 0 || error != 0) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool deviceWriteAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace krv::testing
