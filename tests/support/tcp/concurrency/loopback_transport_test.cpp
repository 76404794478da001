// Both transports against nginx on loopback (the tunnel transport through a
// provider double that makes the platform's connection without a tunnel
// interface), with certificates made for the test: the default trust
// evaluation names each failure, trust off accepts every recoverable one,
// a thumbprint pins the leaf exactly, a handshake that never finishes runs
// into the connect time-out; and the transports' behaviour at the peer's
// end, after close, and without a tunnel; the tunnel transport drains its
// peer while its reader is busy, and tells its reader once of each batch of
// bytes and of the peer's end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <cstdlib>
#include <fstream>

#include "system_vpn/tunnel_tcp_connection.h"
#include "platform/stream/tls_trust.h"
#include "session/extension_state/vpn_extension_info.h"
#include "support/http/session/krv_url_session.h"
#include "support/tcp/stream_tcp_connection.h"
#include "support/tcp/tcp_connection_pool.h"
#include "support/tcp/vpn_tunnel_tcp_connection.h"
#include "tests/fixtures/loopback_tcp_peer.h"
#include "tests/fixtures/nginx_server.h"
#include "tests/fixtures/recording_packet_tunnel_provider.h"
#include "tests/fixtures/virtual_clock.h"
#include "tests/fixtures/http_task_fixture.h"
#include "tests/fixtures/live_threads.h"

namespace krv::support {
namespace {

using Err = KRVLocalizedNetworkError;
enum class Transport { kStream, kTunnel };
enum class Site { kTrusted, kUnknownRoot, kExpired, kNotYetValid, kWrongHost, kBadSignature, kPlain, kCount };

// The transports' connection threads (socket streams, tunnel connection).
// Each winds down on its own once its connection is closed or let go; every
// test waits for them, so that none is still in OpenSSL when the program
// ends and OpenSSL's exit clean-up runs (its per-thread state then leaks, or
// the thread crashes on what the clean-up freed).
void waitForTransportThreads() {
  testing::waitForThreadsToEnd({"stream tcp", "tunnel tcp"}, "the transports' threads to end");
}

uint16_t freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  close(fd);
  return ntohs(a.sin_port);
}

// The provider double's connections through "the tunnel": the platform's
// connection on no interface and without name lookups (the tests use
// address literals).
std::shared_ptr<testing::RecordingPacketTunnelProvider> loopbackProvider() {
  auto provider = std::make_shared<testing::RecordingPacketTunnelProvider>();
  provider->tunnelTcp = [](const std::string& host, uint16_t port, bool tls,
                           std::weak_ptr<netext::TunnelTcpTrustDelegate> delegate) {
    return netext::TunnelTcpConnection::create(host, port, tls, std::move(delegate), netext::TunnelTcpRoute{});
  };
  return provider;
}

// The certificates, nginx with one site per certificate and a plain one,
// and the test CA as the system anchors; made once for the program.
struct LoopbackPeers {
  testing::TestCert ca = testing::makeCertificate(testing::CertSpec().cn("Loopback Test CA").asCa(), nullptr);
  testing::TestCert certs[6];
  uint16_t ports[static_cast<int>(Site::kCount)] = {};
  testing::NginxServer nginx;
  testing::TempDir files;
  std::string problem;
  std::string page = std::string(5000, 'x') + "end";

