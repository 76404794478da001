// JSON read back from disk into AnyCodable: reading never crashes, reading
// the text agrees with reading its parsed document, and what it reads writes
// to a text that reads and writes again to the same text.
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/codable/any_codable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = krv::support::AnyCodable::decode(text);
  const auto document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  const auto fromDocument =
      document.is_discarded() ? std::nullopt : krv::support::AnyCodable::fromJson(document);
  if (value.has_value() != fromDocument.has_value()) abort();
  if (!value) return 0;
  if (!(*value == *fromDocument) || value->type != fromDocument->type || value->encode() != fromDocument->encode()) {
    abort();
  }
  for (const auto dates : {krv::support::JsonDateEncoding::SecondsSinceReferenceDate,
                           krv::support::JsonDateEncoding::KRVDateFormat}) {
    const std::string first = value->encode({dates});
    const auto again = krv::support::AnyCodable::decode(first);
    if (!again || again->encode({dates}) != first) abort();
  }
  return 0;
}
