// The journey tester: a seeded random walk over what a week brings a user
// and the machine (starts and stops, a profile switch, a gateway killed,
// silent or slow and lossy, an uplink lost, silently dropping or with a
// smaller MTU, the machine asleep and awake, the daemon killed and started
// again, a second daemon, bursts of name lookups, transfers, a refused
// password), on the real programs in the namespace bed, with the system's
// promises checked after every step.
//
// The bed: dev as a laptop (uplinks A and B, each with a default route,
// metrics 100 and 200), two krv-testgw in gw on two service addresses with
// distinct accounts (profile "corp": gateway A, alice; profile "lab":
// gateway B, bob), dnsmasq in corp answering the corp names, the daemon in
// dev and krv-vpnctl playing the system. A walk that picks an action of
// the application also runs the desktop application (krv-app-driver, as the
// desktop user) as the installed application, started at its first such
// step and driven with krv-appctl.
//
// Every walk prints its seed. A walk that breaks a promise prints the
// promise, the steps, the seed that replays them (scripts/journeys --seed S
// --steps N) and a shorter walk that still breaks it (scripts/journeys
// --walk TEXT). docs/development.md tells how to read one and how to add an
// action or a promise.
//
// Environment: KRV_JOURNEY_SEEDS (comma-separated seeds, in place of the
// fixed ones and a new one), KRV_JOURNEY_STEPS (steps of each walk),
// KRV_JOURNEY_WALK (one walk to play, as printed), KRV_JOURNEY_SHORTEN_RUNS
// (plays the shortening may make), KRV_JOURNEY_WITHOUT (actions left out).
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/journey/journey_walk.h"
#include "tests/e2e/app_driver_e2e_fixture.h"
#include "tests/e2e/tunnel_bed_e2e_fixture.h"

namespace krv::e2e {
namespace {

using namespace std::chrono_literals;
using testing::JourneyActionWeight;
using testing::JourneyStep;

// --- the bounds of the promises, from the session's timers ---
// krv-testgw announces a heartbeat every 30 s (its default), and the
// transport takes a path that stays silent that long as unreachable, then
// searches the uplinks again.
constexpr std::chrono::seconds kUnreachableTimeout{30};
// A connect (server lookup, logon, settings) under the sanitizers: the
// suite's wait bound.
constexpr std::chrono::seconds kConnectBound = testing::kTestWaitBound;
// The longest the session may take to reach what the world allows after a
// step: notice a silent path, then connect again over another uplink.
constexpr std::chrono::seconds kSettleBound = kUnreachableTimeout + kConnectBound;
// How long a stop may take to give the network back.
constexpr std::chrono::seconds kStopBound = testing::kTestWaitBound;

// The daemon's descriptors and threads: far above a connected session's (a
// few dozen of each), far below what one leaked per step would reach in a
// long walk.
constexpr size_t kMaxDaemonDescriptors = 256;
constexpr size_t kMaxDaemonThreads = 96;

// The walks CI plays: fixed seeds (each once found something or covers the
// actions well) and one new seed per run.
constexpr uint64_t kFixedSeeds[] = {1, 2, 3};
// Shortened walks that once broke a promise, played with them (as printed:
// scripts/journeys --walk TEXT replays one).
constexpr const char* kFixedWalks[] = {
    // SIGTERM after the gateway died while the better uplink was silent:
    // the daemon ended with engine heap blocks still held.
    "start:4915019060446260870,uplink-a-silence:1181964091379820875,gateway-kill:7401658947170440598",
    // The application connected at its start, krv-vpnctl stopped the
    // tunnel, the daemon was killed: the application still wanted the
    // connection and started it again once the service was back.
    "app-connect:1,stop:2,daemon-kill:3",
    // The application connected lab, krv-vpnctl switched to corp, lab's
    // gateway died, the daemon was stopped and started again: the bed's new
    // daemon found the app group's defaults written anew, without the
    // application's last profile, so the application resumed lab.
    "app-connect:1,switch-profile:2,gateway-kill:3,daemon-term:4",
    // With both uplinks down, krv-appctl connect made the application wait
    // for a network and log so before the command returned; the walk counted
    // that line from after the command and waited for another.
    "app-connect:1,stop:1,uplink-a-link:1,uplink-b-link:1,app-connect:1",
    // The application waited for a network when krv-vpnctl stopped the
    // tunnel (none ran); the daemon was stopped and started again: the
    // application still wanted its connection and started it.
    "app-connect:1,stop:1,uplink-a-link:1,uplink-b-link:1,app-connect:1,stop:1,daemon-term:1,uplink-a-link:1",
    // A switch to lab after corp's session: corp's account, saved for
    // corp's server, was offered to lab's gateway.
    "start:2516265689700432462,switch-profile:16811588669333006409",
    // A second daemon started beside the running one took over the control
    // and local-service sockets and removed them (and the tunnel's network)
    // when it exited.
    "second-daemon:12197602841765753643",
};
constexpr size_t kDefaultSteps = 10;
// The MTU of the bed's links (veth's own).
constexpr int kLinkMtu = 1500;
constexpr size_t kDefaultShortenRuns = 6;
// krv-appctl's exit status for a command the server's settings do not allow.
constexpr int kAppctlNotAllowed = 4;

// What the machine's own resolver says before any tunnel.
constexpr const char* kMachineResolvConf = "nameserver 10.201.1.1\nsearch home.example\n";
constexpr const char* kServiceAddressB = "10.201.0.2";
constexpr const char* kPageName = "www.corp.test";
constexpr const char* kFilesName = "files.corp.test";

struct Profile {
  const char* name;
  const char* server;
  const char* user;
  const char* password;
  const char* gateway;  // its gateway's name in the bed's files
};
const Profile kProfiles[2] = {{"corp", testing::kBedServiceAddress, "alice", "Secret-42", "gwa"},
                              {"lab", kServiceAddressB, "bob", "Lab-Pass-7", "gwb"}};

// A promise broken: which one, and what was seen.
struct Broken {
  std::string promise;
  std::string seen;
};

// The bed, its programs and what the walk has done to them so far (the
// model the promises are checked against).
class JourneyWorld : public AppDriverFixture {
 public:
  // `withApplication`: the walk has actions of the desktop application, so
  // the bed installs it (the daemon then admits it, not this program, on
  // the local service).
  explicit JourneyWorld(bool withApplication) : withApplication_(withApplication) {}
  void TestBody() override {}

