// Impairment texts of arbitrary bytes (the --impair option and the control
// socket's "impair" command): a text that parses must format back to a text
// that parses to the same spec, and a refused one leaves the spec alone.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "testing/impairment/impairment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  krv::impairment::ImpairmentSpec spec;
  spec.seed = 12345;
  const std::string before = krv::impairment::formatImpairmentSpec(spec);
  std::string error;
  if (!krv::impairment::parseImpairmentSpec(text, &spec, &error)) {
    if (error.empty() || krv::impairment::formatImpairmentSpec(spec) != before) abort();
    return 0;
  }
  const std::string formatted = krv::impairment::formatImpairmentSpec(spec);
  krv::impairment::ImpairmentSpec again;
  if (!krv::impairment::parseImpairmentSpec(formatted, &again, &error)) abort();
  if (krv::impairment::formatImpairmentSpec(again) != formatted) abort();
  if (spec.settings.lossPpm > krv::impairment::kImpairmentPpmScale) abort();
  return 0;
}
