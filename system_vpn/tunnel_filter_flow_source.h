// The filter flow source of this system: the packet path offers it the
// first packet of every new outbound TCP or UDP flow that enters the tunnel
// interface, before the flow table creates the flow's entry, and the verdict
// decides whether the packet goes on. The owner of each flow comes from the
// code-identity resolver; an owner it does not know yet is offered as none
// and told to the provider once a rescan names it. Close reports of the
// flows the provider asked about come from the kernel's socket-destroy
// notifications.
//
// What it cannot see: flows that do not enter the tunnel interface
// (passthrough, excluded routes), any flow while the tunnel is down, and
// inbound flows. A verdict holds for one first packet, not for a socket.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "system_vpn/code_identity_resolver_impl.h"
#include "system_vpn/filter_flow.h"

namespace krv::netext {

// The flows whose close is awaited, and those whose owner is awaited, are
// bounded; the oldest go first.
constexpr size_t kMaxReportedFilterFlows = 4096;
constexpr size_t kMaxOwnerPendingFlows = 256;
// Rescans a flow's owner is looked for in before it is given up.
constexpr uint32_t kOwnerRescanAttempts = 3;

class TunnelFilterFlowSource final : public FilterFlowSource {
 public:
  TunnelFilterFlowSource(std::shared_ptr<FilterDataProviderBase> provider,
                         std::shared_ptr<CodeIdentityResolver> resolver);
  ~TunnelFilterFlowSource() override;
  TunnelFilterFlowSource(const TunnelFilterFlowSource&) = delete;
  TunnelFilterFlowSource& operator=(const TunnelFilterFlowSource&) = delete;

  void setConfiguration(FilterConfiguration configuration);
  // Starts the provider and the destroy notifications (without them no close
  // is reported; `watchDestroyedSockets` false leaves them to the caller's
  // socketDestroyed); the provider's start error.
  OptionalError start(bool watchDestroyedSockets = true);
  void stop(int64_t reason);
  bool running() const;

  // The first packet of a new outbound flow; true lets it pass (always while
  // the filter is not running).
  bool offerFirstPacket(const SocketTuple& tuple);
  // A destroyed socket: the close report of its flow when one is awaited.
  // A socket without a remote end (unconnected UDP) or bound to the
  // wildcard address ends every awaited flow of its protocol and local port.
  void socketDestroyed(const SocketTuple& tuple);
  // Offers the owners found since to the provider (the resolver's rescans
  // call it when the resolver is a CodeIdentityResolverImpl).
  void ownersRescanned();

  FilterConfiguration configuration() const override;
  void applySettings(const FilterSettings& settings, FilterDataProviderBase::StartCompletion completion) override;
  std::optional<FilterSettings> appliedSettings() const override;

 private:
  FilterFlow flowOf(const SocketTuple& tuple);
  static std::vector<uint8_t> keyOf(const SocketTuple& tuple);

  std::shared_ptr<FilterDataProviderBase> provider_;
  std::shared_ptr<CodeIdentityResolver> resolver_;
  std::unique_ptr<SocketDestroyMonitor> monitor_;
  std::mutex callMu_;  // one call to the provider at a time; taken before stateMu_
  mutable std::mutex stateMu_;
  FilterConfiguration configuration_;
  std::optional<FilterSettings> applied_;
  bool running_ = false;
  uint64_t nextId_ = 1;
  std::map<std::vector<uint8_t>, std::pair<SocketTuple, FilterFlow>> reporting_;
  std::deque<std::vector<uint8_t>> reportingOrder_;
  struct OwnerPending {
    SocketTuple tuple;
    FilterFlow flow;
    uint32_t attempts = 0;
  };
  std::deque<OwnerPending> ownerPending_;
};

}  // namespace krv::netext