  // Builds the bed and starts every program; a broken promise "bed" when
  // something does not come up.
  std::optional<Broken> start() {
    TunnelBedE2eTest::SetUp();
    if (::testing::Test::HasFatalFailure()) return Broken{"bed", "the fixture did not set up"};
    gatewayLogsFrames_ = false;
    testing::writeTextFile(resolvConf(), kMachineResolvConf);
    if (withApplication_) {
      // The application runs as the desktop user, who enters the run's
      // folders as /run and the user's home are entered.
      applicationUser_ = static_cast<uid_t>(std::atoi(kDesktopUserId));
      applicationPath_ = applicationProgram();
      if (chmod(files_.path().c_str(), 0755) != 0) return Broken{"bed", "cannot open the run's folder"};
    }
    if (!bed_.useLaptopUplinks()) return Broken{"bed", bed_.problem()};
    if (bed_.gw().exec(std::string("ip addr add ") + kServiceAddressB + "/32 dev svc0 || ip addr add " +
                       kServiceAddressB + "/32 dev lo") != 0) {
      return Broken{"bed", "cannot add gateway B's service address"};
    }
    baseline_ = networkOfTheTunnel();
    names_ = startCorpNameServer(std::vector<std::string>{std::string("--host-record=") + kPageName + "," +
                                                              testing::kBedCorpAddress,
                                                          std::string("--host-record=") + kFilesName + "," +
                                                              testing::kBedCorpAddress});
    for (int g = 0; g < 2; ++g) {
      if (auto broken = startGatewayOf(g)) return broken;
    }
    desktop_ = startDesktopUser();
    if (auto broken = startTheDaemon()) return broken;
    for (const Profile& p : kProfiles) {
      if (auto broken = addProfile(p, p.password)) return broken;
    }
    return std::nullopt;
  }

  // Ends the walk: the world made whole, the tunnel stopped, every program
  // ended as it should, and nothing of the run left on the device.
  std::optional<Broken> finish() {
    for (int u = 0; u < 2; ++u) {
      if (silent_[u] && !bed_.setUplinkSilent(uplink(u), false)) return Broken{"clean end", bed_.problem()};
      if (down_[u] && !bed_.restoreLaptopUplink(uplink(u))) return Broken{"clean end", bed_.problem()};
      silent_[u] = down_[u] = false;
    }
    if (gatewaysSlow_ && !setGatewayLinksSlow(false, 0)) return Broken{"clean end", "cannot clear the gateway links"};
    gatewaysSlow_ = false;
    if (uplinkMtu_ != kLinkMtu && !bed_.setUplinkMtu(testing::Uplink::kA, kLinkMtu)) {
      return Broken{"clean end", "cannot give uplink A its MTU back"};
    }
    uplinkMtu_ = kLinkMtu;
    std::string text;
    if (daemon_ && daemon_->running()) {
      vpnctl("stop", &text);
      if (!waitForProvider("Stopped State", &text)) return Broken{"clean end", "the tunnel did not stop: " + text};
      if (app_) {
        const int status = app_->stop(SIGTERM);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || holdsSanitizerReport(app_->errors())) {
          return Broken{"clean end", "the application ended with " + std::to_string(status) + "\n" + app_->errors()};
        }
        app_.reset();
      }
      if (auto broken = stopTheDaemon(SIGTERM)) return broken;
    }
    for (int g = 0; g < 2; ++g) {
      if (!gateways_[g]) continue;
      if (auto broken = checkAccounts()) return broken;
      const int status = gateways_[g]->stop(SIGTERM);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || holdsSanitizerReport(gateways_[g]->errors())) {
        return Broken{"clean end", std::string("gateway ") + kProfiles[g].gateway + " ended with " +
                                       std::to_string(status) + "\n" + gateways_[g]->errors()};
      }
      gateways_[g].reset();
    }
    if (names_) names_->stop(SIGTERM);
    if (desktop_) desktop_->stop(SIGTERM);
    const std::string now = networkOfTheTunnel();
    if (now != baseline_) {
      return Broken{"clean end", "the device's network is not what it was before the run:\nbefore:\n" + baseline_ +
                                     "after:\n" + now};
    }
    return std::nullopt;
  }

  void end() { TunnelBedE2eTest::TearDown(); }

  // What the run made on the machine: the bed's namespaces, dev's /etc
  // folder and the run's files; none of it may outlive the world.
  std::vector<std::string> madeOnTheMachine() {
    return {"/var/run/netns/" + bed_.dev().name(), "/var/run/netns/" + bed_.gw().name(),
            "/var/run/netns/" + bed_.corp().name(), netnsEtc(), files_.path()};
  }

  // --- the actions: each a small function of the world and the step's seed ---
  using Action = std::optional<Broken> (JourneyWorld::*)(uint64_t seed);
  struct ActionEntry {
    const char* name;
    unsigned weight;
    Action run;
  };
  static const std::vector<ActionEntry>& actions() {
    static const std::vector<ActionEntry> all = {
        {"start", 8, &JourneyWorld::userStart},
        {"stop", 4, &JourneyWorld::userStop},
        {"switch-profile", 3, &JourneyWorld::switchProfile},
        {"gateway-kill", 1, &JourneyWorld::gatewayKill},
        {"gateway-start", 2, &JourneyWorld::gatewayStart},
        {"gateway-silence", 1, &JourneyWorld::gatewaySilence},
        {"uplink-a-link", 2, &JourneyWorld::uplinkALink},
        {"uplink-a-silence", 1, &JourneyWorld::uplinkASilence},
        {"uplink-b-link", 1, &JourneyWorld::uplinkBLink},
        {"daemon-kill", 1, &JourneyWorld::daemonKill},
        {"daemon-term", 1, &JourneyWorld::daemonTerm},
        {"second-daemon", 1, &JourneyWorld::secondDaemon},
        {"lookups", 2, &JourneyWorld::lookups},
        {"transfer", 3, &JourneyWorld::transfer},
        {"refused-password", 1, &JourneyWorld::refusedPassword},
        {"gateway-slow", 1, &JourneyWorld::gatewaySlow},
        {"uplink-a-mtu", 1, &JourneyWorld::uplinkAMtu},
        {"sleep-wake", 1, &JourneyWorld::sleepWake},
        {"app-connect", 3, &JourneyWorld::appConnect},
        {"app-disconnect", 2, &JourneyWorld::appDisconnect},
        {"app-restart", 1, &JourneyWorld::appRestart},
    };
    return all;
  }

  std::optional<Broken> run(const std::string& name, uint64_t seed) {
    for (const ActionEntry& a : actions()) {
      if (name == a.name) return (this->*a.run)(seed);
    }
    return Broken{"walk", "no action named '" + name + "'"};
  }

