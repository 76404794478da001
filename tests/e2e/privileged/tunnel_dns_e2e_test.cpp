// The installed daemon on a desktop that runs systemd-resolved, with no
// DNS setting at all: dev is that desktop (a system bus and Debian's
// systemd-resolved in a mount namespace of the test's own inside dev, see
// tests/fixtures/dns_beds.h; the daemon reaches the bus through
// DBUS_SYSTEM_BUS_ADDRESS, as it would reach the machine's). krv-testgw
// pushes corp's DNS server and domain; dnsmasq in corp answers for
// www.corp.test. An application on the desktop resolves the corp name
// through resolved, over the tunnel; a daemon killed with SIGKILL and started
// again finds its record and nothing left, and once it stops resolved is
// exactly as before.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "system_vpn/tunnel_dns_choice.h"
#include "tests/e2e/tunnel_bed_e2e_fixture.h"
#include "tests/fixtures/dns_beds.h"

namespace krv::e2e {
namespace tunnel_dns_e2e_test {

constexpr const char* kDnsmasqPath = "/usr/sbin/dnsmasq";
constexpr const char* kCorpName = "www.corp.test";

class TunnelDnsE2eTest : public TunnelBedE2eTest {
 protected:
  // What resolved serves the desktop's programs: its resolv.conf files.
  std::string served(const testing::ResolvedBed& resolved) {
    return resolved.bed().read("/run/systemd/resolve/resolv.conf") +
           resolved.bed().read("/run/systemd/resolve/stub-resolv.conf");
  }
  bool eventually(const std::function<bool()>& done) { return waitUntil(done, std::chrono::seconds(30)); }
  std::string record() { return root() + "/Q8RT2ZK5MV.group.com.korvalis.Tessaru/Container/" + netext::kTunnelDnsRecordFile; }
};

TEST_F(TunnelDnsE2eTest, OnAResolvedDesktopCorpNamesResolveThroughTheTunnelAndNothingStaysAfterACrash) {
  ASSERT_EQ(access(kDnsmasqPath, X_OK), 0) << "dnsmasq is not installed (scripts/bootstrap installs dnsmasq-base)";
  std::filesystem::create_directories(files_.file("desktop-dns"));
  testing::ResolvedBed resolved(bed_.dev().name(), files_.file("desktop-dns"));
  if (!resolved.ok()) {
    if (testing::runningInCi()) FAIL() << "no systemd-resolved: " << resolved.error();
    GTEST_SKIP() << "no systemd-resolved: " << resolved.error();
  }
  daemonWritesResolvConf_ = false;
  daemonEnvironment_ = {
      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + resolved.bed().outside("/run/dbus/system_bus_socket")}};
  const std::string before = resolved.dnsState();
  const std::string servedBefore = served(resolved);

  std::unique_ptr<ChildProgram> dns = startCorpNameServer(kCorpName);
  ConnectedPrograms p;
  ASSERT_NO_FATAL_FAILURE(startConnected(&p, {"--push-domain", "corp.test"}));
  EXPECT_NE(p.daemon->output().find("the tunnel's DNS goes to systemd-resolved on utun0"), std::string::npos)
      << p.daemon->output();
  // The tunnel's server and domain on utun0, which takes every name.
  ASSERT_TRUE(eventually([&] {
    return resolved.resolvectl("dns utun0").find(testing::kBedCorpAddress) != std::string::npos;
  })) << resolved.dnsState() << eventLogText();
  EXPECT_NE(resolved.resolvectl("domain utun0").find("corp.test ~."), std::string::npos)
      << resolved.resolvectl("domain utun0");
  // A program on the desktop asks glibc, glibc asks resolved's stub, resolved
  // asks corp's server over the tunnel.
  std::string answer;
  EXPECT_EQ(resolved.bed().exec(std::string("getent hosts ") + kCorpName, &answer), 0) << answer;
  EXPECT_NE(answer.find(testing::kBedCorpAddress), std::string::npos) << answer;

  // The daemon is killed while connected; what it applied is on record.
  ASSERT_TRUE(std::filesystem::exists(record()));
  p.daemon->stop(SIGKILL);

  // The next daemon finds the record and nothing left: resolved dropped the
  // settings with the dead daemon's interface.
  p.daemon = startDaemon();
  ASSERT_TRUE(p.daemon->waitForOutput("running")) << p.daemon->output() << p.daemon->errors();
  EXPECT_NE(p.daemon->output().find("the tunnel DNS a stopped daemon left (systemd-resolved) is taken off"),
            std::string::npos)
      << p.daemon->output();
  EXPECT_FALSE(std::filesystem::exists(record()));
  EXPECT_TRUE(eventually([&] { return served(resolved) == servedBefore; })) << served(resolved);
  EXPECT_EQ(resolved.resolvectl("domain").find("corp.test"), std::string::npos) << resolved.resolvectl("domain");

  stopAndCheckPrograms(*p.daemon, *p.gateway);
  dns->stop(SIGTERM);
  // With the daemon gone its interface went too: resolved is exactly as before.
  std::string after;
  EXPECT_TRUE(eventually([&] { return (after = resolved.dnsState()) == before; })) << after << "\n---\n" << before;
}

}  // namespace tunnel_dns_e2e_test
}  // namespace krv::e2e
