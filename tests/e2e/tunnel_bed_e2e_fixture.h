// The namespace bed with the product's programs as its children: krv-testgw
// in gw, krv-extensiond in dev, and krv-vpnctl playing the system. The
// fixture starts them with the daemon's private roots and reaches the
// daemon the ways the system and the application do.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/digest.h"
#include "platform/defaults/shared_defaults_impl.h"
#include "platform/xpc/xpc_connection.h"
#include "tests/e2e/e2e_process.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/gateway_control_client.h"
#include "tests/fixtures/held_port.h"
#include "tests/fixtures/hex_bytes.h"
#include "tests/fixtures/netns.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/tunnel_test_bed.h"

namespace krv::e2e {

using platform::xpc::CallStatus;
using platform::xpc::Value;

// The user id a desktop user of the tests runs as (a human user id): the
// daemon's console-user watcher counts a human user who runs the
// desktop-session program as logged in at the desktop.
constexpr const char* kDesktopUserId = "1000";

// The twelve diagnostic files of a connected session, in the order the
// daemon lists them.
inline const std::vector<std::string> kConnectedDiagnosticFiles = {
    "connectionTable.txt", "policy.txt",          "routeTable.txt",    "interfaces.txt",
    "rpcSettings.txt",     "ipFragmentTableStats.txt", "qzPacketBridgeStats.txt", "silSockStats.txt",
    "vpnStatistics.txt",   "flowTable.txt",       "processTable.txt",  "zanStats.txt"};

// A listening TCP socket on corp's address and `port`, made inside corp (the
// servers' threads then serve it from outside); -1 when it cannot be made.
inline int listenInCorp(testing::TunnelTestBed& bed, uint16_t port) {
  int listener = -1;
  bed.runInCorp([&] {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, testing::kBedCorpAddress, &a.sin_addr);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 4) != 0) {
      close(listener);
      listener = -1;
    }
  });
  return listener;
}

// SHA-256 of a byte stream, as lower-case hex: what the transfer tests
// compare between the two ends.
class StreamSha256 {
 public:
  StreamSha256() : digest_(Crypto::Digest::create(Crypto::Digest::kSha256, 0)) {
    if (digest_) digest_->init();
  }
  void add(const void* bytes, size_t length) {
    const auto* at = static_cast<const uint8_t*>(bytes);
    while (digest_ && length > 0) {
      const uint32_t part = static_cast<uint32_t>(std::min<size_t>(length, 1u << 30));
      digest_->update(at, part);
      at += part;
      length -= part;
    }
  }
  std::string hex() {
    uint8_t out[Crypto::Digest::kMaxOutputSize];
    uint64_t length = 0;
    if (!digest_ || digest_->final(out, sizeof out, &length) != kStatusSuccess) return "";
    return testing::toHex(out, static_cast<size_t>(length));
  }

 private:
  std::unique_ptr<Crypto::Digest> digest_;
};

// Writes `bytes` pseudo-random bytes made from the seed (a file no run
// commits); their SHA-256, or "" when the file could not be written.
inline std::string writeSeededFile(const std::string& path, uint64_t seed, size_t bytes) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return "";
  std::mt19937_64 generator(seed);
  StreamSha256 digest;
  std::vector<uint64_t> block(8192);
  bool ok = true;
  for (size_t done = 0; done < bytes && ok;) {
    for (uint64_t& word : block) word = generator();
    const size_t n = std::min(bytes - done, block.size() * sizeof(uint64_t));
    digest.add(block.data(), n);
    ok = std::fwrite(block.data(), 1, n, out) == n;
    done += n;
  }
  ok = std::fclose(out) == 0 && ok;
  return ok ? digest.hex() : "";
}