  // The user starts the active profile (krv-vpnctl, as the system would);
  // a start of the tunnel that runs changes nothing.
  std::optional<Broken> userStart(uint64_t) {
    std::string text;
    if (vpnctl(std::string("start ") + kProfiles[active_].name, &text) != 0 &&
        !(wanted_ && text.find("status AlreadyExists") != std::string::npos)) {
      return Broken{"action", std::string("krv-vpnctl start ") + kProfiles[active_].name + " failed: " + text};
    }
    wanted_ = true;
    return std::nullopt;
  }
  // The user stops the tunnel; with none running, the stop may be refused.
  std::optional<Broken> userStop(uint64_t) {
    std::string text;
    // A tunnel the walk wants may not run at the moment: the application
    // waits for a network to connect on (every uplink down) or has yet to
    // start it again after the daemon came back. The stop is then refused
    // as not active, and still ends that wish; the promises after the step
    // say whether anything of the tunnel runs.
    if (vpnctl("stop", &text) != 0 && wanted_ && text.find("(NotActive)") == std::string::npos) {
      return Broken{"action", "krv-vpnctl stop failed: " + text};
    }
    wanted_ = false;
    return std::nullopt;
  }
  // The other profile becomes the active one: while the tunnel runs, the
  // user stops it and starts the other.
  std::optional<Broken> switchProfile(uint64_t seed) {
    const bool running = wanted_;
    if (running) {
      if (auto broken = userStop(seed)) return broken;
      std::string text;
      if (!waitForProvider("Stopped State", &text)) return Broken{"action", "the stop before the switch: " + text};
    }
    active_ = 1 - active_;
    return running ? userStart(seed) : std::nullopt;
  }
  // A gateway (the active profile's or the other, by the seed) killed.
  std::optional<Broken> gatewayKill(uint64_t seed) {
    const int g = (seed % 3 == 0) ? 1 - active_ : active_;
    if (!gateways_[g]) return std::nullopt;
    if (auto broken = checkAccounts()) return broken;  // what it saw before it goes
    gateways_[g]->stop(SIGKILL);
    gateways_[g].reset();
    gatewaySilent_[g] = false;
    return std::nullopt;
  }
  // Every gateway that is down started again.
  std::optional<Broken> gatewayStart(uint64_t) {
    for (int g = 0; g < 2; ++g) {
      if (gateways_[g]) continue;
      if (auto broken = startGatewayOf(g)) return broken;
    }
    return std::nullopt;
  }
  // The active profile's gateway falls silent, or answers again.
  std::optional<Broken> gatewaySilence(uint64_t) {
    const int g = active_;
    if (!gateways_[g]) return std::nullopt;
    const std::string answer =
        testing::askGatewayControl(gatewayControlPath(kProfiles[g].gateway), gatewaySilent_[g] ? "silence off" : "silence on");
    if (answer != "ok") return Broken{"action", "gateway silence: " + answer};
    gatewaySilent_[g] = !gatewaySilent_[g];
    return std::nullopt;
  }
  // An uplink's link in dev goes down (a cable pulled), or comes back as
  // the system brings it.
  std::optional<Broken> uplinkLink(int u) {
    if (!down_[u]) {
      if (bed_.dev().exec(std::string("ip link set ") + (u == 0 ? "upa" : "upb") + " down") != 0) {
        return Broken{"action", "cannot take the uplink's link down"};
      }
    } else if (!bed_.restoreLaptopUplink(uplink(u))) {
      return Broken{"action", bed_.problem()};
    }
    down_[u] = !down_[u];
    return std::nullopt;
  }
  std::optional<Broken> uplinkALink(uint64_t) { return uplinkLink(0); }
  std::optional<Broken> uplinkBLink(uint64_t) { return uplinkLink(1); }
  // Uplink A silently drops everything (no change of link or route), or
  // passes again.
  std::optional<Broken> uplinkASilence(uint64_t) {
    if (!bed_.setUplinkSilent(testing::Uplink::kA, !silent_[0])) return Broken{"action", bed_.problem()};
    silent_[0] = !silent_[0];
    return std::nullopt;
  }
  // The daemon killed, or ended by the system, and started again: the
  // tunnel it ran is gone until the user starts it again.
  std::optional<Broken> daemonKill(uint64_t) { return daemonRestart(SIGKILL); }
  std::optional<Broken> daemonTerm(uint64_t) { return daemonRestart(SIGTERM); }
  // The application, when it runs, sees the service go and decides whether
  // the connection resumes once it is back: only a tunnel the user had
  // started may come back; a stop the user asked for sticks through the
  // outage.
  std::optional<Broken> daemonRestart(int signal) {
    const size_t wentAway = appLogCount(kServiceAwayLine);
    const size_t resumed = appLogCount(kResumeLine);
    if (auto broken = stopTheDaemon(signal)) return broken;
    const bool wasWanted = wanted_;
    wanted_ = false;
    bool resumes = false;
    if (app_) {
      std::string line;
      if (!waitUntil(
              [&] {
                line = lastAppLogLine(kServiceAwayLine, wentAway);
                return !line.empty();
              },
              testing::kTestWaitBound)) {
        return Broken{"the application sees the service go", appLogTail()};
      }
      resumes = line.find("resumes") != std::string::npos;
      std::fprintf(stderr, "journey:   the application: %s\n", line.c_str());
      if (resumes && !wasWanted) {
        return Broken{"after a stop the user asked for, the tunnel stays down until a start",
                      "the tunnel was stopped when the service went away, and the application means to start it "
                      "again:\n" + line + "\nthe application's log:\n" + appLogTail()};
      }
    }
    if (auto broken = startTheDaemon()) return broken;
    if (resumes) {
      if (!waitUntil([&] { return appLogCount(kResumeLine) > resumed; }, kConnectBound)) {
        return Broken{"the application connects again once the service is back", appLogTail()};
      }
      wanted_ = true;  // the same profile: the application follows the one it ran
    }
    return std::nullopt;
  }
  // A second daemon started beside the running one (by hand, a second unit,
  // a package script); stopped if it does not end by itself.
  std::optional<Broken> secondDaemon(uint64_t) {
    auto second = startDaemon(manifestLines(), "daemon2");
    second->waitForOutput("running");
    const int status = second->stop(SIGTERM);
    if (holdsSanitizerReport(second->errors())) return Broken{"no sanitizer report", second->errors()};
    std::fprintf(stderr, "journey:   the second daemon ended with status %d\n", status);
    return std::nullopt;
  }
  // A burst of name lookups from programs of the device, all at once.
  std::optional<Broken> lookups(uint64_t seed) {
    const int count = 20 + static_cast<int>(seed % 40);
    bed_.dev().exec("for i in $(seq " + std::to_string(count) + "); do getent ahostsv4 " + kPageName +
                    " >/dev/null 2>&1 & done; wait");
    return std::nullopt;
  }
  // A file fetched by name: byte-exact, or an error; never cut short
  // silently.
  std::optional<Broken> transfer(uint64_t seed) {
    const size_t bytes = (256u << 10) + static_cast<size_t>(seed % (3u << 20));
    std::mt19937_64 generator(seed);
    std::string body(bytes, '\0');
    for (char& c : body) c = static_cast<char>(generator() & 0xFF);
    const std::string out = files_.file("transfer.bin");
    std::filesystem::remove(out);
    int listener = -1;
    std::thread server = servePage(80, body, &listener);
    std::string text;
    const int status = testing::runCommand("ip netns exec " + bed_.dev().name() + " curl -sS -m 60 -o '" + out +
                                               "' http://" + kFilesName + "/blob 2>&1",
                                           &text);
    if (listener >= 0) shutdown(listener, SHUT_RDWR);
    server.join();
    if (listener >= 0) close(listener);
    if (status == 0 && readWholeFile(out) != body) {
      return Broken{"transfers byte-exact or an error",
                    "curl ended well with " + std::to_string(readWholeFile(out).size()) + " bytes of " +
                        std::to_string(bytes) + ", not the bytes served"};
    }
    std::fprintf(stderr, "journey:   transfer of %zu bytes: %s\n", bytes, status == 0 ? "whole" : text.c_str());
    return std::nullopt;
  }
  // The active profile's password is refused: the user stores a wrong one
  // and starts, the gateway refuses it, the user stops and stores the right
  // one again.
  std::optional<Broken> refusedPassword(uint64_t seed) {
    const Profile& p = kProfiles[active_];
    std::string text;
    if (wanted_) {
      if (auto broken = userStop(seed)) return broken;
      if (!waitForProvider("Stopped State", &text)) return Broken{"action", "the stop before: " + text};
    }
    if (auto broken = addProfile(p, "Not-The-Password")) return broken;
    const size_t before = offered_[active_].size();
    if (auto broken = userStart(seed)) return broken;
    // The refusal is seen at the gateway when there is a way to it.
    if (expectedUp()) {
      waitUntil(
          [&] {
            if (checkAccounts()) return true;
            return offered_[active_].size() > before;
          },
          kSettleBound);
    }
    if (auto broken = userStop(seed)) return broken;
    if (!waitForProvider("Stopped State", &text)) return Broken{"action", "the stop after: " + text};
    return addProfile(p, p.password);
  }

