// Impairment texts of arbitrary bytes (the --impair option and the control
// socket's "impair" command): a text that parses must format back to a text
// that parses to the same plan, and a refused one leaves the plan alone.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "testing/impairment/impairment_plan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  krv::testing::ImpairmentPlan plan;
  plan.seed = 12345;
  const std::string before = krv::testing::formatImpairmentPlan(plan);
  std::string error;
  if (!krv::testing::parseImpairmentPlan(text, &plan, &error)) {
    if (error.empty() || krv::testing::formatImpairmentPlan(plan) != before) abort();
    return 0;
  }
  const std::string formatted = krv::testing::formatImpairmentPlan(plan);
  krv::testing::ImpairmentPlan again;
  if (!krv::testing::parseImpairmentPlan(formatted, &again, &error)) abort();
  if (krv::testing::formatImpairmentPlan(again) != formatted) abort();
  if (plan.profile.lossPpm > krv::testing::kImpairmentPpmScale) abort();
  return 0;
}
