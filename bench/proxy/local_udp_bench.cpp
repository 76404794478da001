// Datagrams through the local UDP proxy, next to a plain forwarder, and the
// round trip the local ICMP echo proxy adds.
//
// Setups (namespaces of their own, MTU 1500; a UDP echo server built on
// recvmmsg/sendmmsg sits on 198.18.0.1 in the namespace that re-sends):
// - "local proxy": the endpoint harness's TUN in "dev", its packets passed
//   straight to and from the bridge (no impairment model, no capture); the
//   local proxy's UDP part re-sends the application's datagrams from "out";
// - "plain forwarder": a TUN whose packets one thread turns into datagrams
//   on one UDP socket (sendmmsg) and whose answers it turns back into IP
//   packets (recvmmsg): the cost of the TUN and of the sockets alone.
// A client in the device namespace keeps up to 256 datagrams of 64 bytes in
// flight with sendmmsg/recvmmsg for the measured time. Reported: echoed
// datagrams per second, and CPU per datagram (the whole process: client,
// path and server alike in both setups); then the ratio to the forwarder
// against the targets (200k datagrams/s, 0.5 x the forwarder). ICMP echo:
// p50/p99 of 200 sequential pings from "dev" through the ICMP part, next
// to the same pings sent directly in "out".
//
// Needs root (namespaces, TUN, raw sockets); prints why and exits 0
// otherwise. Option: --seconds=N per measurement (default 3).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxy/bridge/proxy_bridge.h"
#include "proxy/local/local_proxy.h"
#include "proxy/local/udp_local_proxy.h"
#include "core/heap.h"
#include "sil/service/sil_service.h"
#include "sil/sock/completion_context_impl.h"
#include "tests/fixtures/netns.h"
#include "tests/fixtures/tun_endpoint_harness.h"