  // The gateways' links become slow and lossy, or clear again: their
  // answers leave at a few hundred kbit/s to a few Mbit/s, and a few in a
  // hundred of the frames that reach them are lost (both uplinks, both
  // gateways).
  std::optional<Broken> gatewaySlow(uint64_t seed) {
    if (!setGatewayLinksSlow(!gatewaysSlow_, seed)) return Broken{"action", "cannot change the gateway links' rate and loss"};
    gatewaysSlow_ = !gatewaysSlow_;
    return std::nullopt;
  }
  // Uplink A's MTU drops (another network, a tunnel on the way), or comes
  // back to the link's own.
  std::optional<Broken> uplinkAMtu(uint64_t seed) {
    const int mtu = uplinkMtu_ == kLinkMtu ? 1280 + static_cast<int>(seed % 5) * 40 : kLinkMtu;
    if (!bed_.setUplinkMtu(testing::Uplink::kA, mtu)) return Broken{"action", "cannot set uplink A's MTU"};
    std::fprintf(stderr, "journey:   uplink A's MTU %d\n", mtu);
    uplinkMtu_ = mtu;
    return std::nullopt;
  }
  // The machine sleeps and wakes (the system tells the provider host); by
  // the seed, uplink A goes down or comes back while it sleeps, as when
  // the lid closes on one network and opens on another.
  std::optional<Broken> sleepWake(uint64_t seed) {
    std::string text;
    vpnctl("sleep", &text);
    if (text.find("does not answer") != std::string::npos) return Broken{"action", "krv-vpnctl sleep: " + text};
    if (seed % 3 == 0) {
      if (auto broken = uplinkLink(0)) return broken;
    }
    vpnctl("wake", &text);
    if (text.find("does not answer") != std::string::npos) return Broken{"action", "krv-vpnctl wake: " + text};
    return std::nullopt;
  }

  // The user connects from the desktop application, by krv-appctl connect
  // or by clicking the popover's switch (by the seed): it starts the profile
  // it shows, the one it last saw run. Before the first session the server
  // has not yet allowed scripts to drive the connection: then krv-appctl is
  // refused and nothing changes; the switch may be disabled while a
  // connection changes.
  std::optional<Broken> appConnect(uint64_t seed) {
    if (auto broken = ensureApplication()) return broken;
    const AppLogMarks before = appLogMarks();
    bool done = false;
    if (auto broken = bySwitch(seed) ? pressSwitch(true, &done) : appctlCommand("connect", &done); broken || !done) {
      return broken;
    }
    if (wanted_) return std::nullopt;  // a connection runs: nothing to start
    wanted_ = true;
    return followApplicationStart(before);
  }
  // The user disconnects from the desktop application, by krv-appctl
  // disconnect or by the switch, as a connect.
  std::optional<Broken> appDisconnect(uint64_t seed) {
    if (auto broken = ensureApplication()) return broken;
    bool done = false;
    if (auto broken = bySwitch(seed) ? pressSwitch(false, &done) : appctlCommand("disconnect", &done); broken || !done) {
      return broken;
    }
    wanted_ = false;
    return std::nullopt;
  }
  // Whether an application step's seed picks the popover's switch over
  // krv-appctl (half of them).
  static bool bySwitch(uint64_t seed) { return (seed >> 1) % 2 == 1; }
  // The user clicks the popover's switch to turn it `on` or off (the driver
  // does on SIGUSR1 or SIGUSR2 and says what it did); `done` once clicked.
  // What the click did is checked by the promises after the step.
  std::optional<Broken> pressSwitch(bool on, bool* done) {
    *done = false;
    const size_t mark = app_->output().size();
    ::kill(app_->pid(), on ? SIGUSR1 : SIGUSR2);
    std::string line;
    if (!waitUntil(
            [&] {
              const std::string out = app_->output();
              const size_t at = out.find("switch ", mark);
              if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
              line = out.substr(at, out.find('\n', at) - at);
              return true;
            },
            testing::kTestWaitBound)) {
      return Broken{"action", "the application's driver did not press the switch\n" + app_->errors() + appLogTail()};
    }
    std::fprintf(stderr, "journey:   the application: %s\n", line.c_str());
    *done = line.rfind("switch clicked ", 0) == 0;
    return std::nullopt;
  }
  // krv-appctl connect or disconnect; `done` once the application took it.
  // Before the first session the server has not allowed scripts to drive the
  // connection: the refusal is logged and the step changes nothing.
  std::optional<Broken> appctlCommand(const char* verb, bool* done) {
    std::string text;
    *done = false;
    if (const int status = appctl(verb, &text); status != 0) {
      if (status == kAppctlNotAllowed) {
        std::fprintf(stderr, "journey:   krv-appctl %s refused: %s", verb, text.c_str());
        return std::nullopt;
      }
      return Broken{"action", std::string("krv-appctl ") + verb + " failed: " + text + "\n" + appLogTail()};
    }
    *done = true;
    return std::nullopt;
  }
  // The desktop application killed (a crash, the user's session ended) and
  // started again; started the first time when it is not running yet. It
  // connects at start-up (its default) unless a tunnel runs.
  std::optional<Broken> appRestart(uint64_t) {
    if (app_) {
      app_->stop(SIGKILL);
      app_.reset();
    }
    return ensureApplication();
  }