// The daemon's private roots and the commands that reach it.
class TunnelBedE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KRV_REQUIRE_PRIVILEGES();
    ASSERT_TRUE(bed_.ok()) << bed_.problem();
    // dev's own resolv.conf (the one `ip netns exec` gives its programs,
    // and the fixture's children in dev too: bindNamespaceEtc), which the
    // daemon writes the pushed DNS servers to; empty until then, whatever the
    // machine's says.
    std::filesystem::create_directories(netnsEtc());
    testing::writeTextFile(resolvConf(), "");
    // The desktop-session program is the test's own copy of sleep(1): a
    // program no other process on the machine runs (another user running
    // the system's sleep would otherwise count as a second user at the
    // desktop), in a folder the desktop user may enter.
    ASSERT_EQ(::chmod(desktopFolder_.path().c_str(), 0755), 0);
    std::error_code copied;
    std::filesystem::copy_file("/usr/bin/sleep", desktopSessionProgram(), copied);
    ASSERT_FALSE(copied) << copied.message();
    ASSERT_EQ(::chmod(desktopSessionProgram().c_str(), 0755), 0);
    // The machine's logind records stay out of the daemon's sight: it reads
    // an empty folder of the test's own.
    std::filesystem::create_directories(logindRoot());
  }
  void TearDown() override {
    if (bed_.ok()) std::filesystem::remove_all(netnsEtc());
  }
  std::string netnsEtc() { return "/etc/netns/" + bed_.dev().name(); }

  std::string root() const { return files_.path() + "/root"; }
  // The program whose processes make their user a user at the desktop.
  std::string desktopSessionProgram() const { return desktopFolder_.file("krv-desktop"); }
  std::string logindRoot() const { return files_.path() + "/logind"; }
  std::string providerSocket() const { return files_.path() + "/provider.sock"; }
  // The test's own keychain: the profile's password item is keyed by the
  // profile's name, so tests running side by side must not share one.
  std::string keychainRoot() const { return files_.path() + "/keychain"; }
  std::string localServiceSocket() const { return root() + "/run/xpc/extension.sock"; }
  std::string logFolder() const { return root() + "/Q8RT2ZK5MV.group.com.korvalis.Tessaru/Container/LogCache"; }

  // `extra`: more of krv-testgw's options.
  std::unique_ptr<ChildProgram> startGateway(const std::vector<std::string>& extra = {}) {
    return startNamedGateway("gw", gatewayAccount_, extra);
  }
  // A gateway of its own name (its ready file, control socket and outputs
  // are named after it) accepting `account` (user:password): where a test
  // runs more than one.
  std::unique_ptr<ChildProgram> startNamedGateway(const std::string& name, const std::string& account,
                                                  const std::vector<std::string>& extra) {
    const std::string ready = files_.file(name + ".ready");
    std::filesystem::remove(ready);  // a gateway started again writes it anew
    std::vector<std::string> argv{KRV_TESTGW_PATH, "--auth", "--account", account, "--push-address", "10.77.0.5/32",
                                  "--push-route", "10.201.3.0/24", "--push-dns", testing::kBedCorpAddress, "--rpc-tcp",
                                  "--ready-file", ready, "--control", gatewayControlPath(name)};
    if (gatewayLogsFrames_) argv.push_back("--log-frames");
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto gateway = std::make_unique<ChildProgram>(bed_.gw().name(), argv,
                                                  std::vector<std::pair<std::string, std::string>>{}, files_.file(name));
    // Ready once it wrote its ready file (it listens by then).
    const auto giveUp = std::chrono::steady_clock::now() + testing::kTestWaitBound;
    while (!std::filesystem::exists(ready) && gateway->running() && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!std::filesystem::exists(ready)) {
      ADD_FAILURE() << "krv-testgw did not write its ready file: " << gateway->output() << gateway->errors();
    }
    return gateway;
  }

  // krv-testgw's control socket (every gateway the fixture starts has one)
  // and one command to it: the answer line.
  std::string gatewayControlPath(const std::string& name = "gw") { return files_.file(name + ".control"); }
  std::string gatewayControl(const std::string& line) {
    return testing::askGatewayControl(gatewayControlPath(), line);
  }

  // A user at the desktop: the session program running as a human user,
  // for as long as the test case may run (a long journey walk outlasts ten
  // minutes; a user who left would leave every later connection waiting for
  // one).
  std::unique_ptr<ChildProgram> startDesktopUser() {
    const auto seconds = std::max<long long>(600, testing::testCaseBound().count());
    return std::make_unique<ChildProgram>(
        bed_.dev().name(),
        std::vector<std::string>{"/usr/bin/setpriv", std::string("--reuid=") + kDesktopUserId,
                                 std::string("--regid=") + kDesktopUserId, "--clear-groups", desktopSessionProgram(),
                                 std::to_string(seconds)},
        std::vector<std::pair<std::string, std::string>>{}, files_.file("desktop"));
  }

  // `manifestLines`: more lines of the install manifest; `outputs`: the
  // name of its output files (a second daemon beside the first needs its own).
  std::unique_ptr<ChildProgram> startDaemon(const std::string& manifestLines = "",
                                            const std::string& outputs = "daemon") {
    // This test program is the installed application, so it may ask the
    // daemon over the local service.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string application = applicationPath_.empty() ? self : applicationPath_;
    testing::writeTextFile(files_.file("install.manifest"), "ApplicationPath=" + application + "\n" + manifestLines);
    // Debug events on (the event log is what the tests read); the desktop
    // session program names the test's stand-in for a user at the desktop.
    // Set into the app group's defaults beside what the daemons and the
    // application stored before, as a daemon started again on a machine finds
    // them (the application's last profile, the profiles' settings).
    const std::string preferences = root() + "/Q8RT2ZK5MV.group.com.korvalis.Tessaru/Preferences";
    std::vector<DaemonSetting> settings{{"EnableDebugEvents", "", 1, true},
                                        {"DesktopSessionProgram", desktopSessionProgram()}};
    if (daemonWritesResolvConf_) settings.push_back({"TunnelResolvConfPath", resolvConf()});
    platform::SharedDefaultsImpl defaults(preferences, "Q8RT2ZK5MV.group.com.korvalis.Tessaru");
    for (const DaemonSetting& s : settings) {
      const platform::DefaultsValue value = s.isNumber ? platform::DefaultsValue(s.number) : platform::DefaultsValue(s.text);
      if (defaults.setObject("krv\\Settings\\" + s.name, value) != kStatusSuccess) {
        ADD_FAILURE() << "cannot set the daemon's setting " << s.name << " in " << defaults.filePath();
      }
    }
    std::vector<std::pair<std::string, std::string>> environment{{"KRV_APP_GROUP_ROOT", root()},
                                                                 {"KRV_SERVICE_ROOT", root() + "/run"},
                                                                 {"KRV_INSTALL_MANIFEST", files_.file("install.manifest")},
                                                                 {"KRV_PROVIDER_SOCKET", providerSocket()},
                                                                 {"KRV_KEYCHAIN_ROOT", keychainRoot()},
                                                                 {"KRV_LOGIND_ROOT", logindRoot()}};
    environment.insert(environment.end(), daemonEnvironment_.begin(), daemonEnvironment_.end());
    return std::make_unique<ChildProgram>(bed_.dev().name(), std::vector<std::string>{KRV_EXTENSIOND_PATH},
                                          environment, files_.file(outputs));
  }

  // krv-vpnctl with the daemon's roots: its exit status and output.
  int vpnctl(const std::string& arguments, std::string* output, const std::string& input = "") {
    std::string line = "KRV_APP_GROUP_ROOT='" + root() + "' KRV_PROVIDER_SOCKET='" + providerSocket() + "' KRV_KEYCHAIN_ROOT='" +
                       keychainRoot() + "' ";
    if (!input.empty()) line = "printf '%s\\n' '" + input + "' | " + line;
    line += std::string(KRV_VPNCTL_PATH) + " " + arguments + " 2>&1";
    const int status = testing::runCommand(line, output);
    return status;
  }

  // Adds alice's profile "corp" without a stored password (the application
  // answers the session's credentials dialog) and starts it. Call it inside
  // ASSERT_NO_FATAL_FAILURE.
  void startCorpWithoutPassword() {
    std::string text;
    ASSERT_EQ(vpnctl(std::string("add corp --server ") + testing::kBedServiceAddress + " --user alice", &text), 0)
        << text;
    ASSERT_EQ(vpnctl("start corp", &text), 0) << text;
  }
  // alice's password in a file for krv-testapp, readable by `owner` only.
  std::string applicationPasswordFile(uid_t owner = 0) {
    const std::string path = files_.file("app.password");
    testing::writeTextFile(path, "Secret-42\n");
    EXPECT_EQ(chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
    return path;
  }

  // The connection state the control socket answers, or -1.
  int controlConnectionState(std::string* status) {
    vpnctl("status", status);
    const size_t at = status->find("connection state ");
    return at == std::string::npos ? -1 : std::atoi(status->c_str() + at + 17);
  }

  // The connection state the application sees (IPC 9), or -1.
  int ipcConnectionState() {
    const Value reply = ipc(Value{{"MessageType", 9}});
    if (!reply.contains("ConnectionState") || !reply["ConnectionState"].is_number_integer()) return -1;
    return reply["ConnectionState"].get<int>();
  }

  // One message of the application over the local service: the reply's
  // dictionary (empty when there is none).
  Value ipc(const Value& message) {
    auto app = platform::xpc::connectToService(localServiceSocket());
    if (!app) return Value::object();
    app->resume();
    const auto result = app->callSync("SendIPC:withReply:", Value::array({message}), testing::kTestWaitBound);
    app->invalidate();
    if (result.status != CallStatus::Ok) return Value::object();
    const Value& reply = result.arguments;
    if (!reply.is_array() || reply.empty() || !reply[0].is_object()) return Value::object();
    return reply[0];
  }

  // True while the daemon holds a credentials dialog for the application (IPC 1).
  bool credentialsDialogShown() {
    const Value prompt = ipc(Value{{"MessageType", 1}});
    return prompt.size() > 1;  // more than the message type
  }
  // The application's side of a credentials dialog: when the daemon holds
  // one, it is answered with the user's name and password (IPC 2).
  bool answerCredentialsDialog(const std::string& user, const std::string& password) {
    if (!credentialsDialogShown()) return false;
    ipc(Value{{"MessageType", 2}, {"AuthName", user}, {"AuthDomain", ""}, {"AuthPassword", password}});
    return true;
  }

  std::string resolvConf() { return netnsEtc() + "/resolv.conf"; }

  // dnsmasq in corp answering for `name` with corp's address.
  std::unique_ptr<ChildProgram> startCorpNameServer(const std::string& name) {
    return startCorpNameServer(std::vector<std::string>{"--host-record=" + name + "," + testing::kBedCorpAddress});
  }
  // dnsmasq in corp on port 53 of corp's address with more of its options
  // (`records`: its records), ready once it holds that port.
  std::unique_ptr<ChildProgram> startCorpNameServer(const std::vector<std::string>& records) {
    std::vector<std::string> argv{"/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                                  "--bind-interfaces", std::string("--listen-address=") + testing::kBedCorpAddress,
                                  "--port=53", "--user=root", "--group=root", "--pid-file"};
    argv.insert(argv.end(), records.begin(), records.end());
    auto server = std::make_unique<ChildProgram>(bed_.corp().name(), argv,
                                                 std::vector<std::pair<std::string, std::string>>{},
                                                 files_.file("dnsmasq"));
    ChildProgram* program = server.get();
    if (!testing::waitForHeldPort(program->pid(), testing::HeldPortKind::kUdp, 53,
                                  [program] { return program->running(); })) {
      ADD_FAILURE() << "dnsmasq did not bind its port: " << program->errors();
    }
    return server;
  }
  // curl in dev fetching `url` while corp's port 80 serves `page` once:
  // curl's exit status, what it fetched in *fetched and its errors in *errors.
  int fetchServedPage(const std::string& url, const std::string& page, std::string* fetched, std::string* errors) {
    int listener = -1;
    std::thread server = servePage(80, page, &listener);
    const int status = testing::runCommand(
        "ip netns exec " + bed_.dev().name() + " curl -sS -m 20 " + url + " 2>" + files_.file("curl.err"), fetched);
    if (listener >= 0) shutdown(listener, SHUT_RDWR);
    server.join();
    if (listener >= 0) close(listener);
    *errors = readWholeFile(files_.file("curl.err"));
    return listener < 0 ? -1 : status;
  }


  // A web server in corp that answers one GET with `page`; its socket is made
  // inside corp, its thread serves from outside.
  std::thread servePage(uint16_t port, const std::string& page, int* listener) {
    *listener = listenInCorp(bed_, port);
    const int fd = *listener;
    return std::thread([fd, page] {
      if (fd < 0) return;
      const int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char request[2048];
      (void)!read(c, request, sizeof request);
      const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
      (void)!write(c, reply.data(), reply.size());
      close(c);
    });
  }

  // Polls the control socket until the provider is in `providerState` ("Started State", "Stopped State");
  // false when the wait bound passes first. The last answer is in *status.
  bool waitForProvider(const std::string& providerState, std::string* status) {
    const auto giveUp = std::chrono::steady_clock::now() + testing::kTestWaitBound;
    for (;;) {
      vpnctl("status", status);
      if (status->find("provider " + providerState) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // The event log's lines of one event (by its number).
  static std::vector<std::string> eventLines(const std::string& text, const char* id) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.find(std::string("\t") + id + "\t") != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // Waits until the event log holds `count` lines of the event; the log's
  // text last read is in *events.
  bool waitForEvents(const char* id, size_t count, std::string* events) {
    const auto giveUp = std::chrono::steady_clock::now() + testing::kTestWaitBound;
    for (;;) {
      *events = eventLogText();
      if (eventLines(*events, id).size() >= count) return true;
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Polls `done` until it holds or the bound passes.
  static bool waitUntil(const std::function<bool()>& done, std::chrono::seconds bound) {
    const auto giveUp = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  // The position of the first line of event `id` at or after `from` holding
  // every one of `parts`; npos when there is none.
  static size_t findEvent(const std::string& events, const char* id, const std::vector<std::string>& parts,
                          size_t from = 0) {
    const std::string mark = std::string("\t") + id + "\t";
    for (size_t at = events.find(mark, from); at != std::string::npos; at = events.find(mark, at + 1)) {
      const size_t begin = events.rfind('\n', at) == std::string::npos ? 0 : events.rfind('\n', at) + 1;
      // With its line end, so a part may end with "\n".
      const std::string line = events.substr(begin, events.find('\n', at) - begin) + "\n";
      bool all = true;
      for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
      if (all) return at;
    }
    return std::string::npos;
  }

  std::string eventLogText() {
    std::string text;
    testing::runCommand(std::string(KRV_EVTDUMP_PATH) + " '" + logFolder() + "'", &text);
    return text;
  }

  // Adds alice's profile "corp" with her stored password, starts it and waits for
  // state 3 as the application sees it; false (with the event log in
  // *trace) when the session does not get there or asks for credentials.
  // `addOptions`: more of the profile's options.
  bool connectAlice(std::string* trace, const std::string& addOptions = "") {
    std::string text;
    if (vpnctl(std::string("add corp --server ") + testing::kBedServiceAddress + " --user alice --password-stdin" +
                   addOptions,
               &text, "Secret-42") != 0 ||
        vpnctl("start corp", &text) != 0) {
      *trace = text;
      return false;
    }
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < giveUp) {
      if (ipcConnectionState() == 3) return waitForTunnelSettings(trace);
      if (credentialsDialogShown()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    *trace = eventLogText();
    return false;
  }

  // `ip -j` in dev, parsed; null when the output is not JSON.
  Value ipJson(const std::string& arguments) {
    std::string text;
    testing::runCommand("ip -n " + bed_.dev().name() + " -j " + arguments + " 2>&1", &text);
    Value parsed = Value::parse(text, nullptr, false);
    return parsed.is_discarded() ? Value() : parsed;
  }
  // The device `ip route get` picks for a destination in dev.
  std::string routeDevice(const std::string& destination) {
    const Value shown = ipJson("route get " + destination);
    if (!shown.is_array() || shown.empty()) return "";
    return shown[0].value("dev", "");
  }
  // Waits (within a bound) until utun0 carries `address`.
  bool waitForUtunAddress(const std::string& address) {
    const auto giveUp = std::chrono::steady_clock::now() + testing::kTestWaitBound;
    for (;;) {
      const Value link = ipJson("addr show dev utun0");
      if (link.is_array() && !link.empty() &&
          link[0].dump().find("\"local\":\"" + address + "\"") != std::string::npos) {
        return true;
      }
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // The session reports state 3 once its settings are on utun0, but the
  // identifier exchange reconnects it once (which takes the routes off and
  // puts them back): waits (within a bound) until utun0 carries the pushed
  // address, corp is routed through it and (where the daemon writes dev's
  // resolv.conf) it names a pushed name server. False with the event log,
  // the routes and resolv.conf in *trace otherwise.
  bool waitForTunnelSettings(std::string* trace) {
    const auto giveUp = std::chrono::steady_clock::now() + testing::kTestWaitBound;
    while (std::chrono::steady_clock::now() < giveUp) {
      if (waitForUtunAddress("10.77.0.5") && routeDevice(testing::kBedCorpAddress) == "utun0" &&
          (!daemonWritesResolvConf_ || readWholeFile(resolvConf()).find("nameserver ") != std::string::npos)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    *trace = eventLogText() + "\n" + ipJson("route show").dump() + "\nresolv.conf:\n" + readWholeFile(resolvConf());
    return false;
  }

  // The device's network as another program sees it, once its own addresses
  // have settled (duplicate detection of the uplinks' link-local addresses
  // is no change of the tunnel's).
  std::string machineNetwork() {
    EXPECT_TRUE(waitUntil(
        [&] {
          std::string addresses;
          bed_.dev().exec("ip -o addr show", &addresses);
          return addresses.find("tentative") == std::string::npos;
        },
        std::chrono::seconds(30)))
        << "addresses still tentative";
    std::string addresses, routes4, routes6;
    bed_.dev().exec("ip -o addr show", &addresses);
    bed_.dev().exec("ip -4 route show table all", &routes4);
    bed_.dev().exec("ip -6 route show table all", &routes6);
    return "addresses:\n" + addresses + "IPv4 routes:\n" + routes4 + "IPv6 routes:\n" + routes6 +
           "resolv.conf:\n" + readWholeFile(resolvConf());
  }

  // What the tunnel must give back: the uplink's router answers a ping, and a server on the uplink's subnet
  // (in gw, on its address of uplink A) accepts a connection.
  void expectUplinkWorks() {
    EXPECT_EQ(bed_.dev().exec(std::string("ping -c 1 -W 5 ") + testing::kBedGwAddressA), 0) << "the router";
    int listener = -1;
    bed_.runInGw([&] {
      listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(8081);
      inet_pton(AF_INET, testing::kBedGwAddressA, &a.sin_addr);
      const int one = 1;
      setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0) {
        close(listener);
        listener = -1;
      }
    });
    ASSERT_GE(listener, 0);
    bool connected = false;
    bed_.runInDev([&] {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      timeval bound{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(8081);
      inet_pton(AF_INET, testing::kBedGwAddressA, &a.sin_addr);
      connected = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
    });
    EXPECT_TRUE(connected) << "a server on the uplink's subnet";
    close(listener);
  }

  // Waits until the device's network is `expected` again: true, or false
  // with the network as it is in *now.
  bool waitForNetwork(const std::string& expected, std::string* now) {
    return waitUntil(
        [&] {
          *now = machineNetwork();
          return *now == expected;
        },
        std::chrono::seconds(30));
  }

  // The programs of a connected bed (desktop: the user at the desktop).
  struct ConnectedPrograms {
    std::unique_ptr<ChildProgram> gateway;
    std::unique_ptr<ChildProgram> desktop;
    std::unique_ptr<ChildProgram> daemon;
  };
  // Starts krv-testgw (with `gatewayOptions`), a user at the desktop and the
  // daemon (with `manifestLines`), and connects alice from her stored
  // password (with more of the profile's options in `addOptions`). Call it
  // inside ASSERT_NO_FATAL_FAILURE.
  void startConnected(ConnectedPrograms* p, const std::vector<std::string>& gatewayOptions = {},
                      const std::string& manifestLines = "", const std::string& addOptions = "") {
    p->gateway = startGateway(gatewayOptions);
    ASSERT_TRUE(p->gateway->running()) << p->gateway->errors();
    p->desktop = startDesktopUser();
    p->daemon = startDaemon(manifestLines);
    ASSERT_TRUE(p->daemon->waitForOutput("running")) << p->daemon->output() << p->daemon->errors();
    std::string trace;
    ASSERT_TRUE(connectAlice(&trace, addOptions)) << trace;
  }

  // Starts krv-testgw (with `gatewayOptions`), a user at the desktop and the
  // daemon with `application` as the installed application. Call it inside
  // ASSERT_NO_FATAL_FAILURE.
  void startWithApplication(ConnectedPrograms* p, const std::vector<std::string>& gatewayOptions,
                            const std::string& application) {
    p->gateway = startGateway(gatewayOptions);
    ASSERT_TRUE(p->gateway->running()) << p->gateway->errors();
    p->desktop = startDesktopUser();
    applicationPath_ = application;
    p->daemon = startDaemon();
    ASSERT_TRUE(p->daemon->waitForOutput("running")) << p->daemon->output() << p->daemon->errors();
  }
  // The same with krv-testapp as the application, and starts corp without a
  // stored password (the application answers the session's dialog).
  void startForApplication(ConnectedPrograms* p, const std::vector<std::string>& gatewayOptions = {}) {
    ASSERT_NO_FATAL_FAILURE(startWithApplication(p, gatewayOptions, KRV_TESTAPP_PATH));
    ASSERT_NO_FATAL_FAILURE(startCorpWithoutPassword());
  }

  // Stops the tunnel (unless it is stopped already), then the daemon and
  // the gateway: each ends with status 0 and no sanitizer report.
  void stopAndCheckPrograms(ChildProgram& daemon, ChildProgram& gateway) {
    std::string text;
    vpnctl("status", &text);
    if (text.find("provider Stopped State") == std::string::npos) {
      EXPECT_EQ(vpnctl("stop", &text), 0) << text;
    }
    EXPECT_TRUE(waitForProvider("Stopped State", &text)) << text;
    const int daemonStatus = daemon.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(daemonStatus) && WEXITSTATUS(daemonStatus) == 0)
        << daemonStatus << "\n" << daemon.output() << daemon.errors();
    EXPECT_FALSE(holdsSanitizerReport(daemon.errors())) << daemon.errors();
    const int gatewayStatus = gateway.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(gatewayStatus) && WEXITSTATUS(gatewayStatus) == 0) << gatewayStatus << "\n" << gateway.errors();
    EXPECT_FALSE(holdsSanitizerReport(gateway.errors())) << gateway.errors();
  }

  testing::TunnelTestBed bed_;
  testing::TempDir files_;
  testing::TempDir desktopFolder_;

  // The installed application the daemon's local service admits; empty:
  // this test program. Set before startDaemon.
  std::string applicationPath_;
  // Whether the daemon's "TunnelResolvConfPath" names dev's resolv.conf;
  // without it the daemon uses the machine's resolver. Set before startDaemon.
  bool daemonWritesResolvConf_ = true;
  // More of the daemon's environment. Set before startDaemon.
  std::vector<std::pair<std::string, std::string>> daemonEnvironment_;
  // The account krv-testgw accepts (user:password). Set before startGateway.
  std::string gatewayAccount_ = "alice:Secret-42";

  // --- bulk transfers ---
  // Whether krv-testgw logs a line per frame (a bulk transfer would write
  // hundreds of megabytes of them).
  bool gatewayLogsFrames_ = true;
};

}  // namespace krv::e2e
