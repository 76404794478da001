// The tunnel's DNS against the real resolvers, each on a machine of the
// test's own (dns_beds.h): systemd-resolved over its D-Bus API, Debian's
// resolvconf, and a plain /etc/resolv.conf. The resolver is chosen as the
// daemon chooses it (startTunnelDns with the machine's peers, from inside
// the bed), the settings go through the rtnetlink applier onto a real TUN
// interface, and the tests read what the resolver then serves: after an
// apply the tunnel's servers and domains, after a removal, and after a daemon
// killed with SIGKILL and started again, exactly the machine's DNS before.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "system_vpn/netlink_settings_applier.h"
#include "system_vpn/tun_packet_flow.h"
#include "system_vpn/tunnel_dns.h"
#include "system_vpn/tunnel_dns_choice.h"
#include "tests/fixtures/dns_beds.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/child_processes.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/netns.h"
#include "tests/fixtures/recording_tunnel_dns.h"
#include "tests/fixtures/settings_apply_wait.h"
#include "tests/fixtures/temp_dir.h"

namespace krv::netext {
namespace tunnel_dns_peers_test {

using testing::applyAndWait;

TunnelNetworkSettings tunnelSettings() {
  TunnelNetworkSettings s;
  s.mtu = 1400;
  s.ipv4.addresses = {"10.9.0.2"};
  s.ipv4.subnetMasks = {"255.255.255.255"};
  s.dns.servers = {"10.20.0.53", "fd00:20::53"};
  s.dns.domainName = "corp.example";
  s.dns.searchDomains = {"corp.example", "lab.example"};
  return s;
}

// Where the daemon's DNS start looks: its tunnel interface and state folder, no setting.
TunnelDnsPlace placeOf(const TunPacketFlow& flow, const std::string& state) {
  TunnelDnsPlace place;
  place.interfaceName = flow.name();
  place.interfaceIndex = flow.interfaceIndex();
  place.stateFolder = state;
  return place;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A peer the bed needs and did not get: a failure in CI, where
// scripts/bootstrap provides it, a skip elsewhere.
#define KRV_REQUIRE_BED(bed)                                                               \
  do {                                                                                     \
    if (!(bed).ok()) {                                                                     \
      if (::krv::testing::runningInCi()) FAIL() << "no resolver bed: " << (bed).error();   \
      GTEST_SKIP() << "no resolver bed: " << (bed).error();                                \
    }                                                                                      \
  } while (0)

// The daemon's DNS path (krv-extensiond's start of the provider host) in a
// process of its own inside the bed: a tunnel interface, the resolver chosen
// as the daemon chooses it with the state folder's record, the applier, one
// apply of the settings; it then waits to be killed. The ready file says
// "applied" or the apply's error.
std::unique_ptr<testing::BedProgram> startDaemonStandIn(const testing::MountBed& bed, const std::string& state,
                                                        const std::string& ready) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    testing::killWithParent(parent);
    if (!bed.enter()) ::_exit(10);
    Status status = kStatusFail;
    std::unique_ptr<TunPacketFlow> flow = TunPacketFlow::create(&status);
    if (!flow) ::_exit(11);
    TunnelDnsStart dns = startTunnelDns(placeOf(*flow, state), machineTunnelDnsPeers());
    std::unique_ptr<NetlinkSettingsApplier> applier =
        NetlinkSettingsApplier::create(flow->interfaceIndex(), std::move(dns.dns), &status);
    if (!applier) ::_exit(12);
    const TunnelNetworkSettings settings = tunnelSettings();
    const OptionalError error = applyAndWait(*applier, &settings);
    { std::ofstream(ready + ".tmp") << (error ? "error: " + error->description : std::string("applied")); }
    std::rename((ready + ".tmp").c_str(), ready.c_str());
    for (;;) ::pause();
  }
  return std::make_unique<testing::BedProgram>(pid);
}

// Waits for the stand-in's ready file; its text.
std::string waitForStandIn(const std::string& ready) {
  EXPECT_TRUE(testing::pollUntil([&] { return std::filesystem::exists(ready); })) << "the stand-in never applied";
  return readFile(ready);
}

// A daemon started again after the crash: its own new tunnel interface and
// the start of its DNS, which undoes what the dead one recorded.
TunnelDnsStart restartDaemonDns(const testing::MountBed& bed, const std::string& state) {
  TunnelDnsStart start;
  bed.runInside([&] {
    Status status = kStatusFail;
    std::unique_ptr<TunPacketFlow> flow = TunPacketFlow::create(&status);
    ASSERT_TRUE(flow) << statusName(status);
    start = startTunnelDns(placeOf(*flow, state), machineTunnelDnsPeers());
  });
  return start;
}

class TunnelDnsPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KRV_REQUIRE_PRIVILEGES();
    ns_ = std::make_unique<testing::NetNamespace>("dns");
    ASSERT_TRUE(ns_->ok()) << ns_->error();
    std::filesystem::create_directories(state());
  }
  std::string state() const { return dir_.file("state"); }

  testing::TempDir dir_;
  std::unique_ptr<testing::NetNamespace> ns_;
};