  // --- the promises, checked after every step ---
  std::optional<Broken> check() {
    if (auto broken = checkPrograms()) return broken;
    if (auto broken = checkAgreement()) return broken;
    if (auto broken = checkAccounts()) return broken;
    if (expectedUp()) {
      if (auto broken = checkCarries()) return broken;
    } else if (!wanted_) {
      if (auto broken = checkStopped()) return broken;
    } else if (auto broken = checkConnectedCarries()) {
      return broken;
    }
    if (auto broken = checkAccounts()) return broken;
    return checkBounded();
  }

  // The walk's model: whether the world lets the session run.
  bool expectedUp() const {
    const bool pathUp = (!down_[0] && !silent_[0]) || (!down_[1] && !silent_[1]);
    return wanted_ && gateways_[active_] && !gatewaySilent_[active_] && pathUp;
  }

  std::string describe() const {
    std::string out = std::string("profile ") + kProfiles[active_].name + (wanted_ ? ", started" : ", stopped");
    for (int g = 0; g < 2; ++g) {
      out += std::string(", ") + kProfiles[g].gateway + (gateways_[g] ? (gatewaySilent_[g] ? " silent" : " up") : " down");
    }
    for (int u = 0; u < 2; ++u) {
      out += std::string(", uplink ") + (u == 0 ? "A" : "B") + (down_[u] ? " down" : silent_[u] ? " silent" : " up");
    }
    if (uplinkMtu_ != kLinkMtu) out += " (A's MTU " + std::to_string(uplinkMtu_) + ")";
    if (gatewaysSlow_) out += ", gateway links slow and lossy";
    if (app_) out += ", the application runs";
    return out;
  }

  // The event log's last lines, without those of the walk's own polling
  // (with them when `withPolling`: when the local service itself is in
  // question).
  std::string eventTail(bool withPolling = false) {
    std::vector<std::string> lines;
    std::istringstream in(eventLogText());
    for (std::string line; std::getline(in, line);) {
      bool polling = false;
      for (const char* mark : {"XPC connection", "Sending connection state", "Connecting diagnostic now",
                               "Control request", "control client"}) {
        polling = polling || line.find(mark) != std::string::npos;
      }
      if (withPolling || !polling) lines.push_back(line);
    }
    std::string out;
    for (size_t i = lines.size() > 60 ? lines.size() - 60 : 0; i < lines.size(); ++i) out += lines[i] + "\n";
    return out;
  }

 private:
  // Where each of the daemon's threads is, for a promise broken while the
  // daemon runs but does not answer or does not move on: gdb's backtraces
  // when gdb is installed, otherwise each thread's name and wait channel.
  std::string daemonThreads() {
    if (!daemon_ || !daemon_->running()) return "";
    const std::string pid = std::to_string(daemon_->pid());
    std::string out;
    if (std::filesystem::exists("/usr/bin/gdb") &&
        testing::runCommand("timeout 120 gdb -p " + pid + " -batch -nx -ex 'thread apply all bt 16' 2>/dev/null", &out) ==
            0) {
      return "\nthe daemon's threads:\n" + out;
    }
    testing::runCommand("for t in /proc/" + pid + "/task/*; do echo \"$(cat $t/comm) $(cat $t/wchan)\"; done", &out);
    return "\nthe daemon's threads (name, wait channel):\n" + out;
  }

  // The daemon takes this program for the installed application by its
  // path and refuses it once that file is replaced: a rebuild during the
  // walk, not a fault of the walk (scripts/journeys plays a copy).
  static std::string replacedWhileRunning() {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    if (!self.ends_with(" (deleted)")) return "";
    return "\nthis test program was replaced on disk while it ran (rebuilt?): the daemon refuses a program that is no "
           "longer the installed application; play the walk again\n";
  }

  static testing::Uplink uplink(int u) { return u == 0 ? testing::Uplink::kA : testing::Uplink::kB; }

  // The gateways' side of both uplinks slow (a token bucket on what leaves
  // gw) and lossy (a share of what arrives at gw dropped), or clear.
  bool setGatewayLinksSlow(bool slow, uint64_t seed) {
    const std::string rate = std::to_string(512 << (seed % 3)) + "kbit";
    const std::string lossPercent = std::to_string(1 + seed % 4);
    for (const char* link : {"upa", "upb"}) {
      const std::string table = std::string("netdev krv_lossy_") + link;
      const std::string command =
          slow ? std::string("tc qdisc replace dev ") + link + " root tbf rate " + rate +
                     " burst 32kbit latency 400ms && nft add table " + table + " && nft add chain " + table +
                     " in '{ type filter hook ingress device \"" + link + "\" priority -400; }' && nft add rule " +
                     table + " in numgen random mod 100 '<' " + lossPercent + " drop"
               : std::string("tc qdisc del dev ") + link + " root && nft delete table " + table;
      if (bed_.gw().exec(command) != 0) return false;
    }
    if (slow) std::fprintf(stderr, "journey:   gateway links at %s, %s%% lost\n", rate.c_str(), lossPercent.c_str());
    return true;
  }

  // The application's log lines the walk follows.
  static constexpr const char* kConnectingLine = "Connecting VPN using profile: ";
  static constexpr const char* kWaitingLine = "Connect (waiting for active interface)";
  static constexpr const char* kServiceAwayLine = "The extension's service went away";
  static constexpr const char* kResumeLine = "Connecting again now that the extension's service is back.";