  LoopbackPeers() {
    const auto issued = [this](testing::CertSpec spec) { return testing::makeCertificate(spec, &ca); };
    certs[0] = issued(testing::CertSpec().cn("127.0.0.1").ip("127.0.0.1"));
    certs[1] = testing::makeCertificate(testing::CertSpec().cn("127.0.0.1").ip("127.0.0.1"), nullptr);
    certs[2] = issued(testing::CertSpec().cn("127.0.0.1").ip("127.0.0.1").valid(-2 * 86400, -86400));
    certs[3] = issued(testing::CertSpec().cn("127.0.0.1").ip("127.0.0.1").valid(86400, 2 * 86400));
    certs[4] = issued(testing::CertSpec().cn("www.other.test").dns("www.other.test"));
    certs[5] = issued(testing::CertSpec().cn("127.0.0.1").ip("127.0.0.1").badSignature());
    std::vector<testing::NginxSite> sites;
    for (int i = 0; i < static_cast<int>(Site::kCount); ++i) {
      ports[i] = freePort();
      sites.push_back({"127.0.0.1", ports[i], i < 6 ? &certs[i] : nullptr});
    }
    std::ofstream(nginx.pages() + "/page.bin") << page;
    std::filesystem::create_directories(nginx.pages() + "/plain");
    std::ofstream(nginx.pages() + "/plain/text.txt") << page;
    std::ofstream(nginx.pages() + "/text.txt") << page;
    const std::string anchors = files.file("anchors.pem");
    testing::writePemFiles(ca, anchors, files.file("ca.key"));
    setenv("KRV_TRUST_ANCHORS", anchors.c_str(), 1);
    if (access(testing::kNginxPath, X_OK) != 0) {
      problem = "nginx is not installed (scripts/bootstrap installs nginx-light)";
      return;
    }
    nginx.start(sites, "", &problem);
  }
  std::string url(Site site, const std::string& path = "/page.bin") const {
    return std::string(site == Site::kPlain ? "http" : "https") + "://127.0.0.1:" +
           std::to_string(ports[static_cast<int>(site)]) + path;
  }
  std::string thumbprint(Site site) const { return platform::certificateSha256Hex(certs[static_cast<int>(site)].der); }
};

LoopbackPeers& peers() {
  static LoopbackPeers* made = new LoopbackPeers();  // lives to the end of the program, with its nginx
  return *made;
}

class LoopbackTransportTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peers().problem.empty()) << peers().problem;
    VpnExtensionInfo::setProvider(provider_);
  }
  void TearDown() override {
    waitForTransportThreads();
    VpnExtensionInfo::resetForTesting();
  }

  KRVURLSessionConfiguration config(bool trust, std::optional<std::string> thumbprint = std::nullopt) const {
    std::optional<std::vector<uint8_t>> bytes;
    if (thumbprint) bytes.emplace(thumbprint->begin(), thumbprint->end());
    return KRVURLSessionConfiguration(GetParam() == Transport::kTunnel, trust, bytes);
  }
  testing::TaskOutcome fetch(KRVURLSession& session, const std::string& url) {
    testing::CompletionRecorder recorder;
    auto task = session.dataTask(testing::requestFor(url), KRVURLSession::ALL_BYTES, KRVURLSession::ALL_BYTES,
                                 recorder.handler());
    task->start();
    return recorder.waitForOne();
  }
  testing::TaskOutcome fetch(const KRVURLSessionConfiguration& c, const std::string& url) {
    KRVURLSession session(c);
    return fetch(session, url);
  }

  testing::ThreadedDispatch dispatch_;
  std::shared_ptr<testing::RecordingPacketTunnelProvider> provider_ = loopbackProvider();
};

INSTANTIATE_TEST_SUITE_P(Transports, LoopbackTransportTest, ::testing::Values(Transport::kStream, Transport::kTunnel),
                         [](const auto& info) { return info.param == Transport::kStream ? "Stream" : "Tunnel"; });

