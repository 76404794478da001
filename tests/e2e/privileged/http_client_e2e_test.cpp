// The system's own HTTP client through the real tunnel: alice's session
// reaches state 3 against krv-testgw, and the client runs in this test
// process in dev, its connections made by a provider double that calls the
// same platform function as the daemon's provider, on the daemon's utun0
// with corp's DNS server. nginx-light and dnsmasq serve in corp (and nginx
// in gw for the stream transport's protection). The client's own clock is
// virtual, so time-outs run when the test moves it and "at once" means
// before it moved. Each test checks both programs' exit status and that
// their standard error holds no sanitizer report.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "session/extension_state/vpn_extension_info.h"
#include "core/heap.h"
#include "base/ip/sockaddr.h"
#include "sil/service/sil_service.h"
#include "sil/sock/bound_interface.h"
#include "sil/sock/socket.h"
#include "support/http/http_vocabulary.h"
#include "support/http/session/krv_url_session.h"
#include "tests/e2e/tunnel_bed_e2e_fixture.h"
#include "tests/e2e/utun_provider.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/nginx_server.h"
#include "tests/fixtures/virtual_clock.h"
#include "tests/fixtures/http_task_fixture.h"

namespace krv::e2e {
namespace http_client_e2e {

using support::KRVLocalizedNetworkError;
using support::KRVURLSession;
using support::KRVURLSessionConfiguration;

constexpr const char* kCorpName = "www.corp.test";
constexpr uint16_t kClosedPort = 81;
constexpr uint16_t kDroppedPort = 8444;
constexpr int64_t kAll = KRVURLSession::ALL_BYTES;
// The download counted without keeping its body: several times what a task
// keeps (KRVURLSession::MAX_RETURN_BYTES), so most of it is only counted.
constexpr uint64_t kCountedBytes = uint64_t{8} << 20;

// How long one exchange may take: a watchdog, not a timing check. The
// suite's wait bound for the exchange itself, plus its body at 1 Mbit/s, a
// small part of what the tunnel carries under the sanitizers on a loaded
// machine.
std::chrono::seconds transferBound(uint64_t bodyBytes) {
  return testing::kTestWaitBound + std::chrono::seconds(bodyBytes * 8 / 1'000'000);
}

std::string sha256(const std::vector<uint8_t>& bytes) {
  StreamSha256 d;
  d.add(bytes.data(), bytes.size());
  return d.hex();
}
std::vector<uint8_t> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
std::vector<uint8_t> seededBytes(size_t n, uint64_t seed) {
  std::mt19937_64 g(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(g());
  return out;
}
void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// A chunked body without its framing.
std::vector<uint8_t> dechunk(const std::vector<uint8_t>& raw) {
  std::vector<uint8_t> out;
  size_t at = 0;
  while (at < raw.size()) {
    const auto lineEnd = std::search(raw.begin() + at, raw.end(), std::begin("\r\n"), std::begin("\r\n") + 2);
    const size_t size = std::stoul(std::string(raw.begin() + at, lineEnd), nullptr, 16);
    at = static_cast<size_t>(lineEnd - raw.begin()) + 2;
    if (size == 0) break;
    out.insert(out.end(), raw.begin() + at, raw.begin() + at + size);
    at += size + 2;
  }
  return out;
}
std::vector<uint8_t> gunzip(const std::vector<uint8_t>& zipped) {
  z_stream z{};
  inflateInit2(&z, 16 + MAX_WBITS);
  std::vector<uint8_t> out(1 << 20);
  z.next_in = const_cast<Bytef*>(zipped.data());
  z.avail_in = static_cast<uInt>(zipped.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// Keeps a socket of the test's own socket layer on the interface that holds
// its local address, as the daemon's protect function does.
Status protectToLocalInterface(int32_t fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_addr.s_addr == 0) {
    return kStatusFail;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return kStatusFail;
  uint32_t index = 0;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET &&
        reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == local.sin_addr.s_addr) {
      index = if_nametoindex(a->ifa_name);
    }
  }
  freeifaddrs(list);
  return index ? SILSock::silSockBindToInterface(fd, index) : kStatusFail;
}

// The engine's form of an IPv4 address and port.
SilSockAddress endpoint(const char* text, uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  inet_pton(AF_INET, text, &in.sin_addr);
  SilSockAddress out{};
  sockAddressFromSockaddr(&out, reinterpret_cast<const sockaddr*>(&in), sizeof in);
  return out;
}

class HttpClientE2eTest : public TunnelBedE2eTest {
 protected:
  void SetUp() override {
    TunnelBedE2eTest::SetUp();
    ASSERT_EQ(access(testing::kNginxPath, X_OK), 0) << "nginx is not installed (scripts/bootstrap installs nginx-light)";
    ASSERT_EQ(access("/usr/sbin/dnsmasq", X_OK), 0) << "dnsmasq is not installed";
    gatewayLogsFrames_ = false;
    const std::string anchors = files_.file("anchors.pem");
    testing::writePemFiles(ca_, anchors, files_.file("ca.key"));
    setenv("KRV_TRUST_ANCHORS", anchors.c_str(), 1);
  }
  // The anchors file goes with the test: a later case of this process that
  // evaluates a chain must not read a location that no longer exists.
  void TearDown() override {
    unsetenv("KRV_TRUST_ANCHORS");
    TunnelBedE2eTest::TearDown();
  }

  std::unique_ptr<ChildProgram> startCorpDns() { return startCorpNameServer(kCorpName); }
  // nginx in corp: plain on 80 and on the dropped port, TLS on 443.
  void startCorpWeb() {
    ASSERT_TRUE(web_.start({{testing::kBedCorpAddress, 80, nullptr},
                            {testing::kBedCorpAddress, 443, &corpCert_},
                            {testing::kBedCorpAddress, kDroppedPort, nullptr}},
                           bed_.corp().name(), &problem_))
        << problem_;
  }

  // The client's world inside dev: its own virtual clock (wall time real),
  // a threaded dispatcher, and the provider double on utun0.
  void inDev(const std::function<void(testing::VirtualClock&)>& body) {
    bed_.runInDev([&] {
      testing::VirtualClock clock(1'000'000'000'000ull, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                            std::chrono::system_clock::now().time_since_epoch())
                                                            .count());
      testing::VirtualClock::Scope scope(clock);
      testing::ThreadedDispatch dispatch;
      const auto provider = utunProvider({testing::kBedCorpAddress});  // the extension holds it weakly
      VpnExtensionInfo::setProvider(provider);
      body(clock);
      VpnExtensionInfo::resetForTesting();
    });
  }

  // One exchange of a body of about `bodyBytes`; the virtual clock moves a
  // second at a time (up to `maxSeconds`) while the test waits for the
  // completion.
  static testing::TaskOutcome run(const std::shared_ptr<support::KRVURLSessionDataTask>& task,
                                  testing::CompletionRecorder& recorder, uint64_t bodyBytes = 0,
                                  testing::VirtualClock* clock = nullptr, int maxSeconds = 0) {
    task->start();
    for (int s = 0; clock && s < maxSeconds && recorder.count() == 0; ++s) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      clock->advanceMs(1000);
    }
    const std::chrono::seconds bound = transferBound(bodyBytes);
    const std::optional<testing::TaskOutcome> out = recorder.waitForOne(bound);
    EXPECT_TRUE(out) << "no completion within " << bound.count() << " s";
    return out.value_or(testing::TaskOutcome{{}, std::nullopt, KRVLocalizedNetworkError::timedOut});
  }
  static testing::TaskOutcome get(KRVURLSession& session, const std::string& url, int64_t returnBytes = kAll,
                                  const std::function<void(platform::UrlRequest&)>& edit = nullptr,
                                  uint64_t bodyBytes = 0) {
    testing::CompletionRecorder recorder;
    platform::UrlRequest request = testing::requestFor(url);
    if (edit) edit(request);
    return run(session.dataTask(request, kAll, returnBytes, recorder.handler()), recorder, bodyBytes);
  }
  // The connection numbers of the access log's lines for `path`, once it
  // holds at least `count` of them (nginx writes a line after its answer).
  std::vector<std::string> connectionsFor(testing::NginxServer& server, const std::string& path, size_t count) {
    std::vector<std::string> out;
    testing::pollUntil([&] {
      out.clear();
      for (const std::string& line : server.accessLines()) {
        if (line.find(" " + path + " ") != std::string::npos) out.push_back(line.substr(0, line.find(' ')));
      }
      return out.size() >= count;
    });
    return out;
  }