  // How many lines of the application's log hold `mark`.
  size_t appLogCount(const std::string& mark) {
    const std::string log = appLogText();
    size_t count = 0;
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) ++count;
    return count;
  }
  // The line of the application's log that holds `mark` after the first
  // `skip` of them; empty when there is none yet.
  std::string lastAppLogLine(const std::string& mark, size_t skip) {
    const std::string log = appLogText();
    size_t count = 0;
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
      if (count++ < skip) continue;
      const size_t begin = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
      return log.substr(begin, log.find('\n', at) - begin);
    }
    return "";
  }
  // The application's last 40 log lines.
  std::string appLogTail() {
    const std::string log = appLogText();
    size_t at = log.size();
    for (int lines = 0; lines < 40 && at > 0; ++lines) {
      const size_t end = log.rfind('\n', at - 1);
      at = end == std::string::npos ? 0 : end;
    }
    return log.substr(at);
  }
  // The application's last lines when it runs: who asked for a connection.
  std::string appLogIfRunning() { return app_ ? "\nthe application's log:\n" + appLogTail() : std::string(); }
  // What krv-appctl state says (its first line), or "".
  std::string applicationSays() {
    std::string text;
    if (appctl("state", &text) != 0) return "";
    return text.substr(0, text.find('\n'));
  }

  // The session's state as the daemon gives it to the application: over
  // the local service, or (when the desktop application is the installed
  // one and this program is not admitted) over the control socket.
  int sessionState() {
    if (!withApplication_) return ipcConnectionState();
    std::string status;
    return controlConnectionState(&status);
  }

  // The desktop application runs (started as the desktop user when it does
  // not), and its control socket answers. A start with no tunnel running
  // connects (the application's default): the walk follows it.
  std::optional<Broken> ensureApplication() {
    if (app_ && app_->running()) return std::nullopt;
    if (app_) return Broken{"the application runs", app_->output() + app_->errors() + "\n" + appLogTail()};
    const AppLogMarks before = appLogMarks();
    app_ = std::make_unique<ChildProgram>(bed_.dev().name(), asApplicationUser({applicationProgram(), "--watch"}),
                                          desktopEnvironment(), files_.file("app"));
    std::string text;
    if (!waitUntil([&] { return !app_->running() || appctl("state", &text) == 0; }, testing::kTestWaitBound) ||
        !app_->running()) {
      return Broken{"the application starts", text + app_->output() + app_->errors() + "\n" + appLogTail()};
    }
    std::fprintf(stderr, "journey:   the application runs\n");
    if (wanted_) return std::nullopt;
    wanted_ = true;
    return followApplicationStart(before);
  }
  // How many connect and wait-for-a-network lines the application's log
  // held before a step: what the step adds is counted from there.
  struct AppLogMarks {
    size_t connecting = 0;
    size_t waiting = 0;
  };
  AppLogMarks appLogMarks() { return {appLogCount(kConnectingLine), appLogCount(kWaitingLine)}; }
  // The application was asked to connect with no tunnel running: it starts
  // the profile it shows (the walk's profile from now on), or waits for a
  // network to start it on. Both lines are counted from before the request:
  // the application may have written either by the time the request returns.
  std::optional<Broken> followApplicationStart(const AppLogMarks& before) {
    std::string line;
    if (!waitUntil(
            [&] {
              line = lastAppLogLine(kConnectingLine, before.connecting);
              return !line.empty() || appLogCount(kWaitingLine) > before.waiting;
            },
            kConnectBound)) {
      return Broken{"the application connects when asked", appLogTail()};
    }
    if (line.empty()) return std::nullopt;  // it waits for a network
    std::fprintf(stderr, "journey:   the application: %s\n", line.c_str());
    const std::string name = line.substr(line.find(kConnectingLine) + std::string(kConnectingLine).size());
    for (int g = 0; g < 2; ++g) {
      if (name.rfind(std::string(kProfiles[g].name) + " ", 0) == 0) active_ = g;
    }
    return std::nullopt;
  }

  std::optional<Broken> startGatewayOf(int g) {
    const Profile& p = kProfiles[g];
    std::vector<std::string> options{"--listen", std::string(p.server) + ":5008"};
    // The server lets scripts (krv-appctl) drive the connection.
    if (withApplication_) options.insert(options.end(), {"--push-setting", "1113=1"});
    gateways_[g] = startNamedGateway(p.gateway, std::string(p.user) + ":" + p.password, options);
    if (!gateways_[g]->running()) return Broken{"bed", std::string("gateway ") + p.gateway + gateways_[g]->errors()};
    gatewaySilent_[g] = false;
    return std::nullopt;
  }
  // The desktop application's program: the build's, or the copy that
  // KRV_JOURNEY_APP_DRIVER names (scripts/journeys plays one, as it plays a
  // copy of this program: the daemon refuses an application whose file was
  // replaced, so a rebuild during a walk would end it in "the states agree").
  static std::string applicationProgram() {
    const char* copy = std::getenv("KRV_JOURNEY_APP_DRIVER");
    return copy && *copy ? copy : KRV_APP_DRIVER_PATH;
  }
  // The install manifest's lines besides the application's path: the
  // desktop application runs as the desktop user.
  std::string manifestLines() const {
    return withApplication_ ? std::string("ApplicationUid=") + kDesktopUserId + "\n" : "";
  }
  std::optional<Broken> startTheDaemon() {
    daemon_ = startDaemon(manifestLines());
    if (!daemon_->waitForOutput("running")) {
      // Where its start stood: whether it still runs, and the last lines of
      // the event log (the daemon's own steps).
      const std::string events = eventLogText();
      const size_t from = events.size() > 6000 ? events.find('\n', events.size() - 6000) : 0;
      return Broken{"bed", "the daemon did not start (" +
                               std::string(daemon_->running() ? "still running" : "ended") + "): " +
                               daemon_->output() + daemon_->errors() + "\nthe event log's end:\n" +
                               events.substr(from == std::string::npos ? 0 : from)};
    }
    // The application's user reads the daemon's app group folder.
    if (withApplication_ && chmod(root().c_str(), 0755) != 0) return Broken{"bed", "cannot open " + root()};
    return std::nullopt;
  }
  std::optional<Broken> stopTheDaemon(int signal) {
    const int status = daemon_->stop(signal);
    const std::string errors = daemon_->errors();
    if (holdsSanitizerReport(errors)) return Broken{"no sanitizer report", errors};
    if (signal == SIGTERM && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
      return Broken{"the daemon ends cleanly", "status " + std::to_string(status) + "\n" + errors};
    }
    daemon_.reset();
    return std::nullopt;
  }
  std::optional<Broken> addProfile(const Profile& p, const std::string& password) {
    std::string text;
    vpnctl(std::string("remove ") + p.name, &text);
    if (vpnctl(std::string("add ") + p.name + " --server " + p.server + " --user " + p.user + " --password-stdin",
               &text, password) != 0) {
      return Broken{"action", std::string("krv-vpnctl add ") + p.name + ": " + text};
    }
    return std::nullopt;
  }

  std::optional<Broken> checkPrograms() {
    if (!daemon_ || !daemon_->running()) {
      return Broken{"the daemon runs", daemon_ ? daemon_->output() + daemon_->errors() : "none started"};
    }
    if (holdsSanitizerReport(daemon_->errors())) return Broken{"no sanitizer report", daemon_->errors()};
    if (app_ && !app_->running()) {
      return Broken{"the application runs", app_->output() + app_->errors() + "\n" + appLogTail()};
    }
    if (app_ && holdsSanitizerReport(app_->errors())) return Broken{"no sanitizer report", app_->errors()};
    for (int g = 0; g < 2; ++g) {
      if (gateways_[g] && !gateways_[g]->running()) {
        return Broken{"the gateways run", std::string(kProfiles[g].gateway) + ": " + gateways_[g]->errors()};
      }
    }
    return std::nullopt;
  }

  // The daemon's state as the system (the control socket) and the
  // application (the local service) see it agree; with the desktop
  // application, what krv-appctl says agrees too: connected exactly while
  // the daemon's session is in state 3.
  std::optional<Broken> checkAgreement() {
    std::string status;
    int control = -1, application = -1;
    std::string says;
    const bool agreed = waitUntil(
        [&] {
          control = controlConnectionState(&status);
          if (withApplication_) {
            if (control < 0 || !app_) return control >= 0;
            says = applicationSays();
            return (control == 3) == (says == "connected");
          }
          application = ipcConnectionState();
          return control >= 0 && control == application;
        },
        testing::kTestWaitBound);
    if (agreed) return std::nullopt;
    if (withApplication_) {
      // One wording with or without the desktop application: shortening
      // keeps a walk only when it breaks the same promise, and dropping the
      // application's steps must not make the same fault look like another.
      return Broken{"the daemon's state, krv-vpnctl status and the application agree",
                    "krv-vpnctl status says " + std::to_string(control) + ", krv-appctl state '" + says + "'\n" +
                        status + "\nthe application's log:\n" + appLogTail() + "\nevents:\n" + eventTail()};
    }
    return Broken{"the daemon's state, krv-vpnctl status and the application agree",
                  "krv-vpnctl status says " + std::to_string(control) + ", the application's service " +
                      std::to_string(application) + "\n" + status + replacedWhileRunning() + "\nevents:\n" +
                      eventTail(application < 0) + daemonThreads()};
  }

  // A fetch by name through the tunnel: empty when it passes, curl's errors
  // otherwise.
  std::string fetchByName() {
    std::string page, errors;
    const std::string served = "journey page";
    if (fetchServedPage(std::string("http://") + kPageName + "/", served, &page, &errors) == 0 && page == served) {
      return "";
    }
    return errors.empty() ? "got '" + page + "'" : errors;
  }

  // The world lets the session run: it reaches state 3 and carries a fetch
  // by name, within the bound.
  std::optional<Broken> checkCarries() {
    int state = -1;
    std::string problem = "never state 3";
    const bool carried = waitUntil(
        [&] {
          if (checkAccounts()) return true;  // told below
          state = sessionState();
          if (state != 3) return false;
          problem = fetchByName();
          return problem.empty();
        },
        kSettleBound);
    if (auto broken = checkAccounts()) return broken;
    if (carried) return std::nullopt;
    return Broken{"a started session the world allows reaches state 3 and carries a fetch by name",
                  "state " + std::to_string(state) + ": " + problem + "\nrouting: " + ipJson("route show").dump() +
                      "\nresolv.conf:\n" + readWholeFile(resolvConf()) + "\nevents:\n" + eventTail() +
                      appLogIfRunning() + daemonThreads()};
  }
  // Started, but the world does not let it run: state 3 only while a fetch
  // by name passes (within the bound, the time it takes to notice).
  std::optional<Broken> checkConnectedCarries() {
    std::string problem;
    const bool honest = waitUntil(
        [&] {
          if (sessionState() != 3) return true;
          problem = fetchByName();
          return problem.empty();
        },
        kSettleBound);
    if (honest) return std::nullopt;
    return Broken{"state 3 means a fetch by name through the tunnel passes", problem + "\nevents:\n" + eventTail()};
  }

  // What the tunnel adds to the device: its addresses, its routes (and the
  // daemon's host routes, protocol 77) in every table, and resolv.conf.
  std::string networkOfTheTunnel() {
    std::string addresses, routes4, routes6, out;
    bed_.dev().exec("ip -o addr show", &addresses);
    bed_.dev().exec("ip -4 route show table all", &routes4);
    bed_.dev().exec("ip -6 route show table all", &routes6);
    for (const std::string& text : {addresses, routes4, routes6}) {
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) {
        if (line.find("utun") != std::string::npos || line.find("proto 77") != std::string::npos ||
            line.find("10.77.0.5") != std::string::npos) {
          out += line + "\n";
        }
      }
    }
    return out + "resolv.conf:\n" + readWholeFile(resolvConf());
  }

  // After a stop (the user's, or the daemon's end): nothing of the tunnel
  // left, the uplink's router answers, and the tunnel stays down.
  std::optional<Broken> checkStopped() {
    std::string now;
    const bool clean = waitUntil(
        [&] {
          now = networkOfTheTunnel();
          return now == baseline_;
        },
        kStopBound);
    if (!clean) {
      return Broken{"after a stop no route, address or DNS of the tunnel is left",
                    "expected:\n" + baseline_ + "found:\n" + now + "\nstate " + std::to_string(sessionState()) +
                        "\nevents:\n" + eventTail()};
    }
    for (int u = 0; u < 2; ++u) {
      if (down_[u] || silent_[u]) continue;
      const char* router = u == 0 ? testing::kBedGwAddressA : testing::kBedGwAddressB;
      // Three echoes, one answer enough: the slow and lossy gateway links
      // lose a few frames in a hundred, so one echo alone may go unanswered.
      std::string pinged;
      if (bed_.dev().exec(std::string("ping -c 3 -i 0.2 -W 5 ") + router, &pinged) != 0) {
        return Broken{"after a stop the uplink's router answers",
                      std::string(router) + "\n" + pinged + "\nrouting: " + ipJson("route show").dump()};
      }
      break;
    }
    const int state = sessionState();
    if (state == 3 || state == 2) {
      return Broken{"the tunnel stays down until a start",
                    "state " + std::to_string(state) + " after the stop\nevents:\n" + eventTail() + appLogIfRunning()};
    }
    return std::nullopt;
  }

  // Each gateway has seen only its own profile's account.
  std::optional<Broken> checkAccounts() {
    for (int g = 0; g < 2; ++g) {
      if (!gateways_[g] || !gateways_[g]->running()) continue;
      const Value offered = Value::parse(
          testing::askGatewayControl(gatewayControlPath(kProfiles[g].gateway), "offered"), nullptr, false);
      if (!offered.is_array()) continue;  // it may be on its way down
      offered_[g].clear();
      for (const Value& account : offered) {
        if (!account.is_string()) continue;
        const std::string name = account.get<std::string>();
        offered_[g].push_back(name);
        std::string user = name.substr(name.rfind('\\') == std::string::npos ? 0 : name.rfind('\\') + 1);
        std::transform(user.begin(), user.end(), user.begin(), [](unsigned char c) { return std::tolower(c); });
        if (user != kProfiles[g].user) {
          return Broken{"a gateway sees only the accounts of its own profile",
                        std::string("gateway ") + kProfiles[g].gateway + " (profile " + kProfiles[g].name +
                            ", account " + kProfiles[g].user + ") was offered " + name};
        }
      }
    }
    return std::nullopt;
  }

  static size_t entries(const std::string& folder) {
    size_t count = 0;
    if (DIR* d = opendir(folder.c_str())) {
      while (const dirent* e = readdir(d)) count += e->d_name[0] != '.';
      closedir(d);
    }
    return count;
  }
  std::optional<Broken> checkBounded() {
    const std::string proc = "/proc/" + std::to_string(daemon_->pid());
    const size_t descriptors = entries(proc + "/fd");
    const size_t threads = entries(proc + "/task");
    std::fprintf(stderr, "journey:   daemon: %zu descriptors, %zu threads\n", descriptors, threads);
    if (descriptors > kMaxDaemonDescriptors || threads > kMaxDaemonThreads) {
      return Broken{"the daemon's descriptors and threads stay bounded",
                    std::to_string(descriptors) + " descriptors, " + std::to_string(threads) + " threads"};
    }
    return std::nullopt;
  }

  std::unique_ptr<ChildProgram> names_;
  std::unique_ptr<ChildProgram> gateways_[2];
  std::unique_ptr<ChildProgram> desktop_;
  std::unique_ptr<ChildProgram> daemon_;
  std::unique_ptr<ChildProgram> app_;  // the desktop application, once a step needed it
  const bool withApplication_;
  std::vector<std::string> offered_[2];
  std::string baseline_;
  int active_ = 0;
  bool wanted_ = false;
  bool gatewaySilent_[2] = {false, false};
  bool down_[2] = {false, false};
  bool silent_[2] = {false, false};
  bool gatewaysSlow_ = false;
  int uplinkMtu_ = kLinkMtu;
};

