#include "tests/support/tunnel_test_bed.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/bounded_wait.h"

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
  return where == BedNamespace::kDev ? *dev_ : where == BedNamespace::kGw ? *gw_ : *corp_;
}

int TunnelTestBed::exec(BedNamespace where, const std::string& commandLine, std::string* output) {
  return in(where).exec(commandLine, output);
}

TunnelTestBed::TunnelTestBed()
    : dev_(std::make_unique<NetNamespace>("dev")),
      gw_(std::make_unique<NetNamespace>("gw")),
      corp_(std::make_unique<NetNamespace>("corp")) {
  if (!step(dev_->ok() && gw_->ok() && corp_->ok(), "cannot create the namespaces")) return;
  // IPv6 addresses stay on a link that goes down (uplink switches), and need
  // no duplicate detection on links of the test's own.
  for (NetNamespace* ns : {dev_.get(), gw_.get(), corp_.get()}) {
    if (!step(ns->exec("sysctl -qw net.ipv6.conf.all.keep_addr_on_down=1 net.ipv6.conf.default.keep_addr_on_down=1") == 0,
              "sysctl in " + ns->name())) {
      return;
    }
  }
  if (!step(dev_->linkTo(*gw_, "upa", "10.201.1.2/24", "upa", "10.201.1.1/24"), "uplink A")) return;
  if (!step(dev_->linkTo(*gw_, "upb", "10.201.2.2/24", "upb", "10.201.2.1/24"), "uplink B")) return;
  if (!step(gw_->linkTo(*corp_, "corp0", "10.201.3.1/24", "gw0", "10.201.3.2/24"), "the corp link")) return;
  if (!step(dev_->exec("ip -6 addr add fd71:1::2/64 dev upa nodad && ip -6 addr add fd71:2::2/64 dev upb nodad") == 0 &&
                gw_->exec("ip -6 addr add fd71:1::1/64 dev upa nodad && ip -6 addr add fd71:2::1/64 dev upb nodad") == 0,
            "IPv6 uplink addresses")) {
    return;
  }
  if (!step(gw_->exec("ip link add svc0 type dummy && ip link set svc0 up && "
                      "ip addr add 10.201.0.1/32 dev svc0 && ip -6 addr add fd71::1/128 dev svc0 nodad") == 0,
            "the service address")) {
    return;
  }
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
  const bool done = dev_->exec("ip link set " + on + " up && ip link set " + off + " down && " +
                               "ip route replace 10.201.0.1/32 via " + via4 + " dev " + on + " && " +
                               "ip -6 route replace fd71::1/128 via " + via6 + " dev " + on) == 0;
  if (done) active_ = uplink;
  return step(done, "switching to uplink " + on);
}

bool TunnelTestBed::setUplinkMtu(Uplink uplink, int mtu) {
  const std::string link = uplink == Uplink::kA ? "upa" : "upb";
  const std::string command = "ip link set " + link + " mtu " + std::to_string(mtu);
  return dev_->exec(command) == 0 && gw_->exec(command) == 0;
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
  const pid_t pid = fork();
  if (pid == 0) {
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
