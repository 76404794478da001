// Impairment texts of arbitrary bytes (the --impair option and the control
// socket's "impair" command): a text that parses must format back to a text
// that parses to the same spec, and a refused one leaves the spec alone.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "testing/impairment/impairment_spec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  krv::testing::ImpairmentSpec spec;
  spec.seed = 12345;
  const std::string before = krv::testing::formatImpairmentSpec(spec);
  std::string error;
  if (!krv::testing::parseImpairmentSpec(text, &spec, &error)) {
    if (error.empty() || krv::testing::formatImpairmentSpec(spec) != before) abort();
    return 0;
  }
  const std::string formatted = krv::testing::formatImpairmentSpec(spec);
  krv::testing::ImpairmentSpec again;
  if (!krv::testing::parseImpairmentSpec(formatted, &again, &error)) abort();
  if (krv::testing::formatImpairmentSpec(again) != formatted) abort();
  if (spec.profile.lossPpm > krv::testing::kImpairmentPpmScale) abort();
  return 0;
}