// How a walk ended: the step that broke a promise (steps.size() for the
// end of the walk), or nothing.
struct WalkEnd {
  std::optional<Broken> broken;
  size_t step = 0;
};

// Plays a walk on a bed of its own, from the start.
WalkEnd play(const std::vector<JourneyStep>& steps) {
  WalkEnd end;
  const bool withApplication = std::any_of(steps.begin(), steps.end(), [](const JourneyStep& step) {
    return step.action.rfind("app-", 0) == 0;
  });
  auto world = std::make_unique<JourneyWorld>(withApplication);
  end.broken = world->start();
  for (size_t i = 0; i < steps.size() && !end.broken; ++i) {
    end.step = i;
    std::fprintf(stderr, "journey: step %zu/%zu: %s\n", i + 1, steps.size(), steps[i].action.c_str());
    end.broken = world->run(steps[i].action, steps[i].seed);
    if (!end.broken) end.broken = world->check();
    std::fprintf(stderr, "journey:   %s\n", world->describe().c_str());
  }
  if (!end.broken) {
    end.step = steps.size();
    end.broken = world->finish();
  }
  world->end();
  const std::vector<std::string> made = world->madeOnTheMachine();
  world.reset();
  for (const std::string& path : made) {
    if (!end.broken && std::filesystem::exists(path)) {
      end.broken = Broken{"at the end nothing of the run is left on the machine", path};
    }
  }
  return end;
}