TEST_P(LoopbackTransportTest, TrustRules) {
  struct Case {
    const char* name;
    Site site;
    bool trust;
    std::optional<std::string> thumbprint;
    std::optional<Err> error;
  };
  std::string upper = peers().thumbprint(Site::kUnknownRoot);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string offByOne = peers().thumbprint(Site::kUnknownRoot);
  offByOne[10] = offByOne[10] == '0' ? '1' : '0';
  const Case cases[] = {
      {"trusted", Site::kTrusted, true, std::nullopt, std::nullopt},
      {"unknown root", Site::kUnknownRoot, true, std::nullopt, Err::certificateErrorServerUnkownRoot},
      {"expired", Site::kExpired, true, std::nullopt, Err::certificateErrorServerExpired},
      {"not yet valid", Site::kNotYetValid, true, std::nullopt, Err::certificateErrorServerNotYetValid},
      {"wrong host", Site::kWrongHost, true, std::nullopt, Err::certificateErrorServerUntrusted},
      {"bad signature", Site::kBadSignature, true, std::nullopt, Err::certificateError},
      {"trust off: unknown root", Site::kUnknownRoot, false, std::nullopt, std::nullopt},
      {"trust off: expired", Site::kExpired, false, std::nullopt, std::nullopt},
      {"trust off: not yet valid", Site::kNotYetValid, false, std::nullopt, std::nullopt},
      {"trust off: wrong host", Site::kWrongHost, false, std::nullopt, std::nullopt},
      {"trust off: bad signature", Site::kBadSignature, false, std::nullopt, Err::certificateError},
      {"pinned leaf", Site::kUnknownRoot, true, peers().thumbprint(Site::kUnknownRoot), std::nullopt},
      {"pinned leaf, trust off", Site::kUnknownRoot, false, peers().thumbprint(Site::kUnknownRoot), std::nullopt},
      {"pin one character off", Site::kUnknownRoot, true, offByOne, Err::certificateError},
      {"pin in upper case", Site::kUnknownRoot, false, upper, Err::certificateError},
      {"pin of another leaf", Site::kTrusted, true, peers().thumbprint(Site::kUnknownRoot), Err::certificateError},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const testing::TaskOutcome out = fetch(config(k.trust, k.thumbprint), peers().url(k.site));
    EXPECT_EQ(out.error, k.error);
    if (!k.error) {
      EXPECT_EQ(out.text(), peers().page);
    } else {
      EXPECT_FALSE(out.response);
    }
  }
}

TEST_P(LoopbackTransportTest, ReuseAndTheThreeFramings) {
  KRVURLSession session(config(true));
  const std::vector<std::string> before = peers().nginx.accessLines();
  const testing::TaskOutcome first = fetch(session, peers().url(Site::kPlain));
  const testing::TaskOutcome second = fetch(session, peers().url(Site::kPlain));
  ASSERT_FALSE(first.error);
  ASSERT_FALSE(second.error);
  EXPECT_EQ(second.text(), peers().page);
  const std::vector<std::string> after = peers().nginx.accessLines(before.size() + 2);
  ASSERT_EQ(after.size(), before.size() + 2);
  EXPECT_EQ(after[after.size() - 1].substr(0, after[after.size() - 1].find(' ')),
            after[after.size() - 2].substr(0, after[after.size() - 2].find(' ')))
      << "one connection for both requests";

  const testing::TaskOutcome chunked = fetch(session, peers().url(Site::kPlain, "/text.txt"));
  ASSERT_FALSE(chunked.error);
  ASSERT_TRUE(chunked.response);
  EXPECT_TRUE(chunked.response->contentIsChunked);
  EXPECT_TRUE(chunked.response->contentIsCompressed);
  const testing::TaskOutcome closing = fetch(session, peers().url(Site::kPlain, "/plain/text.txt"));
  ASSERT_FALSE(closing.error);
  ASSERT_TRUE(closing.response);
  EXPECT_FALSE(closing.response->contentLength);
  EXPECT_FALSE(closing.response->contentIsChunked);
  EXPECT_FALSE(closing.data.empty()) << "the gzipped page, ended by the connection";
}

