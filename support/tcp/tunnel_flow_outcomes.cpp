#include "support/tcp/tunnel_flow_outcomes.h"

#include <mutex>

namespace krv::support {

namespace tunnel_flow_outcomes_impl {

std::mutex& lock() {
  static std::mutex m;
  return m;
}

std::shared_ptr<TunnelFlowOutcomes>& installed() {
  static std::shared_ptr<TunnelFlowOutcomes> outcomes = std::make_shared<StoppedTunnelFlowOutcomes>();
  return outcomes;
}

}  // namespace tunnel_flow_outcomes_impl

std::shared_ptr<TunnelFlowOutcomes> tunnelFlowOutcomes() {
  std::lock_guard g(tunnel_flow_outcomes_impl::lock());
  return tunnel_flow_outcomes_impl::installed();
}

void setTunnelFlowOutcomes(std::shared_ptr<TunnelFlowOutcomes> outcomes) {
  if (!outcomes) outcomes = std::make_shared<StoppedTunnelFlowOutcomes>();
  std::lock_guard g(tunnel_flow_outcomes_impl::lock());
  tunnel_flow_outcomes_impl::installed() = std::move(outcomes);
}

}  // namespace krv::support
