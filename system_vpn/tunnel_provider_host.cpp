#include "system_vpn/tunnel_provider_host.h"

#include <utility>

namespace krv::netext {

TunnelProviderHost::TunnelProviderHost(dispatch::Dispatcher& dispatcher, PacketFlow& flow,
                                       NetworkSettingsApplier& applier)
    : providerQueue_(dispatcher.createSerialQueue("provider")), flow_(flow), applier_(applier) {}

TunnelProviderHost::~TunnelProviderHost() = default;

void TunnelProviderHost::setProvider(const std::shared_ptr<TunnelProvider>& provider) {
  std::lock_guard<std::mutex> g(mu_);
  provider_ = provider;
}

std::shared_ptr<TunnelProvider> TunnelProviderHost::provider() const {
  std::lock_guard<std::mutex> g(mu_);
  return provider_.lock();
}

bool TunnelProviderHost::start(const StartOptions& options, StartCompletion completion) {
  if (!providerQueue_ || !provider()) return false;
  std::weak_ptr<TunnelProvider> weak = provider();
  return providerQueue_->async([weak, options, c = std::move(completion)]() mutable {
           if (auto p = weak.lock()) p->startTunnelWithOptions(options, std::move(c));
         }) == kStatusSuccess;
}

// A tunnel that stopped keeps none of its network settings: they are taken
// off the interface before the system's answer goes out, whatever the
// provider did. (A start that fails has the tunnel stopped by then, or never
// got as far as the interface; one refused because the tunnel runs must
// leave that tunnel's settings alone.)
bool TunnelProviderHost::stop(int64_t reason, Completion completion) {
  if (!providerQueue_ || !provider()) return false;
  std::weak_ptr<TunnelProvider> weak = provider();
  NetworkSettingsApplier* applier = &applier_;
  Completion answer = [applier, c = std::move(completion)] {
    applier->apply(nullptr, [c](const OptionalError&) {
      if (c) c();
    });
  };
  return providerQueue_->async([weak, reason, a = std::move(answer)]() mutable {
           if (auto p = weak.lock()) p->stopTunnelWithReason(reason, std::move(a));
         }) == kStatusSuccess;
}

bool TunnelProviderHost::sleep(Completion completion) {
  if (!providerQueue_ || !provider()) return false;
  std::weak_ptr<TunnelProvider> weak = provider();
  return providerQueue_->async([weak, c = std::move(completion)]() mutable {
           if (auto p = weak.lock()) p->sleepWithCompletionHandler(std::move(c));
         }) == kStatusSuccess;
}

bool TunnelProviderHost::wake() {
  if (!providerQueue_ || !provider()) return false;
  std::weak_ptr<TunnelProvider> weak = provider();
  return providerQueue_->async([weak] {
           if (auto p = weak.lock()) p->wake();
         }) == kStatusSuccess;
}

OptionalError TunnelProviderHost::lastCancelError() const {
  std::lock_guard<std::mutex> g(mu_);
  return lastCancelError_;
}

uint32_t TunnelProviderHost::cancelCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return cancels_;
}

void TunnelProviderHost::setTunnelNetworkSettings(const TunnelNetworkSettings* settings,
                                                  SettingsCompletion completion) {
  applier_.apply(settings, std::move(completion));
}

void TunnelProviderHost::setEventObserver(EventObserver observer) {
  std::lock_guard<std::mutex> g(mu_);
  observer_ = observer ? std::make_shared<const EventObserver>(std::move(observer)) : nullptr;
}

void TunnelProviderHost::notify(TunnelHostEvent event) const {
  std::shared_ptr<const EventObserver> observer;
  {
    std::lock_guard<std::mutex> g(mu_);
    observer = observer_;
  }
  if (observer) (*observer)(event);
}

void TunnelProviderHost::setReasserting(bool reasserting) {
  if (reasserting_.exchange(reasserting) == reasserting) return;
  notify(reasserting ? TunnelHostEvent::kReasserting : TunnelHostEvent::kReassertingCleared);
}

void TunnelProviderHost::cancelTunnelWithError(const OptionalError& error) {
  {
    std::lock_guard<std::mutex> g(mu_);
    lastCancelError_ = error;
    ++cancels_;
  }
  notify(TunnelHostEvent::kCancelled);
  // The stop's completion may come after the host is gone: it holds the
  // observer itself. A stop that cannot be queued has nothing to wait for.
  std::shared_ptr<const EventObserver> observer;
  {
    std::lock_guard<std::mutex> g(mu_);
    observer = observer_;
  }
  auto completed = [observer] {
    if (observer) (*observer)(TunnelHostEvent::kCancelStopCompleted);
  };
  if (!stop(error ? kStopReasonProviderFailed : kStopReasonNone, completed)) completed();
}

}  // namespace krv::netext
