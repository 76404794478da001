// The tunnel's DNS on the machine's resolver, with in-memory peers: what
// systemd-resolved and resolvconf are asked for a full and a split tunnel,
// that a failed apply leaves nothing, that values from outside that are not
// addresses or DNS names never reach a resolver, the record a daemon keeps of
// what it applied, and the choice made at start with the undo of what a dead
// daemon left.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "system_vpn/resolv_conf_tunnel_dns.h"
#include "system_vpn/resolvconf_tunnel_dns.h"
#include "system_vpn/resolved_tunnel_dns.h"
#include "system_vpn/tunnel_dns.h"
#include "system_vpn/tunnel_dns_choice.h"
#include "tests/fixtures/fake_program_runner.h"
#include "tests/fixtures/fake_resolved_bus.h"
#include "tests/fixtures/temp_dir.h"

namespace krv::netext {

void PrintTo(const ResolvedDomain& d, std::ostream* out) { *out << (d.routingOnly ? "~" : "") << d.name; }
void PrintTo(const ResolvedServer& s, std::ostream* out) {
  *out << "family " << s.family << ", " << s.address.size() << " bytes";
}

namespace tunnel_dns_test {

using testing::FakeResolvconf;
using testing::FakeResolvedBus;

constexpr uint32_t kIndex = 7;

DnsSettings corpSettings() {
  DnsSettings s;
  s.servers = {"10.20.0.53", "fd00:20::53"};
  s.domainName = "corp.example";
  s.searchDomains = {"corp.example", "lab.example"};
  return s;
}

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

bool exists(const std::string& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0;
}

// ---- what resolved is asked for ----

struct LinkCase {
  const char* name;
  std::vector<std::string> search;
  std::vector<std::string> match;
  bool noSearch;
  std::vector<ResolvedDomain> domains;
  bool defaultRoute;
};

TEST(ResolvedLinkSettings, DomainsAndDefaultRouteFollowTheTunnelsShare) {
  const std::vector<LinkCase> cases = {
      {"full tunnel: every name, no other link asked", {"corp.example"}, {}, false,
       {{"corp.example", false}, {".", true}}, true},
      {"split, match domains not searched", {"corp.example"}, {"int.example", "corp.example"}, true,
       {{"corp.example", false}, {"int.example", true}}, false},
      {"split, match domains searched too", {}, {"int.example"}, false, {{"int.example", false}}, false},
      {"the empty match domain takes every name", {}, {"int.example", ""}, true,
       {{"int.example", true}, {".", true}}, true},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    DnsSettings s;
    s.servers = {"10.20.0.53"};
    s.searchDomains = c.search;
    s.matchDomains = c.match;
    s.matchDomainsNoSearch = c.noSearch;
    const ResolvedLinkSettings link = resolvedLinkSettings(s);
    EXPECT_EQ(link.domains, c.domains);
    EXPECT_EQ(link.defaultRoute, c.defaultRoute);
  }
}

TEST(ResolvedLinkSettings, ServersGoAsFamilyAndAddressBytes) {
  const ResolvedLinkSettings link = resolvedLinkSettings(corpSettings());
  ASSERT_EQ(link.servers.size(), 2u);
  EXPECT_EQ(link.servers[0], (ResolvedServer{AF_INET, {10, 20, 0, 53}}));
  EXPECT_EQ(link.servers[1].family, AF_INET6);
  EXPECT_EQ(link.servers[1].address,
            (std::vector<uint8_t>{0xfd, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53}));
}

// ---- values from outside ----

TEST(TunnelDnsSettings, ValuesThatAreNotAddressesOrNamesAreRefusedByName) {
  struct Bad {
    const char* name;
    DnsSettings settings;
    const char* named;
  };
  auto with = [](auto change) {
    DnsSettings s = corpSettings();
    change(s);
    return s;
  };
  const std::vector<Bad> cases = {
      {"a line break that would add a server", with([](DnsSettings& s) { s.searchDomains = {"a.example\nnameserver 6.6.6.6"}; }),
       "a.example\\x0anameserver"},
      {"a space", with([](DnsSettings& s) { s.matchDomains = {"corp example"}; }), "corp example"},
      {"an empty label", with([](DnsSettings& s) { s.domainName = "corp..example"; }), "corp..example"},
      {"a label of 64 bytes", with([](DnsSettings& s) { s.searchDomains = {std::string(64, 'a') + ".example"}; }),
       "aaaa"},
      {"a server that is a name", with([](DnsSettings& s) { s.servers = {"dns.example"}; }), "dns.example"},
      {"a server out of range", with([](DnsSettings& s) { s.servers = {"10.0.0.300"}; }), "10.0.0.300"},
      {"an empty search domain", with([](DnsSettings& s) { s.searchDomains = {""}; }), "\"\""},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(checkTunnelDnsSettings(c.settings, &error));
    EXPECT_NE(error.find(c.named), std::string::npos) << error;
    EXPECT_FALSE(tunnelResolvConfText(c.settings, &error).has_value());
  }
  std::string error;
  DnsSettings good = corpSettings();
  good.matchDomains = {"", "int.example.", "_tcp.example", std::string(63, 'x') + ".example"};
  EXPECT_TRUE(checkTunnelDnsSettings(good, &error)) << error;
}

TEST(TunnelDnsSettings, TheResolvConfTextListsServersThenTheSearchDomainsOnce) {
  DnsSettings s = corpSettings();
  s.matchDomains = {"int.example"};
  std::string error;
  EXPECT_EQ(tunnelResolvConfText(s, &error),
            "# The tunnel's DNS settings\nnameserver 10.20.0.53\nnameserver fd00:20::53\n"
            "search corp.example lab.example int.example\n");
  s.matchDomainsNoSearch = true;
  EXPECT_EQ(tunnelResolvConfText(s, &error),
            "# The tunnel's DNS settings\nnameserver 10.20.0.53\nnameserver fd00:20::53\n"
            "search corp.example lab.example\n");
}

// ---- systemd-resolved ----

class ResolvedTunnelDnsTest : public ::testing::Test {
 protected:
  void SetUp() override { bus_->knownLinks = {1, kIndex}; }
  std::shared_ptr<FakeResolvedBus> bus_ = std::make_shared<FakeResolvedBus>();
  ResolvedTunnelDns dns_{bus_, kIndex, "utun0"};
};

TEST_F(ResolvedTunnelDnsTest, ApplySetsTheTunnelLinkAndRevertGivesItsDefaultsBack) {
  ASSERT_TRUE(dns_.apply(corpSettings()).ok());
  ASSERT_EQ(bus_->links.count(kIndex), 1u);
  const FakeResolvedBus::Link& link = bus_->links[kIndex];
  EXPECT_EQ(link.servers.size(), 2u);
  EXPECT_EQ(link.domains, (std::vector<ResolvedDomain>{{"corp.example", false}, {"lab.example", false}, {".", true}}));
  EXPECT_EQ(link.defaultRoute, true);
  // The routing is in place before the servers can be asked.
  EXPECT_EQ(bus_->calls, (std::vector<std::string>{"SetLinkDefaultRoute 7", "SetLinkDomains 7", "SetLinkDNS 7"}));
  EXPECT_EQ(bus_->links.count(1), 0u);  // no other link touched

  ASSERT_TRUE(dns_.revert().ok());
  EXPECT_TRUE(bus_->links.empty());
  EXPECT_EQ(bus_->calls.back(), "RevertLink 7");
  bus_->calls.clear();
  EXPECT_TRUE(dns_.revert().ok());  // nothing applied: nothing asked
  EXPECT_TRUE(bus_->calls.empty());
}

TEST_F(ResolvedTunnelDnsTest, AFailedStepNamesItselfAndLeavesTheLinkAsItWas) {
  for (const char* method : {"SetLinkDefaultRoute", "SetLinkDomains", "SetLinkDNS"}) {
    SCOPED_TRACE(method);
    bus_->failMethod = method;
    const TunnelDnsResult result = dns_.apply(corpSettings());
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.status, kStatusAccessDenied);
    EXPECT_EQ(result.error, std::string("systemd-resolved ") + method + " on utun0: Access denied");
    EXPECT_TRUE(bus_->links.empty());
    EXPECT_EQ(bus_->calls.back(), "RevertLink 7");
  }
}

TEST_F(ResolvedTunnelDnsTest, SettingsWithoutServersOrWithBadValuesAskNothing) {
  DnsSettings noServers = corpSettings();
  noServers.servers.clear();
  EXPECT_TRUE(dns_.apply(noServers).ok());
  DnsSettings bad = corpSettings();
  bad.searchDomains = {"corp example"};
  const TunnelDnsResult refused = dns_.apply(bad);
  EXPECT_EQ(refused.status, kStatusInvalidArg);
  EXPECT_NE(refused.error.find("corp example"), std::string::npos);
  EXPECT_TRUE(bus_->calls.empty());
  // After an apply, settings without servers take the tunnel's off.
  ASSERT_TRUE(dns_.apply(corpSettings()).ok());
  EXPECT_TRUE(dns_.apply(noServers).ok());
  EXPECT_TRUE(bus_->links.empty());
}

TEST_F(ResolvedTunnelDnsTest, AGoneLinkIsRevertedAndAFailedRevertIsTriedAgain) {
  ASSERT_TRUE(dns_.apply(corpSettings()).ok());
  bus_->failMethod = "RevertLink";
  EXPECT_FALSE(dns_.revert().ok());
  // The interface went meanwhile: resolved forgot the link.
  bus_->knownLinks.erase(kIndex);
  EXPECT_TRUE(dns_.revert().ok());
  EXPECT_EQ(std::count(bus_->calls.begin(), bus_->calls.end(), "RevertLink 7"), 2);
}

// ---- resolvconf ----

class ResolvconfTunnelDnsTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeResolvconf> resolvconf_ = std::make_shared<FakeResolvconf>();
  ResolvconfTunnelDns dns_{"/usr/sbin/resolvconf", "utun0", resolvconf_};
};

