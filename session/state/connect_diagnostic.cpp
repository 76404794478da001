#include "session/state/connect_diagnostic.h"

#include "net/routes/adapter_enum.h"

bool isUsableInterface(const AdapterRecord& record) {
  if (record.addressCount == 0) return false;
  return (record.flags & (ADAPTER_FLAG_VNIC | ADAPTER_FLAG_UTUN | ADAPTER_FLAG_LOOPBACK)) == 0;
}

uint32_t sessionNetworkDiagnosticOf(const NetworkDiagnosticInputs& in) {
  bool usable = false;
  bool withDns = false;
  if (in.tableReadable) {
    for (const AdapterRecord& r : in.interfaces) {
      if (!isUsableInterface(r)) continue;
      usable = true;
      withDns = withDns || r.dnsServerCount != 0;
    }
  }
  if (!usable) return 5;
  if (!in.hasServerAddress) {
    if (in.serverConfiguredByName) return 6;
    return withDns ? 4 : 3;
  }
  return in.tunnelDiagnostic;
}

uint32_t clientConnectDiagnosticOf(const ConnectDiagnosticInputs& in) {
  if (!in.hasConnection) return in.ready && !in.connecting ? 7 : 0;
  if (in.networkDiagnostic != 0) return in.networkDiagnostic;
  if (in.settingsState != 3) return 14;
  if (in.outstandingPolicyRequests != 0) return 9;
  if (in.inventoryGate == 0 && in.policyEvaluated) {
    if (!in.connected && !in.globalBypass && (!in.policyBypass || in.globalBypassObeysPolicy)) return 10;
    if (in.quarantined) return 16;
    if (in.outstandingDigestReports != 0) return 19;
    return 0;
  }
  return 17;
}