namespace {

using namespace krv::testing;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kEchoPort = 7000;
constexpr size_t kPayload = 64;
constexpr unsigned kBatch = 32;
constexpr uint32_t kWindow = 256;

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

sockaddr_in v4(const char* address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

uint16_t inetSum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// A UDP echo server on address:7000 (recvmmsg/sendmmsg), on a thread of the
// namespace it is made in.
class EchoServer {
 public:
  explicit EchoServer(const char* address) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int big = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    const sockaddr_in a = v4(address, kEchoPort);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  ~EchoServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  void run() {
    std::vector<uint8_t> buffers(kBatch * 2048);
    mmsghdr messages[kBatch];
    iovec io[kBatch];
    sockaddr_in from[kBatch];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      for (unsigned i = 0; i < kBatch; ++i) {
        io[i] = {buffers.data() + i * 2048, 2048};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &io[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &from[i];
        messages[i].msg_hdr.msg_namelen = sizeof from[i];
      }
      const int n = recvmmsg(fd_, messages, kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) continue;
      for (int i = 0; i < n; ++i) io[i].iov_len = messages[i].msg_len;
      sendmmsg(fd_, messages, static_cast<unsigned>(n), 0);
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The client in the device namespace: datagrams per second over `seconds`.
double clientRate(const NetNamespace& device, double seconds, double* cpuPerDatagramUs) {
  double rate = 0;
  device.runInside([&] {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    const sockaddr_in to = v4("198.18.0.1", kEchoPort);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return;
    std::vector<uint8_t> out(kBatch * kPayload, 0x5A), in(kBatch * 2048);
    mmsghdr sends[kBatch], receives[kBatch];
    iovec sendIo[kBatch], receiveIo[kBatch];
    uint64_t sent = 0, echoed = 0;
    const auto start = Clock::now();
    const double cpu0 = cpuSeconds();
    auto lastProgress = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
      // Refill the window (datagrams lost on the way are forgotten after 50 ms).
      if (sent - echoed < kWindow || Clock::now() - lastProgress > std::chrono::milliseconds(50)) {
        for (unsigned i = 0; i < kBatch; ++i) {
          sendIo[i] = {out.data() + i * kPayload, kPayload};
          sends[i] = {};
          sends[i].msg_hdr.msg_iov = &sendIo[i];
          sends[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = sendmmsg(fd, sends, kBatch, MSG_DONTWAIT);
        if (n > 0) sent += static_cast<uint64_t>(n);
        if (Clock::now() - lastProgress > std::chrono::milliseconds(50)) {
          echoed = sent;  // the window restarts
          lastProgress = Clock::now();
        }
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 1) != 1) continue;
      for (unsigned i = 0; i < kBatch; ++i) {
        receiveIo[i] = {in.data() + i * 2048, 2048};
        receives[i] = {};
        receives[i].msg_hdr.msg_iov = &receiveIo[i];
        receives[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = recvmmsg(fd, receives, kBatch, MSG_DONTWAIT, nullptr);
      if (n > 0) {
        echoed += static_cast<uint64_t>(n);
        rate += n;
        lastProgress = Clock::now();
      }
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    const double count = rate;
    rate = count / took;
    *cpuPerDatagramUs = count > 0 ? (cpuSeconds() - cpu0) / count * 1e6 : 0;
    close(fd);
  });
  return rate;
}

// --- the plain forwarder ------------------------------------------------------------------------------

int openTun(std::string* name) {
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "ku%d", static_cast<int>(getpid() % 100000));
  if (fd < 0 || ioctl(fd, TUNSETIFF, &ifr) != 0 || fcntl(fd, F_SETFL, O_NONBLOCK) != 0) return -1;
  *name = ifr.ifr_name;
  return fd;
}

class PlainForwarder {
 public:
  PlainForwarder() : device_("ufd"), out_("ufo") {
    std::string name;
    tun_ = openTun(&name);
    ok_ = tun_ >= 0 && device_.ok() && out_.ok() && runCommand("ip link set " + name + " netns " + device_.name()) == 0 &&
          device_.exec("ip link set " + name + " mtu 1500 up && ip addr add 100.64.0.2/24 dev " + name +
                       " && ip route add default dev " + name) == 0 &&
          out_.exec("ip addr add 198.18.0.1/32 dev lo") == 0;
    if (!ok_) return;
    out_.runInside([&] {
      server_ = std::make_unique<EchoServer>("198.18.0.1");
      udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      const int big = 8 << 20;
      setsockopt(udp_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    });
    ok_ = server_->ok() && udp_ >= 0;
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  ~PlainForwarder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    server_.reset();
    if (udp_ >= 0) close(udp_);
    if (tun_ >= 0) close(tun_);
  }
  bool ok() const { return ok_; }
  const NetNamespace& device() const { return device_; }

 private:
  // Device packets become datagrams from one socket; its answers go back as
  // IPv4/UDP packets to the one application endpoint seen last.
  void run() {
    std::vector<uint8_t> packets(kBatch * 2048);
    mmsghdr messages[kBatch];
    iovec io[kBatch];
    sockaddr_in to[kBatch], from[kBatch];
    uint8_t app[4] = {};
    uint16_t appPort = 0;
    while (!stop_) {
      pollfd p[2] = {{tun_, POLLIN, 0}, {udp_, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      unsigned queued = 0;
      while (queued < kBatch) {
        uint8_t* packet = packets.data() + queued * 2048;
        const ssize_t n = read(tun_, packet, 2048);
        if (n < 0) break;  // nothing more now
        if (n < 28 || (packet[0] >> 4) != 4 || packet[9] != 17) continue;
        const size_t header = (packet[0] & 0x0F) * 4u;
        std::memcpy(app, packet + 12, 4);
        appPort = static_cast<uint16_t>(packet[header] << 8 | packet[header + 1]);
        to[queued] = {};
        to[queued].sin_family = AF_INET;
        std::memcpy(&to[queued].sin_addr, packet + 16, 4);
        std::memcpy(&to[queued].sin_port, packet + header + 2, 2);
        io[queued] = {packet + header + 8, static_cast<size_t>(n) - header - 8};
        messages[queued] = {};
        messages[queued].msg_hdr.msg_iov = &io[queued];
        messages[queued].msg_hdr.msg_iovlen = 1;
        messages[queued].msg_hdr.msg_name = &to[queued];
        messages[queued].msg_hdr.msg_namelen = sizeof to[queued];
        ++queued;
      }
      if (queued) sendmmsg(udp_, messages, queued, 0);
      for (unsigned i = 0; i < kBatch; ++i) {
        io[i] = {packets.data() + i * 2048 + 28, 2048 - 28};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &io[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &from[i];
        messages[i].msg_hdr.msg_namelen = sizeof from[i];
      }
      const int n = recvmmsg(udp_, messages, kBatch, MSG_DONTWAIT, nullptr);
      for (int i = 0; i < n; ++i) {
        uint8_t* packet = packets.data() + i * 2048;
        const uint16_t total = static_cast<uint16_t>(28 + messages[i].msg_len);
        const uint8_t header[20] = {0x45, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0, 0, 0, 0,
                                    64, 17, 0, 0};
        std::memcpy(packet, header, 12);
        std::memcpy(packet + 12, &from[i].sin_addr, 4);
        std::memcpy(packet + 16, app, 4);
        const uint16_t sum = inetSum(packet, 20);
        packet[10] = static_cast<uint8_t>(sum >> 8);
        packet[11] = static_cast<uint8_t>(sum);
        std::memcpy(packet + 20, &from[i].sin_port, 2);
        packet[22] = static_cast<uint8_t>(appPort >> 8);
        packet[23] = static_cast<uint8_t>(appPort);
        packet[24] = static_cast<uint8_t>((total - 20) >> 8);
        packet[25] = static_cast<uint8_t>(total - 20);
        packet[26] = packet[27] = 0;  // no UDP checksum over IPv4
        const ssize_t w = write(tun_, packet, total);
        (void)w;
      }
    }
  }

  NetNamespace device_;
  NetNamespace out_;
  int tun_ = -1;
  int udp_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::unique_ptr<EchoServer> server_;
  std::thread thread_;
};

// --- ICMP echo round trips ---------------------------------------------------------------------------

// p50 and p99 (microseconds) of `count` sequential raw-socket pings.
bool pingPercentiles(const char* host, int count, double* p50, double* p99) {
  const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return false;
  const sockaddr_in to = v4(host, 0);
  std::vector<double> samples;
  for (int seq = 1; seq <= count; ++seq) {
    uint8_t request[16] = {8, 0, 0, 0, 0x4b, 0x56, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
    const uint16_t sum = inetSum(request, sizeof request);
    request[2] = static_cast<uint8_t>(sum >> 8);
    request[3] = static_cast<uint8_t>(sum);
    const auto start = Clock::now();
    if (sendto(fd, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != sizeof request) break;
    uint8_t buffer[1500];
    while (Clock::now() - start < std::chrono::seconds(2)) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      const size_t header = (buffer[0] & 0x0F) * 4u;
      if (n >= static_cast<ssize_t>(header + 8) && buffer[header] == 0 && buffer[header + 4] == 0x4b &&
          buffer[header + 7] == static_cast<uint8_t>(seq)) {
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        break;
      }
    }
  }
  close(fd);
  if (samples.size() < static_cast<size_t>(count) / 2) return false;
  std::sort(samples.begin(), samples.end());
  *p50 = samples[samples.size() / 2];
  *p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) seconds = std::atof(argv[i] + 10);
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (geteuid() != 0) {
    std::printf("local_udp: needs root (namespaces, TUN, raw sockets); skipped\n");
    return 0;
  }
  heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast);
  double plainRate = 0, plainCpu = 0;
  {
    PlainForwarder forwarder;
    if (forwarder.ok()) {
      plainRate = clientRate(forwarder.device(), seconds, &plainCpu);
      std::printf("plain forwarder: %.0f datagrams/s, %.2f us CPU per datagram\n", plainRate, plainCpu);
    } else {
      std::printf("plain forwarder: did not come up\n");
    }
  }
  double proxyRate = 0, proxyCpu = 0;
  double viaP50 = 0, viaP99 = 0, directP50 = 0, directP99 = 0;
  bool via = false, direct = false;
  {
    NetNamespace out("luo");
    if (out.ok() && out.exec("ip addr add 198.18.0.1/32 dev lo") == 0) {
      out.runInside([&] {
        namespace local = vpn::proxy::local;
        EchoServer server("198.18.0.1");
        TunHarnessOptions options;
        options.passThrough = true;
        options.carryDatagrams = true;
        options.direct = true;  // no impairment, no capture: the forwarder has neither
        TunEndpointHarness harness(options);
        SILSock::CTaskOffloadRegistrar<SILSock::CTOSSTaskOffload> offload;
        const local::UdpLocalProxyOptions udp;
        bool up = server.ok() && harness.problem().empty() && succeeded(silSockStart()) &&
                  succeeded(local::localProxyCreateWith(harness.bridge(), &local::createLocalTcpSocket, &udp));
        if (up) std::static_pointer_cast<local::LocalProxyImpl>(local::localProxyInstance())->setInterfaceLookup(nullptr);
        if (up && failed(local::localProxyStart())) up = false;
        if (up) {
          proxyRate = clientRate(harness.device(), seconds, &proxyCpu);
          std::printf("local proxy: %.0f datagrams/s, %.2f us CPU per datagram\n", proxyRate, proxyCpu);
          harness.runInDevice([&] { via = pingPercentiles("198.18.0.1", 200, &viaP50, &viaP99); });
          direct = pingPercentiles("198.18.0.1", 200, &directP50, &directP99);
          local::localProxyStop();
          local::localProxyWaitStopped();
        } else {
          std::printf("local proxy: %s\n", harness.problem().empty() ? "did not start" : harness.problem().c_str());
        }
        local::localProxyDestroy();
        silSockStop();
      });
    }
  }
  if (via && direct) {
    std::printf("ICMP echo: through the local proxy p50 %.0f us p99 %.0f us; direct from out p50 %.0f us p99 %.0f us; "
                "added p50 %.0f us p99 %.0f us\n",
                viaP50, viaP99, directP50, directP99, viaP50 - directP50, viaP99 - directP99);
  } else {
    std::printf("ICMP echo: no figures (pings unanswered)\n");
  }
  if (proxyRate > 0 && plainRate > 0) {
    std::printf("local proxy / plain forwarder: %.2f; targets (200k datagrams/s, 0.5 x forwarder): %s\n",
                proxyRate / plainRate, proxyRate >= 200000 && proxyRate >= 0.5 * plainRate ? "met" : "not met");
  }
  heapsDestroy();
  return 0;
}
