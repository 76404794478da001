#include "session/state/connect_diagnostic.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "net/routes/adapter_enum.h"

namespace connect_diagnostic_test {

// Records are large: keep them on the heap.
std::vector<AdapterRecord> interfaces(std::initializer_list<std::pair<uint32_t, uint32_t>> flagsAndDns,
                                      bool withAddresses = true) {
  std::vector<AdapterRecord> v(flagsAndDns.size());
  size_t i = 0;
  for (const auto& [flags, dns] : flagsAndDns) {
    v[i] = AdapterRecord{};
    v[i].flags = flags;
    v[i].addressCount = withAddresses ? 1 : 0;
    v[i].dnsServerCount = dns;
    ++i;
  }
  return v;
}

TEST(NetworkDiagnostic, ByInterfacesAndServer) {
  const auto plain = interfaces({{0, 0}});
  const auto withDns = interfaces({{0, 0}, {ADAPTER_FLAG_WIFI, 2}});
  const auto tunnelOnly = interfaces({{ADAPTER_FLAG_UTUN, 3}, {ADAPTER_FLAG_LOOPBACK, 1}});
  const auto noAddresses = interfaces({{0, 2}}, false);
  const auto dnsOnTunnel = interfaces({{0, 0}, {ADAPTER_FLAG_UTUN, 2}});
  struct Case {
    const char* name;
    bool readable;
    std::span<const AdapterRecord> table;
    bool server, byName;
    uint32_t tunnel, expected;
  };
  const Case cases[] = {
      {"table unreadable", false, withDns, false, false, 0, 5},
      {"no usable interface", true, tunnelOnly, false, false, 0, 5},
      {"interfaces without addresses", true, noAddresses, false, false, 0, 5},
      {"server named, not resolved", true, withDns, false, true, 0, 6},
      {"usable interface with DNS servers", true, withDns, false, false, 0, 4},
      {"usable interfaces without DNS servers", true, plain, false, false, 0, 3},
      {"DNS only on the tunnel's interface", true, dnsOnTunnel, false, false, 0, 3},
      {"server known: the tunnel's diagnostic", true, plain, true, false, 8, 8},
      {"server known, no handle", true, plain, true, false, 0, 0},
  };
  for (const Case& c : cases) {
    NetworkDiagnosticInputs in;
    in.tableReadable = c.readable;
    in.interfaces = c.table;
    in.hasServerAddress = c.server;
    in.serverConfiguredByName = c.byName;
    in.tunnelDiagnostic = c.tunnel;
    EXPECT_EQ(sessionNetworkDiagnosticOf(in), c.expected) << c.name;
  }
}

TEST(ConnectDiagnostic, Branches) {
  auto connectedBase = [] {
    ConnectDiagnosticInputs in;
    in.hasConnection = true;
    in.ready = true;
    in.settingsState = 3;
    in.policyEvaluated = true;
    in.connected = true;
    return in;
  };
  ConnectDiagnosticInputs in;
  EXPECT_EQ(clientConnectDiagnosticOf(in), 0u);  // not ready
  in.ready = true;
  EXPECT_EQ(clientConnectDiagnosticOf(in), 7u);
  in.connecting = true;
  EXPECT_EQ(clientConnectDiagnosticOf(in), 0u);

  in = connectedBase();
  EXPECT_EQ(clientConnectDiagnosticOf(in), 0u);
  in.networkDiagnostic = 5;
  EXPECT_EQ(clientConnectDiagnosticOf(in), 5u);
  in = connectedBase();
  in.settingsState = 2;
  EXPECT_EQ(clientConnectDiagnosticOf(in), 14u);
  in = connectedBase();
  in.outstandingPolicyRequests = 1;
  EXPECT_EQ(clientConnectDiagnosticOf(in), 9u);
  in = connectedBase();
  in.connected = false;
  EXPECT_EQ(clientConnectDiagnosticOf(in), 10u);
  in.policyBypass = true;  // bypassed by policy: not waiting for the connection
  EXPECT_EQ(clientConnectDiagnosticOf(in), 0u);
  in.globalBypassObeysPolicy = true;
  EXPECT_EQ(clientConnectDiagnosticOf(in), 10u);
  in = connectedBase();
  in.quarantined = true;
  EXPECT_EQ(clientConnectDiagnosticOf(in), 16u);
  in = connectedBase();
  in.outstandingDigestReports = 2;
  EXPECT_EQ(clientConnectDiagnosticOf(in), 19u);
  in = connectedBase();
  in.inventoryGate = 4;
  EXPECT_EQ(clientConnectDiagnosticOf(in), 17u);
  in = connectedBase();
  in.policyEvaluated = false;
  EXPECT_EQ(clientConnectDiagnosticOf(in), 17u);
}

}  // namespace connect_diagnostic_test