// ---- systemd-resolved ----

TEST_F(TunnelDnsPeerTest, ResolvedServesTheTunnelsDnsOnItsLinkUntilTheSettingsGo) {
  testing::ResolvedBed resolved(ns_->name(), dir_.path());
  KRV_REQUIRE_BED(resolved);
  std::unique_ptr<TunPacketFlow> flow;
  std::unique_ptr<NetlinkSettingsApplier> applier;
  std::string chosen;
  resolved.bed().runInside([&] {
    Status status = kStatusFail;
    flow = TunPacketFlow::create(&status);
    ASSERT_TRUE(flow) << statusName(status);
    TunnelDnsStart dns = startTunnelDns(placeOf(*flow, state()), machineTunnelDnsPeers());
    chosen = dns.dns->name();
    applier = NetlinkSettingsApplier::create(flow->interfaceIndex(), std::move(dns.dns), &status);
  });
  ASSERT_TRUE(applier);
  EXPECT_EQ(chosen, "systemd-resolved on utun0");  // found on the bed's system bus, no setting
  const std::string before = resolved.dnsState();

  const TunnelNetworkSettings full = tunnelSettings();
  ASSERT_FALSE(applyAndWait(*applier, &full).has_value());
  EXPECT_NE(resolved.resolvectl("dns utun0").find("10.20.0.53 fd00:20::53"), std::string::npos)
      << resolved.resolvectl("dns utun0");
  EXPECT_NE(resolved.resolvectl("domain utun0").find("corp.example lab.example ~."), std::string::npos)
      << resolved.resolvectl("domain utun0");
  EXPECT_NE(resolved.resolvectl("default-route utun0").find("yes"), std::string::npos);
  const std::string served = resolved.bed().read("/run/systemd/resolve/resolv.conf");
  EXPECT_NE(served.find("nameserver 10.20.0.53"), std::string::npos) << served;
  EXPECT_NE(served.find("corp.example"), std::string::npos) << served;
  EXPECT_NE(served.find("nameserver 192.0.2.53"), std::string::npos) << served;  // the machine's stays

  // Split: only the match domain goes to the tunnel, which is no default route.
  TunnelNetworkSettings split = tunnelSettings();
  split.dns.matchDomains = {"int.example"};
  split.dns.matchDomainsNoSearch = true;
  ASSERT_FALSE(applyAndWait(*applier, &split).has_value());
  EXPECT_NE(resolved.resolvectl("domain utun0").find("corp.example lab.example ~int.example"), std::string::npos)
      << resolved.resolvectl("domain utun0");
  EXPECT_NE(resolved.resolvectl("default-route utun0").find("no"), std::string::npos);

  ASSERT_FALSE(applyAndWait(*applier, nullptr).has_value());
  EXPECT_EQ(resolved.dnsState(), before);

  // The applier's end takes the settings off as well.
  ASSERT_FALSE(applyAndWait(*applier, &full).has_value());
  ASSERT_NE(resolved.dnsState(), before);
  resolved.bed().runInside([&] { applier.reset(); });
  EXPECT_EQ(resolved.dnsState(), before);
  EXPECT_FALSE(std::filesystem::exists(state() + "/" + kTunnelDnsRecordFile));
  resolved.bed().runInside([&] { flow.reset(); });
}

