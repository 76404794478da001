// RecordingSettingsApplier: keeps every settings value it is given (nothing
// for a removal) and answers on a thread of its own: at once with success,
// with a chosen error, or not until the test says so.
#pragma once

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "system_vpn/network_settings_applier.h"

namespace krv::netext {

class RecordingSettingsApplier final : public NetworkSettingsApplier {
 public:
  enum class Answer { kSuccess, kError, kHold };

  RecordingSettingsApplier() = default;
  ~RecordingSettingsApplier() override;

  void apply(const TunnelNetworkSettings* settings, SettingsCompletion completion) override;

  void setAnswer(Answer answer, ProviderError error = {});
  // Answers the held applies now (success, or the error when set).
  void releaseHeld(const OptionalError& error = std::nullopt);
  // Every apply in order: the settings, or nothing for a removal.
  std::vector<std::optional<TunnelNetworkSettings>> applied() const;
  // Waits until every answer thread has answered (held answers are not waited for).
  void join();

 private:
  mutable std::mutex mu_;
  Answer answer_ = Answer::kSuccess;
  ProviderError error_;
  std::vector<std::optional<TunnelNetworkSettings>> applied_;
  std::vector<SettingsCompletion> held_;
  std::vector<std::thread> threads_;
};

}  // namespace krv::netext