TEST_F(ResolvconfTunnelDnsTest, TheRecordIsAddedWithTheTunnelsFileAndDeletedByName) {
  ASSERT_TRUE(dns_.apply(corpSettings()).ok());
  ASSERT_EQ(resolvconf_->runs.size(), 1u);
  EXPECT_EQ(resolvconf_->runs[0].argv, (std::vector<std::string>{"/usr/sbin/resolvconf", "-a", "tun.utun0"}));
  std::string error;
  EXPECT_EQ(resolvconf_->runs[0].input, *tunnelResolvConfText(corpSettings(), &error));
  EXPECT_EQ(resolvconf_->records.count("tun.utun0"), 1u);
  ASSERT_TRUE(dns_.revert().ok());
  EXPECT_EQ(resolvconf_->runs.back().argv, (std::vector<std::string>{"/usr/sbin/resolvconf", "-d", "tun.utun0"}));
  EXPECT_TRUE(resolvconf_->records.empty());
}

TEST_F(ResolvconfTunnelDnsTest, AFailedAddLeavesNoRecordAndAFailedDeleteIsTriedAgain) {
  resolvconf_->failCommand = "-a";
  const TunnelDnsResult result = dns_.apply(corpSettings());
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error, "resolvconf -a tun.utun0: exit status 1: resolvconf: Error: update failed");
  EXPECT_TRUE(resolvconf_->records.empty());  // the record it stored is deleted

  ASSERT_TRUE(dns_.apply(corpSettings()).ok());
  resolvconf_->failCommand = "-d";
  EXPECT_FALSE(dns_.revert().ok());
  EXPECT_EQ(resolvconf_->records.size(), 1u);
  EXPECT_TRUE(dns_.revert().ok());
  EXPECT_TRUE(resolvconf_->records.empty());
}

