// The connect diagnostic the app shows ("ConnectDiagnostic") and the network
// diagnostic under it: why a device that should connect does not (no usable
// interface, no server address yet, settings or policy outstanding...).
// Pure functions of what they are given, so every branch can be checked.
#pragma once

#include <cstdint>
#include <span>

struct AdapterRecord;

struct NetworkDiagnosticInputs {
  bool tableReadable = true;
  std::span<const AdapterRecord> interfaces;
  bool hasServerAddress = false;
  bool serverConfiguredByName = false;  // lookup state 2
  uint32_t tunnelDiagnostic = 0;        // the tunnel protocol's own diagnostic of the handle (0 without)
};

// 5 no usable interface (or no table); without a server address 6 when the
// server is named, else 4 when a usable interface has DNS servers and 3 when
// none has; with a server address the tunnel protocol's diagnostic.
uint32_t sessionNetworkDiagnosticOf(const NetworkDiagnosticInputs& in);
// An interface with addresses that is not the tunnel's own or a loopback.
bool isUsableInterface(const AdapterRecord& record);

struct ConnectDiagnosticInputs {
  bool hasConnection = false;
  bool ready = false;
  bool connecting = false;
  uint32_t networkDiagnostic = 0;
  uint32_t settingsState = 0;
  uint32_t outstandingPolicyRequests = 0;
  uint32_t inventoryGate = 0;
  bool policyEvaluated = false;  // the policy engine has evaluated a connection state
  bool connected = false;
  bool globalBypass = false;
  bool policyBypass = false;
  bool globalBypassObeysPolicy = false;
  bool quarantined = false;
  uint32_t outstandingDigestReports = 0;
};
uint32_t clientConnectDiagnosticOf(const ConnectDiagnosticInputs& in);
