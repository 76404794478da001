// JSON read back from disk into AnyCodable: reading never crashes, and what
// it reads writes to a text that reads and writes again to the same text.
#include <cstdlib>
#include <string_view>

#include "support/codable/any_codable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = krv::support::AnyCodable::decode(text);
  if (!value) return 0;
  for (const auto dates : {krv::support::JsonDateEncoding::SecondsSinceReferenceDate,
                           krv::support::JsonDateEncoding::KRVDateFormat}) {
    const std::string first = value->encode({dates});
    const auto again = krv::support::AnyCodable::decode(first);
    if (!again || again->encode({dates}) != first) abort();
  }
  return 0;
}