TEST_F(ResolvconfTunnelDnsTest, AnInterfaceNameThatIsNotOneNeverReachesTheProgram) {
  for (const char* name : {"-d", "../x", "utun0 x", "", "a-very-long-interface-name"}) {
    SCOPED_TRACE(name);
    ResolvconfTunnelDns dns("/usr/sbin/resolvconf", name, resolvconf_);
    EXPECT_EQ(dns.apply(corpSettings()).status, kStatusInvalidArg);
  }
  EXPECT_TRUE(resolvconf_->runs.empty());
}

TEST(FindResolvconfProgram, TakesTheProgramButNotSystemdsStandIn) {
  testing::TempDir root;
  EXPECT_EQ(findResolvconfProgram(root.path()), "");
  testing::writeTextFile(root.file("usr/bin/resolvectl"), "#!/bin/sh\n");
  ASSERT_EQ(::chmod(root.file("usr/bin/resolvectl").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(root.file("usr/sbin").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("../bin/resolvectl", root.file("usr/sbin/resolvconf").c_str()), 0);
  EXPECT_EQ(findResolvconfProgram(root.path()), "");
  ASSERT_EQ(::unlink(root.file("usr/sbin/resolvconf").c_str()), 0);
  testing::writeTextFile(root.file("usr/sbin/resolvconf"), "#!/bin/sh\n");
  EXPECT_EQ(findResolvconfProgram(root.path()), "");  // not executable
  ASSERT_EQ(::chmod(root.file("usr/sbin/resolvconf").c_str(), 0755), 0);
  EXPECT_EQ(findResolvconfProgram(root.path()), root.file("usr/sbin/resolvconf"));
}

// ---- the resolv.conf keeper ----

TEST(ResolvConfFileTunnelDns, SettingsWithoutServersLeaveTheMachinesFile) {
  testing::TempDir folder;
  const std::string path = folder.file("resolv.conf");
  testing::writeTextFile(path, "nameserver 192.0.2.53\n");
  ResolvConfFileTunnelDns dns(path, folder.file("saved"));
  DnsSettings passthrough;  // a tunnel that does not carry DNS
  ASSERT_TRUE(dns.apply(passthrough).ok());
  EXPECT_EQ(readFile(path), "nameserver 192.0.2.53\n");
  EXPECT_FALSE(exists(folder.file("saved")));
  ASSERT_TRUE(dns.apply(corpSettings()).ok());
  EXPECT_NE(readFile(path).find("nameserver 10.20.0.53"), std::string::npos);
  ASSERT_TRUE(dns.apply(passthrough).ok());
  EXPECT_EQ(readFile(path), "nameserver 192.0.2.53\n");
}

// ---- the record ----

TEST(TunnelDnsRecord, ReadsBackWhatItWroteAndRefusesAnythingElse) {
  const TunnelDnsRecord resolvconf{kTunnelDnsResolvconf, "utun0", 7, ""};
  const TunnelDnsRecord file{kTunnelDnsResolvConfFile, "utun0", 7, "/etc/resolv.conf"};
  for (const TunnelDnsRecord& r : {resolvconf, file}) {
    EXPECT_EQ(decodeTunnelDnsRecord(encodeTunnelDnsRecord(r)), r);
  }
  const std::string header = "krv-tunnel-dns 1\n";
  for (const std::string& text : {
           std::string(""),
           std::string("krv-tunnel-dns 2\nresolver=resolvconf\ninterface=utun0\nindex=7\n"),
           header + "resolver=named\ninterface=utun0\nindex=7\n",
           header + "resolver=resolvconf\ninterface=../x\nindex=7\n",
           header + "resolver=resolvconf\ninterface=utun0\nindex=0\n",
           header + "resolver=resolvconf\ninterface=utun0\nindex=7x\n",
           header + "resolver=resolvconf\ninterface=utun0\n",
           header + "resolver=resolv.conf\ninterface=utun0\nindex=7\npath=resolv.conf\n",
           header + "resolver=resolvconf\ninterface=utun0\nindex=7\nshell=rm\n",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decodeTunnelDnsRecord(text).has_value());
  }
}

// ---- the choice and the undo at start ----

class TunnelDnsStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_->knownLinks = {kIndex};
    peers_.resolved = bus_;
    peers_.runner = resolvconf_;
    peers_.resolvconfProgram = "/usr/sbin/resolvconf";
    peers_.interfaceNameOf = [this](uint32_t index) { return index == liveIndex_ ? liveName_ : std::string(); };
    place_.interfaceName = "utun0";
    place_.interfaceIndex = kIndex;
    place_.stateFolder = state_.path();
    place_.machineResolvConf = machine_.file("resolv.conf");
    testing::writeTextFile(place_.machineResolvConf, "nameserver 192.0.2.53\n");
  }
  std::string record() const { return state_.file(kTunnelDnsRecordFile); }

  testing::TempDir state_;
  testing::TempDir machine_;
  std::shared_ptr<FakeResolvedBus> bus_ = std::make_shared<FakeResolvedBus>();
  std::shared_ptr<FakeResolvconf> resolvconf_ = std::make_shared<FakeResolvconf>();
  TunnelDnsPeers peers_;
  TunnelDnsPlace place_;
  uint32_t liveIndex_ = kIndex;
  std::string liveName_ = "utun0";
};

