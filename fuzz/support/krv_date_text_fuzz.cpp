// Dates in the service form read from documents: a text that reads as a date
// prints back as the same text.
#include <cstdlib>
#include <string_view>

#include "support/text/krv_date_formatter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const krv::support::KRVDateFormatter formatter;
  const auto date = formatter.dateFrom(text);
  if (!date) return 0;
  if (formatter.stringFrom(*date) != text) abort();
  return 0;
}
