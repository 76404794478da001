// RpcSessionParts: what the engine thread's phases and its dispatcher hand
// to the other units of the session core and to the services the session
// core brings up (socket layer, interface table, flow table, proxies,
// forward error correction, device records, pushed settings, connection
// state, NAT64 discovery, persistent identifier). The engine thread keeps
// the order and the bookkeeping of its phases; each step is one call here.
//
// RpcIdleSessionParts answers as the units would while idle and is what the
// engine thread uses until the conductor installs RpcSessionPartsImpl
// (orchestration/conductor/rpc_session_parts_impl.h), which calls the units that
// exist. Tests install the one shared double
// (tests/fixtures/fake_rpc_session_parts.h).
#pragma once

#include <cstdint>

#include "core/status.h"

struct ClientDevice;
struct RequestBlock;

class RpcSessionParts {
 public:
  virtual ~RpcSessionParts() = default;

  // --- phase init, after the engine thread's own set-up ---
  // The policy engine's session state and anything else the device records
  // need before the current device exists. A failure fails phase init.
  virtual Status sessionCoreInit() = 0;
  // Socket layer, interface table with change monitoring, forward error
  // correction over RPC, RPC TCP proxy, local proxy, persistent-identifier
  // unit.
  virtual void startServices() = 0;
  // --- phase run ---
  virtual void runServices() = 0;
  // --- phase stop: disconnect and stop packet processing ---
  virtual void stopServices() = 0;
  // --- phase exit, reverse order of init ---
  virtual void exitServices() = 0;
  virtual void sessionCoreExit() = 0;

  // --- indications and requests that other units handle ---
  // Each takes the block: it completes or frees it.
  virtual void deviceDisconnected(ClientDevice* device, RequestBlock* indication) = 0;  // 0x1001
  virtual void realtimeReceived(ClientDevice* device, RequestBlock* indication) = 0;    // 0x1003
  virtual void otherIndication(ClientDevice* device, RequestBlock* indication) = 0;     // 0x1007-0x1012
  virtual void fecWork(RequestBlock* request) = 0;                                      // 0x7034, 0x7035
  // Tells RPC TCP whether the session can send (indications 0x1004, 0x1008).
  virtual void sessionCanSend(bool canSend) = 0;

  // --- the client conductor's use of the session core ---
  // The connection state 'on' has been applied once (the session core is ready).
  virtual bool sessionCoreReady() = 0;
  // Posts the connection state 'on' (reason 0) or 'off' (the reason); with
  // `wait` the caller waits for the engine thread.
  virtual void postConnectionState(bool on, uint32_t reason, bool wait) = 0;
  // Restart path: clears the per-start server record and posts sessionStart(1).
  virtual void restartSession() = 0;
  // Engine thread: forgets the pushed passthrough policy's handle (restart reset).
  virtual void forgetPushedPolicies() = 0;
  // Engine thread: stops the packet bridge, the flows of kind 0 and the local
  // proxy when the bridge runs; with `waitForAdapter` also disconnects the
  // virtual adapter and waits until it is idle.
  virtual void stopPacketProcessing(bool waitForAdapter) = 0;
  // Enables the flow table for flows of kind 0.
  virtual void enableFlows() = 0;
  // Hands the device's persistent identifier to its unit (first start).
  virtual void storeDeviceIdentifier(const uint8_t* identifier, uint32_t length) = 0;
  // The current device's device-information report (message 40); `force`
  // sends the first one while the device still counts as connecting. Idle:
  // nothing is sent.
  virtual void scheduleDeviceInfoReport(uint32_t force) = 0;
  // Sends the current device's device information now (on the engine thread,
  // waiting for it from another); 0 sent, 0x80000000 when it could not be.
  virtual Status sendDeviceInfoNow() = 0;
  // A device record of the session core other than the current device (the
  // identifier unit's), whose indications the engine thread takes too.
  virtual bool ownsDevice(ClientDevice* device) = 0;
  // The current device's connect diagnostic ("ConnectDiagnostic"); idle: 0.
  virtual uint32_t connectDiagnostic() = 0;
  // Shows the text to the user as a balloon through the application.
  virtual void showBalloonText(const char16_t* text) = 0;
};

// The idle answers: every step does nothing and succeeds; an ended
// connection and the other indications are completed with 0, real-time
// datagrams and forward-error-correction work are dropped (completed with
// 0x80000000), datagram sends are refused, no device information is sent,
// no other device is owned, the connect diagnostic is 0 and no balloon is
// shown; the session core never reports ready.
class RpcIdleSessionParts : public RpcSessionParts {
 public:
  Status sessionCoreInit() override;
  void startServices() override;
  void runServices() override;
  void stopServices() override;
  void exitServices() override;
  void sessionCoreExit() override;
  void deviceDisconnected(ClientDevice* device, RequestBlock* indication) override;
  void realtimeReceived(ClientDevice* device, RequestBlock* indication) override;
  void otherIndication(ClientDevice* device, RequestBlock* indication) override;
  void fecWork(RequestBlock* request) override;
  void sessionCanSend(bool canSend) override;
  bool sessionCoreReady() override;
  void postConnectionState(bool on, uint32_t reason, bool wait) override;
  void restartSession() override;
  void forgetPushedPolicies() override;
  void stopPacketProcessing(bool waitForAdapter) override;
  void enableFlows() override;
  void storeDeviceIdentifier(const uint8_t* identifier, uint32_t length) override;
  void scheduleDeviceInfoReport(uint32_t force) override;
  Status sendDeviceInfoNow() override;
  bool ownsDevice(ClientDevice* device) override;
  uint32_t connectDiagnostic() override;
  void showBalloonText(const char16_t* text) override;
};