TEST_F(TunnelDnsStartTest, TheSettingWinsThenResolvedThenResolvconfThenTheMachinesFile) {
  struct ChoiceCase {
    const char* name;
    std::string setting;
    bool resolvedRuns;
    std::string resolvconf;
    std::string chosen;
  };
  const std::string bed = machine_.file("bed-resolv.conf");
  const std::vector<ChoiceCase> cases = {
      {"the setting", bed, true, "/usr/sbin/resolvconf", "resolv.conf " + bed},
      {"systemd-resolved", "", true, "/usr/sbin/resolvconf", "systemd-resolved on utun0"},
      {"resolvconf", "", false, "/usr/sbin/resolvconf", "resolvconf (record tun.utun0)"},
      {"the machine's file", "", false, "", "resolv.conf " + machine_.file("resolv.conf")},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    place_.resolvConfPath = c.setting;
    bus_->runs = c.resolvedRuns;
    peers_.resolvconfProgram = c.resolvconf;
    const TunnelDnsStart start = startTunnelDns(place_, peers_);
    ASSERT_TRUE(start.dns);
    EXPECT_EQ(start.dns->name(), c.chosen);
    EXPECT_FALSE(start.leftRecord.has_value());
  }
  // No system bus at all.
  peers_.resolved.reset();
  peers_.resolvconfProgram = "/usr/sbin/resolvconf";
  EXPECT_EQ(startTunnelDns(place_, peers_).dns->name(), "resolvconf (record tun.utun0)");
}