  testing::TestCert ca_ = testing::makeCertificate(testing::CertSpec().cn("Corp Test CA").asCa(), nullptr);
  testing::TestCert corpCert_ = testing::makeCertificate(testing::CertSpec().cn(kCorpName).dns(kCorpName), &ca_);
  testing::NginxServer web_;
  std::string problem_;
};

TEST_F(HttpClientE2eTest, DownloadsAndUploadsThroughTheTunnel) {
  const std::vector<uint8_t> page = seededBytes(4096, 1);
  const std::vector<uint8_t> million = seededBytes(1000000, 2);
  writeBytes(web_.pages() + "/page.bin", page);
  writeBytes(web_.pages() + "/million.bin", million);
  {
    std::ofstream text(web_.pages() + "/text.txt");
    for (int i = 0; i < 20000; ++i) text << "line " << i << " of the corp page\n";
  }
  std::filesystem::create_directories(web_.pages() + "/plain");
  std::filesystem::copy_file(web_.pages() + "/text.txt", web_.pages() + "/plain/text.txt");
  {
    std::ofstream(web_.pages() + "/huge.bin").close();
    std::filesystem::resize_file(web_.pages() + "/huge.bin", kCountedBytes);
  }
  std::unique_ptr<ChildProgram> dns = startCorpDns();
  ASSERT_NO_FATAL_FAILURE(startCorpWeb());
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(startConnected(&programs));

  inDev([&](testing::VirtualClock&) {
    KRVURLSession session(KRVURLSessionConfiguration(true, true));
    // By name and by address; the second request of a name reuses its connection.
    for (const std::string& url : {std::string("http://") + kCorpName + "/page.bin",
                                  std::string("http://") + kCorpName + "/page.bin",
                                  std::string("http://") + testing::kBedCorpAddress + "/page.bin"}) {
      SCOPED_TRACE(url);
      const testing::TaskOutcome out = get(session, url);
      ASSERT_FALSE(out.error);
      EXPECT_EQ(out.response->statusCode, 200);
      EXPECT_TRUE(out.data == page);
    }
    const std::vector<std::string> byName = connectionsFor(web_, "/page.bin", 3);
    ASSERT_EQ(byName.size(), 3u);
    EXPECT_EQ(byName[0], byName[1]) << "one connection for both requests by name";

    const testing::TaskOutcome big =
        get(session, std::string("http://") + kCorpName + "/million.bin", kAll, nullptr, million.size());
    ASSERT_FALSE(big.error);
    EXPECT_EQ(sha256(big.data), sha256(million));

    const testing::TaskOutcome counted =
        get(session, std::string("http://") + kCorpName + "/huge.bin", 0, nullptr, kCountedBytes);
    ASSERT_FALSE(counted.error);
    EXPECT_TRUE(counted.data.empty());
    EXPECT_EQ(counted.response->contentLength, static_cast<int64_t>(kCountedBytes));
    EXPECT_GT(counted.response->stats->totalBytesRecv, static_cast<int64_t>(kCountedBytes));
    EXPECT_LT(counted.response->stats->totalBytesRecv, static_cast<int64_t>(kCountedBytes) + 1024);

    const uint64_t textBytes = fileBytes(web_.pages() + "/text.txt").size();
    const testing::TaskOutcome zipped =
        get(session, std::string("http://") + kCorpName + "/text.txt", kAll, nullptr, textBytes);
    ASSERT_FALSE(zipped.error);
    EXPECT_TRUE(zipped.response->contentIsChunked);
    EXPECT_TRUE(zipped.response->contentIsCompressed);
    EXPECT_TRUE(gunzip(dechunk(zipped.data)) == fileBytes(web_.pages() + "/text.txt"));

    const testing::TaskOutcome closing =
        get(session, std::string("http://") + kCorpName + "/plain/text.txt", kAll, nullptr, textBytes);
    ASSERT_FALSE(closing.error);
    EXPECT_FALSE(closing.response->contentLength);
    EXPECT_FALSE(closing.response->contentIsChunked);
    EXPECT_TRUE(gunzip(closing.data) == fileBytes(web_.pages() + "/text.txt")) << "ended by the connection";

    const testing::TaskOutcome range = get(session, std::string("http://") + kCorpName + "/page.bin", kAll,
                                           [](platform::UrlRequest& r) {
                                             support::setHeader(r, support::HttpHeader::Range, "bytes=100-199");
                                           });
    ASSERT_FALSE(range.error);
    EXPECT_EQ(range.response->statusCode, 206);
    EXPECT_TRUE(range.data == std::vector<uint8_t>(page.begin() + 100, page.begin() + 200));

    // PUT uploads from files, and one body made by repeating a payload.
    for (const size_t size : {size_t{0}, size_t{1}, size_t{1} << 20, (size_t{1} << 20) + 1, size_t{5} << 20}) {
      SCOPED_TRACE(size);
      const std::vector<uint8_t> bytes = seededBytes(size, size + 7);
      const std::string local = files_.file("put" + std::to_string(size));
      writeBytes(local, bytes);
      platform::UrlRequest request = testing::requestFor(std::string("http://") + kCorpName + "/up/f" + std::to_string(size));
      support::setHttpMethod(request, support::HttpMethod::Put);
      testing::CompletionRecorder recorder;
      const testing::TaskOutcome out =
          run(session.uploadTask(request, local, size, recorder.handler()), recorder, size);
      ASSERT_FALSE(out.error);
      EXPECT_TRUE(out.response->statusCode == 201 || out.response->statusCode == 204) << out.response->statusCode;
      EXPECT_EQ(sha256(fileBytes(web_.pages() + "/up/f" + std::to_string(size))), sha256(bytes));
    }
    const std::vector<uint8_t> payload = seededBytes(40000, 99);
    platform::UrlRequest request = testing::requestFor(std::string("http://") + kCorpName + "/up/dynamic");
    support::setHttpMethod(request, support::HttpMethod::Put);
    request.httpBody = payload;
    testing::CompletionRecorder recorder;
    auto task = session.dataTask(request, 0, 0, recorder.handler());
    task->setMaxWriteBytes(100000);
    ASSERT_FALSE(run(task, recorder, 2 * payload.size() + 20000).error);
    std::vector<uint8_t> expected = payload;
    expected.insert(expected.end(), payload.begin(), payload.end());
    expected.insert(expected.end(), payload.begin(), payload.begin() + 20000);
    EXPECT_EQ(sha256(fileBytes(web_.pages() + "/up/dynamic")), sha256(expected));
  });
  stopAndCheckPrograms(*programs.daemon, *programs.gateway);
}

TEST_F(HttpClientE2eTest, TrustAndFailuresThroughTheTunnel) {
  const std::vector<uint8_t> page = seededBytes(2048, 3);
  writeBytes(web_.pages() + "/page.bin", page);
  std::unique_ptr<ChildProgram> dns = startCorpDns();
  ASSERT_NO_FATAL_FAILURE(startCorpWeb());
  ASSERT_EQ(bed_.exec(testing::BedNamespace::kCorp,
                      "nft add table inet krvhttp && nft add chain inet krvhttp input '{ type filter hook input "
                      "priority 0 ; }' && nft add rule inet krvhttp input tcp dport " +
                          std::to_string(kDroppedPort) + " drop"),
            0);
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(startConnected(&programs));

  inDev([&](testing::VirtualClock& clock) {
    const std::string https = std::string("https://") + kCorpName + "/page.bin";
    const std::string pin = platform::certificateSha256Hex(corpCert_.der);
    std::string wrongPin = pin;
    wrongPin[0] = wrongPin[0] == 'a' ? 'b' : 'a';
    struct Case {
      const char* name;
      bool trust;
      std::optional<std::string> pin;
      std::optional<KRVLocalizedNetworkError> error;
    };
    const Case cases[] = {
        {"trust on, the test CA", true, std::nullopt, std::nullopt},
        {"pinned, trust off", false, pin, std::nullopt},
        {"a wrong pin fails at once", false, wrongPin, KRVLocalizedNetworkError::certificateError},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      std::optional<std::vector<uint8_t>> thumbprint;
      if (k.pin) thumbprint.emplace(k.pin->begin(), k.pin->end());
      KRVURLSession session(KRVURLSessionConfiguration(true, k.trust, thumbprint));
      const testing::TaskOutcome out = get(session, https);  // the clock does not move
      EXPECT_EQ(out.error, k.error);
      if (!k.error) {
        EXPECT_TRUE(out.data == page);
      }
    }

    KRVURLSession session(KRVURLSessionConfiguration(true, true, std::nullopt, 10, 10));
    testing::CompletionRecorder closed;
    const testing::TaskOutcome refused =
        run(session.dataTask(testing::requestFor(std::string("http://") + testing::kBedCorpAddress + ":" +
                                                 std::to_string(kClosedPort) + "/"),
                             kAll, kAll, closed.handler()),
            closed);  // the clock does not move: the refusal needs no timer
    EXPECT_EQ(refused.error, KRVLocalizedNetworkError::connectionError);

    testing::CompletionRecorder dropped;
    const testing::TaskOutcome silent =
        run(session.dataTask(testing::requestFor(std::string("http://") + testing::kBedCorpAddress + ":" +
                                                 std::to_string(kDroppedPort) + "/"),
                             kAll, kAll, dropped.handler()),
            dropped, 0, &clock, 40);
    EXPECT_EQ(silent.error, KRVLocalizedNetworkError::timedOut);

    VpnExtensionInfo::resetForTesting();  // no tunnel
    const testing::TaskOutcome none = get(session, std::string("http://") + testing::kBedCorpAddress + "/page.bin");
    EXPECT_EQ(none.error, KRVLocalizedNetworkError::connectionError) << "at once, with no timer to wait for";
  });
  stopAndCheckPrograms(*programs.daemon, *programs.gateway);
}

// With a pushed host route sending the gateway's uplink address into utun0,
// the stream transport still reaches a server there over the uplink: the
// socket layer's protect function binds it to the interface of the
// address the tunnel leaves from.
TEST_F(HttpClientE2eTest, TheStreamTransportStaysOutOfTheTunnel) {
  testing::NginxServer gwWeb;
  writeBytes(gwWeb.pages() + "/page.bin", seededBytes(1000, 4));
  ASSERT_TRUE(gwWeb.start({{testing::kBedGwAddressA, 8080, nullptr}}, bed_.gw().name(), &problem_)) << problem_;
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(
      startConnected(&programs, {"--push-route", std::string(testing::kBedGwAddressA) + "/32"}));
  const auto giveUp = std::chrono::steady_clock::now() + testing::kTestWaitBound;
  while (routeDevice(testing::kBedGwAddressA) != "utun0" && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(routeDevice(testing::kBedGwAddressA), "utun0") << ipJson("route show").dump();

  bed_.runInDev([&] {
    ASSERT_EQ(heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast), kStatusSuccess);
    ASSERT_EQ(silSockStart(), kStatusSuccess);
    SILSock::CProvider* layer = nullptr;
    ASSERT_EQ(SILSock::getDefaultProvider(&layer), kStatusSuccess);
    SILSock::ProtectFunction protect = protectToLocalInterface;
    EXPECT_EQ(SILSock::providerIoctl(layer, SILSock::kProviderIoctlSetProtectFunction, &protect, sizeof protect,
                                     nullptr, 0, nullptr),
              kStatusSuccess);
    SILSock::release(layer);
    {
      testing::FakeSessionCore session(testing::FakeSessionCore::Rpc::Inline);
      session.setPeerAddresses(endpoint(testing::kBedServiceAddress, 5008), endpoint(testing::kBedDevAddressA, 40000));
      testing::ThreadedDispatch dispatch;
      KRVURLSession client(KRVURLSessionConfiguration(false, true));
      const testing::TaskOutcome out =
          get(client, std::string("http://") + testing::kBedGwAddressA + ":8080/page.bin");
      EXPECT_FALSE(out.error);
    }
    EXPECT_EQ(silSockStop(), kStatusSuccess);
    heapsDestroy();
  });
  const std::vector<std::string> lines = gwWeb.accessLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(std::string(" ") + testing::kBedDevAddressA + " "), std::string::npos)
      << lines[0] << ": the request came over the uplink";
  stopAndCheckPrograms(*programs.daemon, *programs.gateway);
}

}  // namespace http_client_e2e
}  // namespace krv::e2e
