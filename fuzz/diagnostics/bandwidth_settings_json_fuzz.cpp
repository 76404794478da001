// Bandwidth test settings as the server pushes them: decoding never crashes,
// and what decodes writes JSON that decodes to the same settings.
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "diagnostics/model/bandwidth_test.h"

using krv::diagnostics::BandwidthTestSettings;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto settings = BandwidthTestSettings::fromJson(std::string(reinterpret_cast<const char*>(data), size));
  if (!settings) return 0;
  const nlohmann::json written = settings->encodeJson();
  const auto again = BandwidthTestSettings::fromJson(written.dump());
  if (!again || again->encodeJson() != written) abort();
  if (settings->testsEnabled() !=
      (settings->downloadTestEnabled() || settings->uploadTestEnabled() || settings->latencyTestEnabled())) {
    abort();
  }
  return 0;
}
