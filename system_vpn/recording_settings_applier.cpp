#include "system_vpn/recording_settings_applier.h"

#include <utility>

namespace krv::netext {

RecordingSettingsApplier::~RecordingSettingsApplier() { join(); }

void RecordingSettingsApplier::apply(const TunnelNetworkSettings* settings, SettingsCompletion completion) {
  std::lock_guard<std::mutex> g(mu_);
  applied_.push_back(settings ? std::optional<TunnelNetworkSettings>(*settings) : std::nullopt);
  if (answer_ == Answer::kHold) {
    held_.push_back(std::move(completion));
    return;
  }
  OptionalError error;
  if (answer_ == Answer::kError) error = error_;
  threads_.emplace_back([c = std::move(completion), error] { c(error); });
}

void RecordingSettingsApplier::setAnswer(Answer answer, ProviderError error) {
  std::lock_guard<std::mutex> g(mu_);
  answer_ = answer;
  error_ = std::move(error);
}

void RecordingSettingsApplier::releaseHeld(const OptionalError& error) {
  std::lock_guard<std::mutex> g(mu_);
  for (SettingsCompletion& c : held_) threads_.emplace_back([c = std::move(c), error] { c(error); });
  held_.clear();
}

std::vector<std::optional<TunnelNetworkSettings>> RecordingSettingsApplier::applied() const {
  std::lock_guard<std::mutex> g(mu_);
  return applied_;
}

void RecordingSettingsApplier::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(mu_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace krv::netext
