// RpcSessionPartsImpl: the engine thread's session parts as the engine runs
// them: the socket layer, the interface table and forward error correction
// over real-time flows start in phase init and stop in phase exit; datagram
// sends go to the tunnel protocol; real-time indications and the flows' work
// items go to forward error correction; the device records' connect and
// disconnect take the ended connections and the connection state the
// conductor posts (on: the session core becomes ready and the current device
// connects; off: it closes with the reason); packet processing stops through
// the packet bridge, the flow table, the local proxy and the virtual adapter
// (packet_processing_stop.h), and a start enables the flow table's TCP and
// DNS flows again; the current device's device information goes to the
// server and balloons to the application. It derives from RpcSessionParts
// alone: every step is defined here.
// registerClientComponents installs it.
#pragma once

#include "session/rpc/rpc_session_parts.h"

struct RoamChangeCallback;

class RpcSessionPartsImpl final : public RpcSessionParts {
 public:
  // Phase init: the policy engine's session state and the flow table.
  Status sessionCoreInit() override;
  void startServices() override;
  // Phase run: clears the per-start server record, reads the configured
  // server and runs the session core (sessionCoreRun).
  void runServices() override;
  // Phase stop: NAT64 discovery ends, a connection of the current device is
  // closed (reason 112), packet processing stops and waits for the adapter,
  // and every flow is closed.
  void stopServices() override;
  void scheduleDeviceInfoReport(uint32_t force) override;
  // The report at once (forced), on the engine thread; waits from another.
  Status sendDeviceInfoNow() override;
  // showBalloonMessage (extension/notifications) without the disconnect offer.
  void showBalloonText(const char16_t* text) override;
  // The pushed passthrough and block policies' handles (sessionForgetPushedPolicies).
  void forgetPushedPolicies() override;
  // The identifier unit's device record.
  bool ownsDevice(ClientDevice* device) override;
  // From the current device, the interface table and the session's flags.
  uint32_t connectDiagnostic() override;
  void exitServices() override;
  void realtimeReceived(ClientDevice* device, RequestBlock* indication) override;
  void fecWork(RequestBlock* request) override;
  void sessionCoreExit() override;
  // Indications 0x1004 and 0x1008: RPC TCP learns whether the session can send.
  void sessionCanSend(bool canSend) override;
  void deviceDisconnected(ClientDevice* device, RequestBlock* indication) override;
  bool sessionCoreReady() override;
  void postConnectionState(bool on, uint32_t reason, bool wait) override;
  // The identifier requests of the tunnel protocol (0x1007) go to the
  // persistent-identifier unit; other indications complete with 0.
  void otherIndication(ClientDevice* device, RequestBlock* indication) override;
  void storeDeviceIdentifier(const uint8_t* identifier, uint32_t length) override;
  void restartSession() override;
  void stopPacketProcessing(bool waitForAdapter) override;
  void enableFlows() override;

 private:
  bool socketsStarted_ = false;
  bool interfacesStarted_ = false;
  bool realtimeStarted_ = false;
  bool policyStarted_ = false;
  bool policyCachesStarted_ = false;
  bool rpcTcpStarted_ = false;
  bool localProxyStarted_ = false;
  bool relayStarted_ = false;
  // Sets the current device's roamed flag when the preferred interface changes.
  RoamChangeCallback* roamCallback_ = nullptr;
};

// Installs the device connect's hooks as the engine runs them (the client's
// stopping flag, the provider's disconnect report, the reconnect timer on the
// timer service through the engine thread). startServices does it; tests of
// the engine thread call it directly.
void installDeviceConnectHooks();
// The VPN connection state's work: up arms the address-list timer and
// connects the RPC TCP flows; down cancels the timer, closes the flows
// (waiting at most 5 s) and stops packet processing.
void installVpnConnectionHooks();
// Engine thread, phase run: applies the pushed settings, re-evaluates the
// policy triggers, takes the current device's connect reference, loads the
// applied policy, marks the session core ready and opens the device's
// connection; then starts NAT64 prefix discovery.
void sessionCoreRun();
// Installs the hooks of the session settings, the server address, NAT64
// discovery and the persistent-identifier unit as the engine runs them.
void installSessionSettingsHooks();