TEST_F(TunnelDnsPeerTest, ResolvedForgetsAKilledDaemonsLinkAndTheNextStartFindsNothingLeft) {
  testing::ResolvedBed resolved(ns_->name(), dir_.path());
  KRV_REQUIRE_BED(resolved);
  const std::string before = resolved.dnsState();
  const std::string ready = dir_.file("daemon.ready");
  std::unique_ptr<testing::BedProgram> daemon = startDaemonStandIn(resolved.bed(), state(), ready);
  ASSERT_EQ(waitForStandIn(ready), "applied");
  EXPECT_NE(resolved.resolvectl("domain utun0").find("corp.example lab.example ~."), std::string::npos);

  daemon->kill();
  // What was applied is on record for the next start.
  EXPECT_NE(readFile(state() + "/" + kTunnelDnsRecordFile).find("resolver=systemd-resolved"), std::string::npos);
  const TunnelDnsStart next = restartDaemonDns(resolved.bed(), state());
  ASSERT_TRUE(next.leftRecord.has_value());
  EXPECT_TRUE(next.leftUndone.ok()) << next.leftUndone.error;
  EXPECT_FALSE(std::filesystem::exists(state() + "/" + kTunnelDnsRecordFile));
  // The killed daemon's interface went with it, and resolved dropped its
  // settings with the link (it hears of the link's end on its own time).
  std::string after;
  const auto giveUp = std::chrono::steady_clock::now() + testing::kTestWaitBound;
  while ((after = resolved.dnsState()) != before && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(after, before);
}

// ---- resolvconf ----

TEST_F(TunnelDnsPeerTest, ResolvconfPutsTheTunnelsServersFirstUntilTheSettingsGo) {
  testing::ResolvconfBed resolvconf(ns_->name(), dir_.path());
  KRV_REQUIRE_BED(resolvconf);
  const std::string before = resolvconf.dnsState();
  std::unique_ptr<TunPacketFlow> flow;
  std::unique_ptr<NetlinkSettingsApplier> applier;
  std::string chosen;
  resolvconf.bed().runInside([&] {
    Status status = kStatusFail;
    flow = TunPacketFlow::create(&status);
    ASSERT_TRUE(flow) << statusName(status);
    TunnelDnsStart dns = startTunnelDns(placeOf(*flow, state()), machineTunnelDnsPeers());
    chosen = dns.dns->name();
    applier = NetlinkSettingsApplier::create(flow->interfaceIndex(), std::move(dns.dns), &status);
  });
  ASSERT_TRUE(applier);
  EXPECT_EQ(chosen, "resolvconf (record tun.utun0)");  // no system bus in the bed, resolvconf installed

  const TunnelNetworkSettings settings = tunnelSettings();
  ASSERT_FALSE(applyAndWait(*applier, &settings).has_value());
  const std::string machine = resolvconf.bed().read("/etc/resolv.conf");
  const size_t tunnel = machine.find("nameserver 10.20.0.53");
  ASSERT_NE(tunnel, std::string::npos) << machine;
  EXPECT_LT(tunnel, machine.find("nameserver 192.0.2.53")) << machine;
  EXPECT_NE(machine.find("search corp.example lab.example home.example"), std::string::npos) << machine;

  ASSERT_FALSE(applyAndWait(*applier, nullptr).has_value());
  EXPECT_EQ(resolvconf.dnsState(), before);
  resolvconf.bed().runInside([&] {
    applier.reset();
    flow.reset();
  });
}

TEST_F(TunnelDnsPeerTest, AResolvconfRecordAKilledDaemonLeftIsDeletedByTheNextStart) {
  testing::ResolvconfBed resolvconf(ns_->name(), dir_.path());
  KRV_REQUIRE_BED(resolvconf);
  const std::string before = resolvconf.dnsState();
  const std::string ready = dir_.file("daemon.ready");
  std::unique_ptr<testing::BedProgram> daemon = startDaemonStandIn(resolvconf.bed(), state(), ready);
  ASSERT_EQ(waitForStandIn(ready), "applied");
  daemon->kill();
  // resolvconf keeps a dead daemon's record: the machine still asks the tunnel's servers.
  EXPECT_NE(resolvconf.bed().read("/etc/resolv.conf").find("nameserver 10.20.0.53"), std::string::npos);

  const TunnelDnsStart next = restartDaemonDns(resolvconf.bed(), state());
  ASSERT_TRUE(next.leftRecord.has_value());
  EXPECT_EQ(next.leftRecord->resolver, kTunnelDnsResolvconf);
  EXPECT_TRUE(next.leftUndone.ok()) << next.leftUndone.error;
  EXPECT_EQ(resolvconf.dnsState(), before);
  EXPECT_FALSE(std::filesystem::exists(state() + "/" + kTunnelDnsRecordFile));
}

// ---- a machine with neither: its /etc/resolv.conf ----

TEST_F(TunnelDnsPeerTest, WithNeitherTheMachinesResolvConfIsWrittenAndAKilledDaemonsIsGivenBack) {
  testing::MountBed bed(ns_->name(), dir_.path());
  ASSERT_TRUE(bed.ok()) << bed.error();
  ASSERT_EQ(bed.exec("printf 'nameserver 192.0.2.53\\nsearch home.example\\n' >/etc/resolv.conf"), 0);
  const std::string before = bed.read("/etc/resolv.conf");
  const std::string ready = dir_.file("daemon.ready");
  std::unique_ptr<testing::BedProgram> daemon = startDaemonStandIn(bed, state(), ready);
  ASSERT_EQ(waitForStandIn(ready), "applied");
  EXPECT_EQ(bed.read("/etc/resolv.conf"),
            "# The tunnel's DNS settings\nnameserver 10.20.0.53\nnameserver fd00:20::53\n"
            "search corp.example lab.example\n");
  daemon->kill();

  const TunnelDnsStart next = restartDaemonDns(bed, state());
  ASSERT_TRUE(next.leftRecord.has_value());
  EXPECT_EQ(next.leftRecord->path, "/etc/resolv.conf");
  EXPECT_TRUE(next.leftUndone.ok()) << next.leftUndone.error;
  EXPECT_EQ(next.dns->name(), "resolv.conf /etc/resolv.conf");
  EXPECT_EQ(bed.read("/etc/resolv.conf"), before);
}

// A tunnel that carries no DNS (every route passed through) leaves the
// machine's resolver as it is: no empty resolv.conf in its place.
TEST_F(TunnelDnsPeerTest, SettingsWithoutDnsServersLeaveTheResolvConfAlone) {
  const std::string resolvConf = dir_.file("resolv.conf");
  testing::writeTextFile(resolvConf, "nameserver 192.0.2.53\n");
  std::unique_ptr<TunPacketFlow> flow;
  std::unique_ptr<NetlinkSettingsApplier> applier;
  ns_->runInside([&] {
    Status status = kStatusFail;
    flow = TunPacketFlow::create(&status);
    if (flow) applier = NetlinkSettingsApplier::create(flow->interfaceIndex(), resolvConf, &status);
  });
  ASSERT_TRUE(applier);
  TunnelNetworkSettings passthrough = tunnelSettings();
  passthrough.dns = DnsSettings{};
  ASSERT_FALSE(applyAndWait(*applier, &passthrough).has_value());
  EXPECT_EQ(readFile(resolvConf), "nameserver 192.0.2.53\n");
  applier.reset();
  flow.reset();
}

// The applier hands the DNS settings to the resolver its creator chose, takes
// them off with the rest, and a DNS apply that fails fails the apply with the
// resolver's text.
TEST_F(TunnelDnsPeerTest, TheApplierTakesTheDnsOnAndOffThroughTheResolverItWasGiven) {
  auto log = std::make_shared<testing::RecordingTunnelDns::Log>();
  std::unique_ptr<TunPacketFlow> flow;
  std::unique_ptr<NetlinkSettingsApplier> applier;
  ns_->runInside([&] {
    Status status = kStatusFail;
    flow = TunPacketFlow::create(&status);
    if (flow) {
      applier = NetlinkSettingsApplier::create(flow->interfaceIndex(),
                                               std::make_unique<testing::RecordingTunnelDns>(log), &status);
    }
  });
  ASSERT_TRUE(applier);
  const TunnelNetworkSettings settings = tunnelSettings();
  ASSERT_FALSE(applyAndWait(*applier, &settings).has_value());
  {
    std::lock_guard<std::mutex> g(log->mu);
    EXPECT_EQ(log->applied, settings.dns);
  }
  ASSERT_FALSE(applyAndWait(*applier, nullptr).has_value());
  {
    std::lock_guard<std::mutex> g(log->mu);
    EXPECT_FALSE(log->applied.has_value());
    log->failApply = TunnelDnsResult::failure(kStatusAccessDenied, "systemd-resolved SetLinkDNS on utun0: Access denied");
  }
  const OptionalError error = applyAndWait(*applier, &settings);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain, "dns");
  EXPECT_EQ(error->description, "DNS: systemd-resolved SetLinkDNS on utun0: Access denied");
  ASSERT_FALSE(applyAndWait(*applier, &settings).has_value());
  applier.reset();  // the applier's end takes the DNS off as well
  {
    std::lock_guard<std::mutex> g(log->mu);
    EXPECT_FALSE(log->applied.has_value());
    EXPECT_EQ(log->calls.back(), "revert");
  }
  flow.reset();
}

}  // namespace tunnel_dns_peers_test
}  // namespace krv::netext