// A transport used alone, with a delegate of its own.
class EventRecorder : public TCPConnectionDelegate {
 public:
  void didConnect(TCPConnection&, const std::optional<std::string>& remote) override { add("connect", remote); }
  void readyForWrite(TCPConnection&) override { add("write"); }
  void readyForRead(TCPConnection&) override { add("read"); }
  void didFailWithError(TCPConnection&, std::optional<Err> error) override {
    std::lock_guard g(mu_);
    failures_.push_back(error);
    cv_.notify_all();
  }
  std::optional<Err> waitForFailure() {
    std::unique_lock lock(mu_);
    testing::waitBounded(cv_, lock, [this] { return !failures_.empty(); }, "the transport's failure");
    return failures_.front();
  }
  bool waitFor(const std::string& event) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testing::kTestWaitBound, [&] {
      return std::find(events_.begin(), events_.end(), event) != events_.end();
    });
  }
  size_t failures() {
    std::lock_guard g(mu_);
    return failures_.size();
  }
  std::optional<std::string> remote() {
    std::lock_guard g(mu_);
    return remote_;
  }

 private:
  void add(const std::string& e, std::optional<std::string> remote = std::nullopt) {
    std::lock_guard g(mu_);
    events_.push_back(e);
    if (remote) remote_ = remote;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<std::optional<Err>> failures_;
  std::optional<std::string> remote_;
};

std::shared_ptr<PooledTCPConnection> transport(Transport t, const std::string& host, int64_t port) {
  if (t == Transport::kStream) return StreamTCPConnection::create(host, port);
  return VPNTunnelTCPConnection::create(host, port, 0);
}

TEST_P(LoopbackTransportTest, PeersEndThenClose) {
  testing::LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  auto c = transport(GetParam(), "127.0.0.1", ntohs(reinterpret_cast<const sockaddr_in*>(listener.systemAddress())->sin_port));
  auto events = std::make_shared<EventRecorder>();
  c->setDelegate(events);
  c->open();
  const int peer = listener.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(events->waitFor("connect"));
  if (GetParam() == Transport::kTunnel) {
    EXPECT_EQ(events->remote(), "127.0.0.1");
  }
  const std::string hello = "hello";
  ASSERT_TRUE(testing::peerWriteAll(peer, hello.data(), hello.size()));
  ::shutdown(peer, SHUT_WR);
  std::string got;
  for (int i = 0; i < 1000 && !c->atEndOfStream(); ++i) {
    const auto bytes = c->read(100);
    ASSERT_TRUE(bytes);
    got.append(bytes->begin(), bytes->end());
    if (bytes->empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(got, hello);
  EXPECT_TRUE(c->atEndOfStream());
  c->close();
  EXPECT_EQ(c->write(std::vector<uint8_t>{'x'}), 0);
  EXPECT_FALSE(c->read(10));
  EXPECT_EQ(events->failures(), 0u);
  close(peer);
}

// The tunnel's transport drains the peer while its reader is busy (it has
// not read yet): a peer with a small send buffer gets 2 MB out, which the
// socket's own buffers alone would not take, and the reader then gets them
// all, in order.
TEST_F(LoopbackTransportTest, TheTunnelTransportTakesThePeersBytesWhileItsReaderIsBusy) {
  testing::LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  auto c = transport(Transport::kTunnel, "127.0.0.1",
                     ntohs(reinterpret_cast<const sockaddr_in*>(listener.systemAddress())->sin_port));
  auto events = std::make_shared<EventRecorder>();
  c->setDelegate(events);
  c->open();
  const int peer = listener.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(events->waitFor("connect"));
  const int sendBuffer = 32 * 1024;
  ::setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  const std::vector<uint8_t> payload = testing::patternBytes(2'000'000);
  size_t sent = 0;
  // Until all is out, or no byte more went out for 2 s.
  while (sent < payload.size()) {
    pollfd p{peer, POLLOUT, 0};
    if (::poll(&p, 1, 2000) != 1) break;
    const ssize_t n = ::send(peer, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    if (n > 0) sent += static_cast<size_t>(n);
  }
  EXPECT_EQ(sent, payload.size()) << "the peer got only " << sent << " bytes out";
  ::shutdown(peer, SHUT_WR);
  std::vector<uint8_t> got;
  for (int i = 0; i < 100000 && !c->atEndOfStream(); ++i) {
    const auto bytes = c->read(65536);
    ASSERT_TRUE(bytes);
    got.insert(got.end(), bytes->begin(), bytes->end());
  }
  EXPECT_EQ(got.size(), sent);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), payload.begin()));
  c->close();
  EXPECT_EQ(events->failures(), 0u);
  close(peer);
}

