// Applies network settings (null: removes them) and waits, within the test
// bound, for the applier's completion: the error it reported, if any.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/netext/network_settings_applier.h"
#include "tests/support/bounded_wait.h"

namespace krv::testing {

inline netext::OptionalError applyAndWait(netext::NetworkSettingsApplier& applier,
                                          const netext::TunnelNetworkSettings* settings) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  netext::OptionalError result;
  applier.apply(settings, [&](const netext::OptionalError& e) {
    std::lock_guard<std::mutex> g(mu);
    result = e;
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  waitBounded(cv, lock, [&] { return done; }, "settings apply");
  return result;
}

}  // namespace krv::testing
