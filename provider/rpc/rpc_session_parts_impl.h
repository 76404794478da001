// RpcSessionPartsImpl: the session parts of the engine thread as the engine
// runs them: the socket layer and the interface table start in phase init
// and stop in phase exit; requests to send a datagram go to the tunnel
// protocol. The units of the session core that are not built yet answer as
// they would while idle: an ended connection and the other indications are
// completed with 0, real-time datagrams and forward-error-correction work
// are dropped (completed with 0x80000000); the connection state, the
// session restart, the packet path and the identifier hand-off do nothing,
// and the session core never reports ready.
#pragma once

#include "provider/rpc/rpc_session_parts.h"

class RpcSessionPartsImpl final : public RpcSessionParts {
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
  Status sendDatagram(RequestBlock* request) override;
  void sessionCanSend(bool canSend) override;
  bool sessionCoreReady() override;
  void postConnectionState(bool on, uint32_t reason, bool wait) override;
  void restartSession() override;
  void forgetPushedPolicies() override;
  void stopPacketProcessing(bool waitForAdapter) override;
  void enableFlows() override;
  void storeDeviceIdentifier(const uint8_t* identifier, uint32_t length) override;

 private:
  bool socketsStarted_ = false;
  bool interfacesStarted_ = false;
};