TEST_F(TunnelDnsStartTest, TheRecordIsPrivateAndLastsFromApplyToRevert) {
  TunnelDnsStart start = startTunnelDns(place_, peers_);
  ASSERT_TRUE(start.dns->apply(corpSettings()).ok());
  struct stat info{};
  ASSERT_EQ(::stat(record().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(decodeTunnelDnsRecord(readFile(record())), (TunnelDnsRecord{kTunnelDnsResolved, "utun0", kIndex, ""}));
  ASSERT_TRUE(start.dns->revert().ok());
  EXPECT_FALSE(exists(record()));
  // A failed apply leaves no record either.
  bus_->failMethod = "SetLinkDNS";
  EXPECT_FALSE(start.dns->apply(corpSettings()).ok());
  EXPECT_FALSE(exists(record()));
  // Nor does an apply that sets nothing.
  DnsSettings none;
  EXPECT_TRUE(start.dns->apply(none).ok());
  EXPECT_FALSE(exists(record()));
}

TEST_F(TunnelDnsStartTest, AResolvconfRecordADeadDaemonLeftIsDeletedBeforeAnything) {
  bus_->runs = false;
  {
    TunnelDnsStart dead = startTunnelDns(place_, peers_);
    ASSERT_TRUE(dead.dns->apply(corpSettings()).ok());
    // Killed: it never reverts (the objects themselves revert nothing as they go).
    dead.dns.reset();
  }
  ASSERT_EQ(resolvconf_->records.size(), 1u);
  resolvconf_->runs.clear();
  const TunnelDnsStart next = startTunnelDns(place_, peers_);
  ASSERT_TRUE(next.leftRecord.has_value());
  EXPECT_EQ(next.leftRecord->resolver, kTunnelDnsResolvconf);
  EXPECT_TRUE(next.leftUndone.ok()) << next.leftUndone.error;
  ASSERT_EQ(resolvconf_->runs.size(), 1u);
  EXPECT_EQ(resolvconf_->runs[0].argv, (std::vector<std::string>{"/usr/sbin/resolvconf", "-d", "tun.utun0"}));
  EXPECT_TRUE(resolvconf_->records.empty());
  EXPECT_FALSE(exists(record()));
}

TEST_F(TunnelDnsStartTest, AnUndoThatFailsKeepsTheRecordForTheNextStart) {
  bus_->runs = false;
  TunnelDnsStart dead = startTunnelDns(place_, peers_);
  ASSERT_TRUE(dead.dns->apply(corpSettings()).ok());
  dead.dns.reset();  // killed: no revert
  resolvconf_->failCommand = "-d";
  const TunnelDnsStart first = startTunnelDns(place_, peers_);
  EXPECT_FALSE(first.leftUndone.ok());
  EXPECT_NE(first.leftUndone.error.find("resolvconf -d tun.utun0"), std::string::npos);
  EXPECT_TRUE(exists(record()));
  const TunnelDnsStart second = startTunnelDns(place_, peers_);
  EXPECT_TRUE(second.leftUndone.ok());
  EXPECT_TRUE(resolvconf_->records.empty());
  EXPECT_FALSE(exists(record()));
}

TEST_F(TunnelDnsStartTest, AResolvedLinkIsRevertedOnlyWhileItsIndexStillNamesTheTunnel) {
  {
    TunnelDnsStart dead = startTunnelDns(place_, peers_);
    ASSERT_TRUE(dead.dns->apply(corpSettings()).ok());
    dead.dns.reset();  // killed: no revert
  }
  // The dead daemon's interface is gone: resolved forgot it, nothing to ask.
  liveIndex_ = 9;
  bus_->calls.clear();
  TunnelDnsStart next = startTunnelDns(place_, peers_);
  EXPECT_TRUE(next.leftUndone.ok());
  EXPECT_TRUE(bus_->calls.empty());
  // Still there (a device another process held open): its settings go.
  ASSERT_TRUE(next.dns->apply(corpSettings()).ok());
  next.dns.reset();  // killed: no revert
  liveIndex_ = kIndex;
  const TunnelDnsStart third = startTunnelDns(place_, peers_);
  EXPECT_TRUE(third.leftUndone.ok());
  EXPECT_EQ(bus_->calls.back(), "RevertLink 7");
  EXPECT_TRUE(bus_->links.empty());
}

TEST_F(TunnelDnsStartTest, TheMachinesFileADeadDaemonLeftWrittenComesBack) {
  bus_->runs = false;
  peers_.resolvconfProgram.clear();
  {
    TunnelDnsStart dead = startTunnelDns(place_, peers_);
    ASSERT_TRUE(dead.dns->apply(corpSettings()).ok());
    dead.dns.reset();  // killed: no revert
  }
  ASSERT_NE(readFile(place_.machineResolvConf).find("10.20.0.53"), std::string::npos);
  // The next daemon runs with the setting: the record names the machine's file all the same.
  place_.resolvConfPath = machine_.file("bed-resolv.conf");
  const TunnelDnsStart next = startTunnelDns(place_, peers_);
  EXPECT_TRUE(next.leftUndone.ok()) << next.leftUndone.error;
  EXPECT_EQ(readFile(place_.machineResolvConf), "nameserver 192.0.2.53\n");
  EXPECT_FALSE(exists(record()));
}

TEST_F(TunnelDnsStartTest, ARecordThatCannotBeReadIsRemovedAndSaysSo) {
  testing::writeTextFile(record(), "resolver=resolvconf\n");
  const TunnelDnsStart start = startTunnelDns(place_, peers_);
  ASSERT_TRUE(start.leftRecord.has_value());
  EXPECT_FALSE(start.leftUndone.ok());
  EXPECT_NE(start.leftUndone.error.find("cannot be read"), std::string::npos);
  EXPECT_FALSE(exists(record()));
  EXPECT_TRUE(resolvconf_->runs.empty());
}

}  // namespace tunnel_dns_test
}  // namespace krv::netext