// The bytes waiting unread in the kernel's receive queue of the loopback TCP
// socket with local port `port` and remote port `peerPort` (/proc/net/tcp),
// or nothing when there is no such socket.
std::optional<size_t> kernelReceiveQueue(uint16_t port, uint16_t peerPort) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    unsigned localPort = 0, remotePort = 0, state = 0;
    unsigned long txQueue = 0, rxQueue = 0;
    if (std::sscanf(line.c_str(), " %*u: %*8x:%x %*8x:%x %x %lx:%lx", &localPort, &remotePort, &state, &txQueue,
                    &rxQueue) != 5) {
      continue;
    }
    if (localPort == port && remotePort == peerPort) return static_cast<size_t>(rxQueue);
  }
  return std::nullopt;
}

// The tunnel's transport reads ahead of a reader that does not read at most
// 4 MiB and the one read then out (1 MiB): a peer that sends far more gets
// stuck once the kernel's buffers are full too, and what the transport took
// from its socket (the peer's bytes out, less what still waits in the
// peer's send queue and in the transport's receive queue) stays within the
// bound. The reader then gets every byte, in order.
TEST_F(LoopbackTransportTest, TheTunnelTransportReadsAheadAtMostItsBound) {
  testing::LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  const uint16_t listenPort = ntohs(reinterpret_cast<const sockaddr_in*>(listener.systemAddress())->sin_port);
  auto c = transport(Transport::kTunnel, "127.0.0.1", listenPort);
  auto events = std::make_shared<EventRecorder>();
  c->setDelegate(events);
  c->open();
  const int peer = listener.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(events->waitFor("connect"));
  sockaddr_in transportEnd{};
  socklen_t length = sizeof transportEnd;
  ASSERT_EQ(::getpeername(peer, reinterpret_cast<sockaddr*>(&transportEnd), &length), 0);
  const uint16_t transportPort = ntohs(transportEnd.sin_port);

  // More than the bound and any receive buffer the kernel may grow to.
  const std::vector<uint8_t> payload = testing::patternBytes(96u << 20);
  size_t sent = 0;
  // Until no byte more goes out for 2 s (or all is out, which the bound forbids).
  while (sent < payload.size()) {
    pollfd p{peer, POLLOUT, 0};
    if (::poll(&p, 1, 2000) != 1) break;
    const ssize_t n = ::send(peer, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    if (n > 0) sent += static_cast<size_t>(n);
  }
  ASSERT_LT(sent, payload.size()) << "the whole payload went out: nothing bounds the read-ahead";
  int unsentAtPeer = 0;
  ASSERT_EQ(::ioctl(peer, SIOCOUTQ, &unsentAtPeer), 0);
  const std::optional<size_t> waiting = kernelReceiveQueue(transportPort, listenPort);
  ASSERT_TRUE(waiting.has_value()) << "no socket of port " << transportPort << " in /proc/net/tcp";
  const size_t taken = sent - static_cast<size_t>(unsentAtPeer) - *waiting;
  EXPECT_LE(taken, VPNTunnelTCPConnection::kReadAheadBytes + VPNTunnelTCPConnection::kReadAheadChunkBytes)
      << "sent " << sent << ", at the peer " << unsentAtPeer << ", in the receive queue " << *waiting;

  std::vector<uint8_t> got;
  got.reserve(sent);
  std::thread drain([&] {
    for (int i = 0; i < 1000000 && !c->atEndOfStream(); ++i) {
      const auto bytes = c->read(1 << 20);
      if (!bytes) break;
      got.insert(got.end(), bytes->begin(), bytes->end());
    }
  });
  // What the peer could not send yet goes out while the reader reads.
  while (sent < payload.size()) {
    pollfd p{peer, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           testing::kTestWaitBound).count())) != 1) {
      break;
    }
    const ssize_t n = ::send(peer, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    if (n > 0) sent += static_cast<size_t>(n);
  }
  ::shutdown(peer, SHUT_WR);
  drain.join();
  EXPECT_EQ(sent, payload.size());
  EXPECT_EQ(got.size(), sent);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), payload.begin()));
  c->close();
  EXPECT_EQ(events->failures(), 0u);
  close(peer);
}