uint64_t environmentNumber(const char* name, uint64_t otherwise) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 10) : otherwise;
}

// The actions' weights; those KRV_JOURNEY_WITHOUT names (comma-separated)
// left out, as while a fault they find is being fixed.
std::vector<JourneyActionWeight> actionWeights() {
  const char* without = std::getenv("KRV_JOURNEY_WITHOUT");
  const std::string left = std::string(",") + (without ? without : "") + ",";
  std::vector<JourneyActionWeight> out;
  for (const auto& a : JourneyWorld::actions()) {
    if (left.find(std::string(",") + a.name + ",") == std::string::npos) out.push_back({a.name, a.weight});
  }
  return out;
}

// Plays one walk; on a broken promise prints the report with a shortened
// walk and fails the test.
void walkAndReport(const std::string& origin, const std::vector<JourneyStep>& steps) {
  const auto began = std::chrono::steady_clock::now();
  const WalkEnd end = play(steps);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
  if (!end.broken) {
    std::fprintf(stderr, "journey: %s: %zu steps passed in %lld s\n", origin.c_str(), steps.size(),
                 static_cast<long long>(seconds));
    return;
  }
  const std::string promise = end.broken->promise;
  const std::string where = end.step < steps.size() ? "at step " + std::to_string(end.step + 1) + " of " +
                                                           std::to_string(steps.size())
                                                     : "at the end of the walk (" + std::to_string(steps.size()) +
                                                           " steps)";
  std::fprintf(stderr, "journey: %s broke \"%s\" %s; shortening\n", origin.c_str(), promise.c_str(), where.c_str());
  // Only the steps up to the one that broke it can matter.
  std::vector<JourneyStep> upTo(steps.begin(), steps.begin() + static_cast<long>(std::min(end.step + 1, steps.size())));
  size_t runs = 0;
  const std::vector<JourneyStep> shortest = testing::shortenJourney(
      upTo,
      [&](const std::vector<JourneyStep>& candidate) {
        std::fprintf(stderr, "journey: trying %zu steps: %s\n", candidate.size(), testing::journeyNames(candidate).c_str());
        const WalkEnd again = play(candidate);
        return again.broken && again.broken->promise == promise;
      },
      environmentNumber("KRV_JOURNEY_SHORTEN_RUNS", kDefaultShortenRuns), &runs);
  ADD_FAILURE() << "journey " << origin << " broke a promise " << where
                << "\n  promise: " << promise << "\n  steps up to it: " << testing::journeyNames(upTo)
                << "\n  replay:  " << origin << "\n  shortened (" << shortest.size() << " steps, " << runs
                << " plays): " << testing::journeyNames(shortest) << "\n  replay the shortened: scripts/journeys --walk '"
                << testing::journeyText(shortest) << "'\n  seen:\n"
                << end.broken->seen;
}

TEST(JourneyE2eTest, WalksKeepEveryPromise) {
  KRV_REQUIRE_PRIVILEGES();
  const size_t steps = environmentNumber("KRV_JOURNEY_STEPS", kDefaultSteps);
  if (const char* walk = std::getenv("KRV_JOURNEY_WALK"); walk && *walk) {
    std::vector<JourneyStep> parsed;
    ASSERT_TRUE(testing::parseJourneyText(walk, &parsed)) << "KRV_JOURNEY_WALK is not a walk: " << walk;
    walkAndReport(std::string("scripts/journeys --walk '") + walk + "'", parsed);
    return;
  }
  std::vector<uint64_t> seeds;
  if (const char* text = std::getenv("KRV_JOURNEY_SEEDS"); text && *text) {
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) seeds.push_back(std::strtoull(item.c_str(), nullptr, 10));
  } else {
    seeds.assign(std::begin(kFixedSeeds), std::end(kFixedSeeds));
    seeds.push_back(std::random_device{}() | (uint64_t{std::random_device{}()} << 32));
  }
  for (const uint64_t seed : seeds) {
    // The actions left out are part of what the seed plays.
    const char* without = std::getenv("KRV_JOURNEY_WITHOUT");
    const std::string origin = "scripts/journeys --seed " + std::to_string(seed) + " --steps " + std::to_string(steps) +
                               (without && *without ? std::string(" --without ") + without : std::string());
    std::fprintf(stderr, "journey: seed %llu, %zu steps (%s)\n", static_cast<unsigned long long>(seed), steps,
                 origin.c_str());
    walkAndReport(origin, testing::journeyWalk(seed, steps, actionWeights()));
  }
  if (std::getenv("KRV_JOURNEY_SEEDS") && *std::getenv("KRV_JOURNEY_SEEDS")) return;
  for (const char* walk : kFixedWalks) {
    std::vector<JourneyStep> parsed;
    ASSERT_TRUE(testing::parseJourneyText(walk, &parsed)) << walk;
    walkAndReport(std::string("scripts/journeys --walk '") + walk + "'", parsed);
  }
}

}  // namespace
}  // namespace krv::e2e
