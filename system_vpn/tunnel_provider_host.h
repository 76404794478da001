// The system's side of a packet-tunnel provider: TunnelProvider is what the
// system calls on the provider (start, stop, sleep, wake), and
// TunnelProviderServices what the provider calls on the system (its packet
// flow, its network settings, cancelling the tunnel, the reasserting flag).
//
// TunnelProviderHost plays the system in the daemon: it owns the provider
// queue, on which it makes every call of the system, and hands the provider
// the packet flow and the settings applier it was built with. A cancel by the
// provider is answered as the system does: with a stop request (reason 2,
// provider failed, when an error was given; 0 otherwise). Its owner may
// follow what the provider does to the system's side of the tunnel through
// an event observer (the system's VPN status is made from these).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/dispatch.h"
#include "system_vpn/network_settings_applier.h"
#include "system_vpn/packet_flow.h"
#include "platform/plist/property_list.h"

namespace krv::netext {

// The system's stop reasons.
constexpr int64_t kStopReasonNone = 0;
constexpr int64_t kStopReasonUserInitiated = 1;
constexpr int64_t kStopReasonProviderFailed = 2;

using StartOptions = std::optional<krv::platform::PlistValue::Dictionary>;
using StartCompletion = std::function<void(const OptionalError& error)>;
using Completion = std::function<void()>;

class TunnelProvider {
 public:
  virtual ~TunnelProvider() = default;
  // Options are given by the app's start and absent for a start by the
  // system. A null completion is a system error the provider reports.
  virtual void startTunnelWithOptions(const StartOptions& options, StartCompletion completion) = 0;
  virtual void stopTunnelWithReason(int64_t reason, Completion completion) = 0;
  virtual void sleepWithCompletionHandler(Completion completion) = 0;
  virtual void wake() = 0;
};

class TunnelProviderServices {
 public:
  virtual ~TunnelProviderServices() = default;
  virtual PacketFlow& packetFlow() = 0;
  // Null settings take the tunnel's settings off the interface.
  virtual void setTunnelNetworkSettings(const TunnelNetworkSettings* settings, SettingsCompletion completion) = 0;
  virtual void cancelTunnelWithError(const OptionalError& error) = 0;
  virtual void setReasserting(bool reasserting) = 0;
};

// What the provider did to the tunnel on the system's side: its reasserting
// flag went on or off, it cancelled the tunnel (the system stops it), and
// that stop completed.
//
// Like the system, the host takes the tunnel's network settings off the
// interface (null settings to the applier) when a stop completes, and
// answers the system's caller after that.
enum class TunnelHostEvent { kReasserting, kReassertingCleared, kCancelled, kCancelStopCompleted };

class TunnelProviderHost final : public TunnelProviderServices {
 public:
  using EventObserver = std::function<void(TunnelHostEvent)>;

  // The flow and the applier must outlive the host (and the completions of
  // its starts and stops).
  TunnelProviderHost(dispatch::Dispatcher& dispatcher, PacketFlow& flow, NetworkSettingsApplier& applier);
  ~TunnelProviderHost() override;
  TunnelProviderHost(const TunnelProviderHost&) = delete;
  TunnelProviderHost& operator=(const TunnelProviderHost&) = delete;

  // The provider the calls go to (weak: the host does not keep it alive).
  void setProvider(const std::shared_ptr<TunnelProvider>& provider);

  // The system's calls, queued on the provider queue. False when no provider
  // is set or the queue refuses the work.
  bool start(const StartOptions& options, StartCompletion completion);
  bool stop(int64_t reason, Completion completion);
  bool sleep(Completion completion);
  bool wake();

  // Called on the thread of the provider's call (a flag that does not change
  // is no event); null: none.
  void setEventObserver(EventObserver observer);

  dispatch::QueuePtr providerQueue() const { return providerQueue_; }
  bool reasserting() const { return reasserting_.load(); }
  // The error of the last cancel, and how many cancels there were.
  OptionalError lastCancelError() const;
  uint32_t cancelCount() const;

  PacketFlow& packetFlow() override { return flow_; }
  void setTunnelNetworkSettings(const TunnelNetworkSettings* settings, SettingsCompletion completion) override;
  void cancelTunnelWithError(const OptionalError& error) override;
  void setReasserting(bool reasserting) override;

 private:
  std::shared_ptr<TunnelProvider> provider() const;
  void notify(TunnelHostEvent event) const;

  dispatch::QueuePtr providerQueue_;
  PacketFlow& flow_;
  NetworkSettingsApplier& applier_;
  std::atomic<bool> reasserting_{false};
  mutable std::mutex mu_;
  std::weak_ptr<TunnelProvider> provider_;
  OptionalError lastCancelError_;
  uint32_t cancels_ = 0;
  std::shared_ptr<const EventObserver> observer_;  // under mu_
};

}  // namespace krv::netext
