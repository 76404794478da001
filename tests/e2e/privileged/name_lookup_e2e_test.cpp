// Name lookups through the tunnel as applications make them: the system
// resolver in dev asks the pushed DNS server (dnsmasq in corp, reached
// through utun0, the daemon's DNS proxy, the tunnel and the gateway), and
// the answers must come as reliably as that server gives them.
//   - 200 curl fetches by name at once while busy loops hold every core of
//     the machine: each name resolves (glibc gives up on a question after
//     5 s) and each file arrives byte for byte.
//   - 2,000 queries one after another on a quiet path: every one answered.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/tunnel_bed_e2e_fixture.h"
#include "tests/fixtures/nginx_server.h"

namespace krv::e2e {
namespace name_lookup_e2e {

constexpr const char* kCorpName = "www.corp.test";
constexpr uint16_t kFilePort = 8095;
constexpr int kParallelFetches = 200;
constexpr size_t kFileBytes = size_t{256} << 10;
constexpr int kSequentialQueries = 2000;

// One busy loop per core of the machine, at the ordinary priority, until the
// object goes away.
class BusyCores {
 public:
  BusyCores() {
    const long cores = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
    const pid_t parent = getpid();
    for (long i = 0; i < cores; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        testing::killWithParent(parent);
        for (volatile uint64_t n = 0;; n = n + 1) {
        }
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyCores() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  size_t count() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// A DNS question for `name` (type A, class IN, recursion desired).
std::vector<uint8_t> question(uint16_t id, const std::string& name) {
  std::vector<uint8_t> q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= name.size()) {
    const size_t dot = std::min(name.find('.', start), name.size());
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  q.push_back(0);
  q.insert(q.end(), {0, 1, 0, 1});
  return q;
}

class NameLookupE2eTest : public TunnelBedE2eTest {
 protected:
  void SetUp() override {
    TunnelBedE2eTest::SetUp();
    gatewayLogsFrames_ = false;  // thousands of frames
  }
  // dnsmasq in corp answering for the name, and the session connected with
  // corp.test as its search domain.
  void startNamedSession(ConnectedPrograms* programs) {
    ASSERT_EQ(access("/usr/sbin/dnsmasq", X_OK), 0) << "dnsmasq is not installed";
    dns_ = startCorpNameServer(kCorpName);
    ASSERT_NO_FATAL_FAILURE(startConnected(programs, {"--push-domain", "corp.test"}));
    ASSERT_TRUE(dns_->running()) << dns_->errors();
  }
  std::unique_ptr<ChildProgram> dns_;
};

TEST_F(NameLookupE2eTest, TwoHundredFetchesByNameAtOnceWhileEveryCoreIsBusy) {
  if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  ASSERT_EQ(access(testing::kNginxPath, X_OK), 0) << "nginx is not installed";
  // The files, each its own bytes.
  testing::NginxServer web;
  std::vector<std::string> digests;
  std::mt19937_64 seeds(std::random_device{}());
  for (int i = 0; i < kParallelFetches; ++i) {
    digests.push_back(writeSeededFile(web.pages() + "/f" + std::to_string(i) + ".bin", seeds(), kFileBytes));
    ASSERT_FALSE(digests.back().empty());
  }
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(startNamedSession(&programs));
  std::string problem;
  ASSERT_TRUE(web.start({{testing::kBedCorpAddress, kFilePort}}, bed_.corp().name(), &problem)) << problem;

  const std::string out = files_.file("fetched");
  std::filesystem::create_directories(out);
  std::string script = "cd '" + out + "' && for i in $(seq 0 " + std::to_string(kParallelFetches - 1) +
                       "); do (curl -sS -m 300 -w '%{time_namelookup}' -o f$i.bin http://" + kCorpName + ":" +
                       std::to_string(kFilePort) + "/f$i.bin >t$i 2>e$i; echo $? >s$i) & done; wait";
  const auto started = std::chrono::steady_clock::now();
  {
    BusyCores busy;
    ASSERT_GT(busy.count(), 0u);
    testing::writeTextFile(files_.file("fetch.sh"), script + "\n");
    ASSERT_EQ(testing::runCommand("ip netns exec " + bed_.dev().name() + " sh " + files_.file("fetch.sh")), 0);
  }
  std::fprintf(stderr, "%d fetches by name took %lld ms\n", kParallelFetches,
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - started)
                                          .count()));
  // How long the name lookups took (curl's own measure).
  std::vector<double> lookups;
  for (int i = 0; i < kParallelFetches; ++i) {
    const std::string t = readWholeFile(out + "/t" + std::to_string(i));
    if (!t.empty()) lookups.push_back(std::atof(t.c_str()));
  }
  std::sort(lookups.begin(), lookups.end());
  if (!lookups.empty()) {
    std::fprintf(stderr, "name lookups: median %.3f s, 90th percentile %.3f s, slowest %.3f s, %zu of 5 s or more\n",
                 lookups[lookups.size() / 2], lookups[lookups.size() * 9 / 10], lookups.back(),
                 static_cast<size_t>(std::count_if(lookups.begin(), lookups.end(), [](double s) { return s >= 5.0; })));
  }
  int unresolved = 0;
  int failedFetches = 0;
  std::string errors;
  for (int i = 0; i < kParallelFetches; ++i) {
    const std::string n = std::to_string(i);
    const std::string status = readWholeFile(out + "/s" + n);
    const std::string error = readWholeFile(out + "/e" + n);
    if (error.find("Could not resolve host") != std::string::npos) ++unresolved;
    if (status != "0\n") {
      ++failedFetches;
      if (errors.size() < 2000) errors += "fetch " + n + ": " + status + " " + error;
      continue;
    }
    FILE* f = std::fopen((out + "/f" + n + ".bin").c_str(), "rb");
    ASSERT_NE(f, nullptr) << n;
    StreamSha256 sha;
    std::vector<uint8_t> buffer(64 << 10);
    for (size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), f)) > 0;) sha.add(buffer.data(), got);
    std::fclose(f);
    EXPECT_EQ(sha.hex(), digests[static_cast<size_t>(i)]) << "file " << n;
  }
  EXPECT_EQ(unresolved, 0) << errors;
  EXPECT_EQ(failedFetches, 0) << errors;
  stopAndCheckPrograms(*programs.daemon, *programs.gateway);
  // A lookup of 5 s or more is one whose question the resolver had to ask
  // again: the first was lost, or its answer came too late. Lost is a fault:
  // no question may be refused on its way into the tunnel or time out there.
  // Late is the machine's load: with 97 or more questions waiting the proxy
  // keeps each for 3 s, and an answer slower than that is dropped; each
  // question given up that way must then have had its answer come back.
  const std::string events = eventLogText();
  EXPECT_EQ(events.find("the session's queue refused it"), std::string::npos);
  EXPECT_EQ(events.find("datagram timed out"), std::string::npos);
  std::vector<std::string> unanswered;
  const std::regex expired(R"(Delete_Expired: id (0x[0-9a-f]+) (\w+) port (\d+))");
  for (std::sregex_iterator it(events.begin(), events.end(), expired), end; it != end; ++it) {
    const std::string late = "DNS reply " + (*it)[1].str() + " " + (*it)[2].str() + " ";
    const std::string port = ":" + (*it)[3].str() + " from ";
    bool answered = false;
    for (size_t at = events.find(late); at != std::string::npos && !answered; at = events.find(late, at + 1)) {
      const size_t lineEnd = events.find('\n', at);
      const std::string line = events.substr(at, lineEnd == std::string::npos ? std::string::npos : lineEnd - at);
      answered = line.find(port) != std::string::npos && line.find("dropped") != std::string::npos;
    }
    if (!answered) unanswered.push_back((*it)[0].str());
  }
  const auto slow = std::count_if(lookups.begin(), lookups.end(), [](double s) { return s >= 5.0; });
  std::fprintf(stderr, "%lld lookups of 5 s or more; questions given up unanswered: %zu\n",
               static_cast<long long>(slow), unanswered.size());
  std::string which;
  for (const std::string& u : unanswered) which += "\n  " + u;
  EXPECT_TRUE(unanswered.empty()) << "given up, and no answer ever came:" << which;
  if (HasFailure()) std::cerr << events.substr(0, 1 << 20);
}