// A reader that reads once per readyForRead, on a thread of its own, up to
// 1 MiB (as the HTTP task does on its queue with a body).
class AnnouncedReader : public TCPConnectionDelegate {
 public:
  ~AnnouncedReader() override {
    {
      std::lock_guard g(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
  }
  void start(std::shared_ptr<TCPConnection> c) {
    connection_ = c;
    worker_ = std::thread([this] { work(); });
  }
  void didConnect(TCPConnection&, const std::optional<std::string>&) override {}
  void readyForWrite(TCPConnection&) override {}
  void readyForRead(TCPConnection&) override {
    std::lock_guard g(mu_);
    ++asked_;
    cv_.notify_all();
  }
  void didFailWithError(TCPConnection&, std::optional<Err>) override {
    std::lock_guard g(mu_);
    ++failures_;
    cv_.notify_all();
  }
  bool waitForBytes(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testing::kTestWaitBound, [&] { return got_.size() >= n || failures_ > 0; }) &&
           got_.size() >= n;
  }
  std::vector<uint8_t> got() {
    std::lock_guard g(mu_);
    return got_;
  }
  int failures() {
    std::lock_guard g(mu_);
    return failures_;
  }
  int readsWithoutBytes() {
    std::lock_guard g(mu_);
    return readsWithoutBytes_;
  }
  // Until a read found the peer's end.
  bool waitForTheEnd() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testing::kTestWaitBound, [&] { return ended_ || failures_ > 0; }) && ended_;
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || asked_ > 0; });
      if (stop_) return;
      --asked_;
      const auto c = connection_.lock();
      if (!c) return;
      lock.unlock();
      const auto bytes = c->read(1 << 20);
      lock.lock();
      if (bytes && bytes->empty() && c->atEndOfStream()) {
        ended_ = true;
      } else if (!bytes || bytes->empty()) {
        ++readsWithoutBytes_;
      }
      if (bytes) got_.insert(got_.end(), bytes->begin(), bytes->end());
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::weak_ptr<TCPConnection> connection_;
  std::thread worker_;
  bool stop_ = false;
  int asked_ = 0;
  int failures_ = 0;
  int readsWithoutBytes_ = 0;
  bool ended_ = false;
  std::vector<uint8_t> got_;
};

