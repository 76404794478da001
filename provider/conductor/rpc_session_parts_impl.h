// RpcSessionPartsImpl: the engine thread's session parts as the engine runs
// them: the socket layer, the interface table and forward error correction
// over real-time flows start in phase init and stop in phase exit; datagram
// sends go to the tunnel protocol; real-time indications and the flows' work
// items go to forward error correction. The units of the session core that
// are not built yet keep the idle answers.
// registerClientComponents installs it.
#pragma once

#include "provider/rpc/rpc_session_parts.h"

class RpcSessionPartsImpl final : public RpcIdleSessionParts {
 public:
  void startServices() override;
  void exitServices() override;
  Status sendDatagram(RequestBlock* request) override;
  void realtimeReceived(ClientDevice* device, RequestBlock* indication) override;
  void fecWork(RequestBlock* request) override;

 private:
  bool socketsStarted_ = false;
  bool interfacesStarted_ = false;
  bool realtimeStarted_ = false;
};
