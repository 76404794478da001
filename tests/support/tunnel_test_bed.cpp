#include "tests/support/tunnel_test_bed.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/bounded_wait.h"
#include "tests/support/child_processes.h"

namespace krv::testing {
namespace {

std::vector<std::string> bedReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace

BedGatewayProcess::~BedGatewayProcess() {
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

int BedGatewayProcess::stop(int signal) {
  if (reaped_) return -1;
  kill(pid_, signal);
  const auto giveUp = std::chrono::steady_clock::now() + kTestWaitBound;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > giveUp) return -1;  // the destructor kills it
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  reaped_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool TunnelTestBed::step(bool done, const std::string& what) {
  if (!done && problem_.empty()) problem_ = "test bed: " + what;
  return done && problem_.empty();
}

NetNamespace& TunnelTestBed::in(BedNamespace where) {
  switch (where) {
    case BedNamespace::kDev:
      return *dev_;
    case BedNamespace::kGw:
      return *gw_;
    case BedNamespace::kR1:
      return *r1_;
    case BedNamespace::kFar:
      return *far_;
    default:
      return *corp_;
  }
}

int TunnelTestBed::exec(BedNamespace where, const std::string& commandLine, std::string* output) {
  return in(where).exec(commandLine, output);
}

// Runs `ip` commands, one a line, in one process (in the namespace, or the
// root one for an empty name); stops at the first that fails. The lines hold
// no quote, percent sign or backslash.
bool TunnelTestBed::ipBatch(const std::string& ns, const std::string& lines) {
  std::string escaped;
  for (char c : lines) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  return runCommand("printf '" + escaped + "' | ip " + (ns.empty() ? std::string() : "-n " + ns + " ") + "-batch -") ==
         0;
}

TunnelTestBed::TunnelTestBed()
    : dev_(std::make_unique<NetNamespace>("dev")),
      gw_(std::make_unique<NetNamespace>("gw")),
      corp_(std::make_unique<NetNamespace>("corp")) {
  if (!step(dev_->ok() && gw_->ok() && corp_->ok(),
            "cannot create the namespaces: " + dev_->error() + gw_->error() + corp_->error())) {
    return;
  }
  const std::string& dev = dev_->name();
  const std::string& gw = gw_->name();
  const std::string& corp = corp_->name();
  // Each veth pair is made with its ends already in their namespaces.
  if (!step(ipBatch("", "link add upa netns " + dev + " type veth peer name upa netns " + gw + "\n" +
                            "link add upb netns " + dev + " type veth peer name upb netns " + gw + "\n" +
                            "link add corp0 netns " + gw + " type veth peer name gw0 netns " + corp + "\n"),
            "the links")) {
    return;
  }
  // IPv6 addresses stay on a link that goes down (uplink switches) and need
  // no duplicate detection on links of the test's own.
  if (!step(dev_->exec("sysctl -qw net.ipv6.conf.all.keep_addr_on_down=1") == 0 &&
                ipBatch(dev, "addr add 10.201.1.2/24 dev upa\n"
                             "addr add 10.201.2.2/24 dev upb\n"
                             "addr add fd71:1::2/64 dev upa nodad\n"
                             "addr add fd71:2::2/64 dev upb nodad\n"
                             "link set upa up\n"
                             "link set upb up\n"),
            "the device's addresses")) {
    return;
  }
  // The service address sits on a dummy interface; on gw's loopback where the
  // kernel has no dummy interfaces (either way a local address of gw).
  const std::string serviceLink = ipBatch(gw, "link add svc0 type dummy\nlink set svc0 up\n") ? "svc0" : "lo";
  if (!step(ipBatch(gw, "addr add 10.201.1.1/24 dev upa\n"
                        "addr add 10.201.2.1/24 dev upb\n"
                        "addr add 10.201.3.1/24 dev corp0\n"
                        "addr add fd71:1::1/64 dev upa nodad\n"
                        "addr add fd71:2::1/64 dev upb nodad\n"
                        "addr add 10.201.0.1/32 dev " + serviceLink + "\n" +
                        "addr add fd71::1/128 dev " + serviceLink + " nodad\n" +
                        "link set upa up\n"
                        "link set upb up\n"
                        "link set corp0 up\n"),
            "the gateway's addresses")) {
    return;
  }
  if (!step(ipBatch(corp, "addr add 10.201.3.2/24 dev gw0\nlink set gw0 up\n"), "the corp address")) return;
  // dev reaches corp only through the tunnel.
  if (!step(gw_->exec("sysctl -qw net.ipv4.ip_forward=0 net.ipv6.conf.all.forwarding=0") == 0, "forwarding off")) {
    return;
  }
  useUplink(Uplink::kA);
}

TunnelTestBed::~TunnelTestBed() {
  for (auto& g : gateways_) g->stop();
  gateways_.clear();
}

bool TunnelTestBed::useUplink(Uplink uplink) {
  const bool a = uplink == Uplink::kA;
  const std::string on = a ? "upa" : "upb";
  const std::string off = a ? "upb" : "upa";
  const std::string via4 = a ? kBedGwAddressA : kBedGwAddressB;
  const std::string via6 = a ? "fd71:1::1" : "fd71:2::1";
  const bool done = ipBatch(dev_->name(), "link set " + on + " up\n" + "link set " + off + " down\n" +
                                              "route replace 10.201.0.1/32 via " + via4 + " dev " + on + "\n" +
                                              "route replace fd71::1/128 via " + via6 + " dev " + on + "\n");
  if (done) active_ = uplink;
  return step(done, "switching to uplink " + on);
}

namespace {

struct UplinkNames {
  const char* link;
  const char* gw4;
  const char* dev6;
  const char* gw6;
  const char* metric;
};

UplinkNames uplinkNames(Uplink uplink) {
  return uplink == Uplink::kA ? UplinkNames{"upa", kBedGwAddressA, "fd71:1::2", "fd71:1::1", "100"}
                              : UplinkNames{"upb", kBedGwAddressB, "fd71:2::2", "fd71:2::1", "200"};
}

// dev's default routes over an uplink, both families, with its metric.
std::string laptopDefaultRoutes(const UplinkNames& u) {
  return std::string("route replace default via ") + u.gw4 + " dev " + u.link + " metric " + u.metric + "\n" +
         "route replace ::/0 via " + u.gw6 + " dev " + u.link + " metric " + u.metric + "\n";
}

}  // namespace

bool TunnelTestBed::useLaptopUplinks() {
  if (!ok()) return false;
  // The kernel's own behaviour on a link going down: its IPv6 addresses go.
  if (!step(dev_->exec("sysctl -qw net.ipv6.conf.all.keep_addr_on_down=0") == 0, "IPv6 addresses on link down")) {
    return false;
  }
  const UplinkNames a = uplinkNames(Uplink::kA);
  const UplinkNames b = uplinkNames(Uplink::kB);
  return step(ipBatch(dev_->name(), std::string("link set upa up\nlink set upb up\n") +
                                        "route del 10.201.0.1/32\nroute del fd71::1/128\n" + laptopDefaultRoutes(a) +
                                        laptopDefaultRoutes(b)),
              "the laptop's default routes");
}

bool TunnelTestBed::restoreLaptopUplink(Uplink uplink) {
  const UplinkNames u = uplinkNames(uplink);
  const std::string link = u.link;
  return step(ipBatch(gw_->name(), "link set " + link + " up\naddr replace " + u.gw6 + "/64 dev " + link + " nodad\n") &&
                  ipBatch(dev_->name(), "link set " + link + " up\naddr replace " + u.dev6 + "/64 dev " + link +
                                            " nodad\n" + laptopDefaultRoutes(u)),
              "bringing back uplink " + link);
}

bool TunnelTestBed::setUplinkSilent(Uplink uplink, bool silent) {
  const std::string link = uplinkNames(uplink).link;
  const std::string table = "netdev krv_silent_" + link;
  // Dropped as frames arrive at either end: nothing passes either way, ARP
  // and neighbour discovery included, and no link or route changes.
  const std::string rule = silent ? "nft add table " + table + " && nft add chain " + table +
                                        " in '{ type filter hook ingress device \"" + link +
                                        "\" priority -500; policy drop; }'"
                                  : "nft delete table " + table;
  return step(dev_->exec(rule) == 0 && gw_->exec(rule) == 0, (silent ? "silencing " : "restoring ") + link);
}

bool TunnelTestBed::setUplinkMtu(Uplink uplink, int mtu) {
  const std::string link = uplink == Uplink::kA ? "upa" : "upb";
  const std::string command = "link set " + link + " mtu " + std::to_string(mtu) + "\n";
  return ipBatch(dev_->name(), command) && ipBatch(gw_->name(), command);
}

bool TunnelTestBed::addProbePath() {
  if (r1_) return ok();
  r1_ = std::make_unique<NetNamespace>("r1");
  far_ = std::make_unique<NetNamespace>("far");
  if (!step(r1_->ok() && far_->ok(), "cannot create the probe path's namespaces")) return false;
  if (!step(corp_->linkTo(*r1_, "r1p", "10.201.4.1/24", "cp0", "10.201.4.2/24") &&
                r1_->linkTo(*far_, "farp", "10.201.5.1/24", "r0", "10.201.5.2/24"),
            "the probe path's links")) {
    return false;
  }
  // Routers forward and answer without rate limits; r1 rejects one host.
  const std::string router = "sysctl -qw net.ipv4.ip_forward=1 net.ipv4.icmp_ratemask=0 net.ipv6.icmp.ratelimit=0";
  if (!step(corp_->exec(router + " && ip route add 10.201.5.0/24 via 10.201.4.2") == 0 &&
                r1_->exec(router + " && ip route add default via 10.201.4.1 && ip route add unreachable " +
                          kBedRejectedAddress + "/32") == 0 &&
                far_->exec("sysctl -qw net.ipv4.icmp_ratemask=0 && ip route add default via 10.201.5.1") == 0 &&
                gw_->exec("sysctl -qw net.ipv4.icmp_ratemask=0 && ip route add 10.201.4.0/23 via 10.201.3.2") == 0,
            "the probe path's routes")) {
    return false;
  }
  return true;
}

bool TunnelTestBed::setR1Silent(bool silent) {
  if (!r1_) return false;
  const std::string rule = silent ? "nft add table ip probe && nft add chain ip probe out "
                                    "'{ type filter hook output priority 0; }' && "
                                    "nft add rule ip probe out icmp type time-exceeded drop"
                                  : "nft delete table ip probe";
  return r1_->exec(rule) == 0;
}

gateway::TestGateway* TunnelTestBed::startGateway(gateway::GatewayConfig config,
                                                  gateway::GatewayResponders responders) {
  auto g = std::make_unique<gateway::TestGateway>(std::move(config), responders);
  Status started = kStatusFail;
  gw_->runInside([&] { started = g->start(); });  // its sockets and threads live in gw
  if (!step(succeeded(started), "the gateway did not start: " + g->error())) return nullptr;
  gateways_.push_back(std::move(g));
  return gateways_.back().get();
}

std::unique_ptr<BedGatewayProcess> TunnelTestBed::spawnGateway(const std::vector<std::string>& args) {
  const std::string ready = files_.file("testgw-" + std::to_string(spawned_++) + ".ready");
  std::vector<std::string> argv{"ip", "netns", "exec", gw_->name(), KRV_TESTGW_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--ready-file");
  argv.push_back(ready);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    killWithParent(parent);
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    execvp(raw[0], raw.data());
    _exit(127);
  }
  if (!step(pid > 0, "fork")) return nullptr;
  // `ip netns exec` becomes krv-testgw: the pid is the gateway's.
  const auto giveUp = std::chrono::steady_clock::now() + kTestWaitBound;
  while (access(ready.c_str(), R_OK) != 0) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      step(false, "krv-testgw exited before it listened");
      return nullptr;
    }
    if (std::chrono::steady_clock::now() > giveUp) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      step(false, "krv-testgw did not write its ready file");
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::make_unique<BedGatewayProcess>(pid, bedReadLines(ready));
}

}  // namespace krv::testing
