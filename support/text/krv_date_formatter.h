// KRVDateFormatter: the fixed date form of the service code's JSON documents
// (test reports, reporting samples): "yyyy-MM-dd'T'HH:mm:ss'Z'", always UTC,
// no fraction of a second, for example 2024-03-05T07:08:09Z. It reads back
// only that full form, with every field in its range. Callers create one
// where they need it; it holds no shared state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/text/date.h"

namespace krv::support {

class KRVDateFormatter {
 public:
  // The pattern in the platform's date-format notation.
  static constexpr std::string_view krvDateFormat = "yyyy-MM-dd'T'HH:mm:ss'Z'";

  // The date in the service form (its UTC second, rounded down); "" for a
  // date that is not a number.
  std::string stringFrom(Date date) const;
  // The date of a text in the full service form; nothing for any other text
  // (another length or separator, a non-digit, a month 13, a 31 April, an
  // hour 24, a minute or second 60).
  std::optional<Date> dateFrom(std::string_view text) const;
};

}  // namespace krv::support
