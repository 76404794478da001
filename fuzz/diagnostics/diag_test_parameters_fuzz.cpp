// A server's list of diagnostic tests (an array of parameter objects, or one
// object): decoding never crashes, and what decodes writes JSON that decodes
// to the same record.
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "diagnostics/model/diagnostic_test_parameters.h"

namespace {

void roundTrip(const nlohmann::json& element) {
  const auto parameters = krv::diagnostics::DiagnosticTestParameters::decodeJson(element);
  if (!parameters) return;
  const nlohmann::json written = parameters->encodeJson();
  const auto again = krv::diagnostics::DiagnosticTestParameters::decodeJson(written);
  if (!again || again->encodeJson() != written || again->type != parameters->type) abort();
  if (parameters->ipv4Address || parameters->ipv6Address) abort();  // never read from JSON
  if (written.contains("ipv4Address") || written.contains("ipv6Address")) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return 0;
  if (document.is_array()) {
    for (const auto& element : document) roundTrip(element);
  } else {
    roundTrip(document);
  }
  return 0;
}