// The tunnel's transport tells its reader once of each batch of bytes it
// has not been told of: a read sent on its word finds bytes, none is left
// waiting when the peer has sent all and stays open (it would run into the
// I/O time-out, 1 s here, and fail the connection).
TEST_F(LoopbackTransportTest, EveryReadTheTunnelTransportSendsItsReaderOnFindsBytes) {
  const std::vector<uint8_t> payload = testing::patternBytes(96'000'000);
  testing::LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  auto c = VPNTunnelTCPConnection::create("127.0.0.1",
                                          ntohs(reinterpret_cast<const sockaddr_in*>(listener.systemAddress())->sin_port), 1);
  auto reader = std::make_shared<AnnouncedReader>();
  c->setDelegate(reader);
  c->open();
  const int peer = listener.accept();
  ASSERT_GE(peer, 0);
  // Bytes before the reader's first read (on the connect's word), so that
  // no read of its waits.
  size_t sent = 65536;
  ASSERT_TRUE(testing::peerWriteAll(peer, payload.data(), sent));
  reader->start(c);
  while (sent < payload.size()) {
    pollfd p{peer, POLLOUT, 0};
    if (::poll(&p, 1, testing::kPeerWaitMs) != 1) break;
    const ssize_t n = ::send(peer, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    if (n > 0) sent += static_cast<size_t>(n);
  }
  ASSERT_EQ(sent, payload.size());
  ASSERT_TRUE(reader->waitForBytes(payload.size())) << reader->got().size();
  // Past the I/O time-out of a read left waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(reader->failures(), 0);
  EXPECT_EQ(reader->readsWithoutBytes(), 0);
  const std::vector<uint8_t> got = reader->got();
  EXPECT_TRUE(got == payload);
  c->close();
  close(peer);
}

// The peer's end that came behind its last bytes, both gathered before the
// reader read: the read that takes the bytes tells the reader of the end.
TEST_F(LoopbackTransportTest, ThePeersEndBehindItsLastBytesReachesTheTunnelTransportsReader) {
  testing::LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  auto c = VPNTunnelTCPConnection::create("127.0.0.1",
                                          ntohs(reinterpret_cast<const sockaddr_in*>(listener.systemAddress())->sin_port), 0);
  auto reader = std::make_shared<AnnouncedReader>();
  c->setDelegate(reader);
  c->open();
  const int peer = listener.accept();
  ASSERT_GE(peer, 0);
  const std::string hello = "hello";
  ASSERT_TRUE(testing::peerWriteAll(peer, hello.data(), hello.size()));
  ::shutdown(peer, SHUT_WR);
  // The bytes and the end reach the transport before its reader reads.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  reader->start(c);
  EXPECT_TRUE(reader->waitForTheEnd());
  const std::vector<uint8_t> got = reader->got();
  EXPECT_EQ(std::string(got.begin(), got.end()), hello);
  EXPECT_EQ(reader->readsWithoutBytes(), 0);
  EXPECT_EQ(reader->failures(), 0);
  c->close();
  close(peer);
}

TEST_F(LoopbackTransportTest, NoTunnelFailsAtOnce) {
  VpnExtensionInfo::resetForTesting();  // no provider
  auto c = VPNTunnelTCPConnection::create("127.0.0.1", 9, 0);
  auto events = std::make_shared<EventRecorder>();
  c->setDelegate(events);
  c->open();
  EXPECT_EQ(events->waitForFailure(), Err::connectionError);
}

// The connect time-out on the virtual clock: the server takes the TCP
// connection and never answers the TLS handshake.
class HandshakeTimeoutTest : public ::testing::TestWithParam<Transport> {
 protected:
  testing::VirtualClock clock_;
  testing::VirtualClock::Scope scope_{clock_};
  testing::ThreadedDispatch dispatch_;
};

INSTANTIATE_TEST_SUITE_P(Transports, HandshakeTimeoutTest, ::testing::Values(Transport::kStream, Transport::kTunnel),
                         [](const auto& info) { return info.param == Transport::kStream ? "Stream" : "Tunnel"; });

TEST_P(HandshakeTimeoutTest, TimesOut) {
  const auto provider = loopbackProvider();  // the shared state holds it weakly
  VpnExtensionInfo::setProvider(provider);
  testing::LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  auto c = transport(GetParam(), "127.0.0.1", ntohs(reinterpret_cast<const sockaddr_in*>(listener.systemAddress())->sin_port));
  c->setTimeout(20);
  c->setShouldUseTLS(true);
  c->setRequireTrustedCert(false);
  auto events = std::make_shared<EventRecorder>();
  c->setDelegate(events);
  c->open();
  const int peer = listener.accept();
  ASSERT_GE(peer, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  clock_.advanceMs(19'000);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(events->failures(), 0u);
  clock_.advanceMs(2'000);
  EXPECT_EQ(events->waitForFailure(), Err::timedOut);
  EXPECT_FALSE(c->read(10)) << "closed by its time-out";
  c.reset();
  close(peer);
  waitForTransportThreads();
  VpnExtensionInfo::resetForTesting();
}

}  // namespace
}  // namespace krv::support
