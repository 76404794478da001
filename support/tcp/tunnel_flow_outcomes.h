// TunnelFlowOutcomes: how the device's end of a TCP connection through the
// tunnel was completed, for the tunnel transport to ask once its
// connection is up (the diagnostic TCP test's verdict rests on it).
//
// The engine takes a connection into the tunnel on the device's side itself
// and carries it on to the gateway, which connects to the server; the
// device's end completes when the gateway says the server answered (and is
// refused when it says the server refused). A gateway that leaves the
// flow's status request unanswered has the tunnel complete the device's end
// by itself, with no outcome of the server behind it; a connection the
// tunnel does not terminate meets the server end to end.
//
// The owner of the tunnel's TCP flows (the RPC TCP proxy, a layer above)
// installs its answers while it runs; StoppedTunnelFlowOutcomes answers
// until then and after. Any thread.
#pragma once

#include <memory>

struct SilSockAddress;

namespace krv::support {

enum class TunnelFlowConnectOutcome {
  kServerAnswered,    // the gateway reported the server connected, or the server took the handshake itself
  kCompletedLocally,  // the tunnel completed the device's end without the gateway's answer
  kUnknown,           // no flow of the tunnel answers for the connection
};

class TunnelFlowOutcomes {
 public:
  virtual ~TunnelFlowOutcomes() = default;
  // The outcome of the TCP connection from `local` (the device's socket) to
  // `remote`.
  virtual TunnelFlowConnectOutcome connectOutcome(const SilSockAddress& local, const SilSockAddress& remote) = 0;
};

// No owner runs: no flow can answer.
class StoppedTunnelFlowOutcomes final : public TunnelFlowOutcomes {
 public:
  TunnelFlowConnectOutcome connectOutcome(const SilSockAddress&, const SilSockAddress&) override {
    return TunnelFlowConnectOutcome::kUnknown;
  }
};

// The installed answers (the stopped owner's when none is).
std::shared_ptr<TunnelFlowOutcomes> tunnelFlowOutcomes();
// Installs the owner's answers; null puts the stopped owner's back.
void setTunnelFlowOutcomes(std::shared_ptr<TunnelFlowOutcomes> outcomes);

}  // namespace krv::support