// Each question from a socket of its own (a new source port), as each
// program's resolver asks, with an identifier of its own.
TEST_F(NameLookupE2eTest, TwoThousandQueriesOneAfterAnotherAreAllAnswered) {
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(startNamedSession(&programs));
  std::mt19937 ids(std::random_device{}());
  // Each question waits for its answer (a watchdog of 10 s, twice glibc's
  // patience) before the next is asked.
  std::vector<int> unanswered;
  long long slowestMs = 0;
  for (int i = 0; i < kSequentialQueries; ++i) {
    int fd = -1;
    bed_.runInDev([&] {
      fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in server{};
      server.sin_family = AF_INET;
      server.sin_port = htons(53);
      inet_pton(AF_INET, testing::kBedCorpAddress, &server.sin_addr);
      if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        close(fd);
        fd = -1;
      }
    });
    ASSERT_GE(fd, 0);
    const auto id = static_cast<uint16_t>(ids());
    const std::vector<uint8_t> q = question(id, kCorpName);
    ASSERT_EQ(send(fd, q.data(), q.size(), 0), static_cast<ssize_t>(q.size()));
    const auto asked = std::chrono::steady_clock::now();
    const auto giveUp = asked + std::chrono::seconds(10);
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < giveUp) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      uint8_t reply[1500];
      const ssize_t n = recv(fd, reply, sizeof reply, 0);
      answered = n >= 12 && reply[0] == q[0] && reply[1] == q[1] && (reply[2] & 0x80) && (reply[3] & 0x0f) == 0;
    }
    close(fd);
    slowestMs = std::max<long long>(
        slowestMs,
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count());
    if (!answered) unanswered.push_back(i);
  }
  std::fprintf(stderr, "%d queries one after another: %zu unanswered, the slowest took %lld ms\n",
               kSequentialQueries, unanswered.size(), slowestMs);
  std::string which;
  for (int i : unanswered) which += " " + std::to_string(i);
  EXPECT_TRUE(unanswered.empty()) << "unanswered:" << which;
  stopAndCheckPrograms(*programs.daemon, *programs.gateway);
  if (HasFailure()) std::cerr << eventLogText().substr(0, 1 << 20);
}

}  // namespace name_lookup_e2e
}  // namespace krv::e2e
