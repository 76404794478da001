// Text work shared by the records of the test model: the texts of its
// enumerations, the lookup in the bundle's string table
// "DiagnosticSummaryStrings", the trimming of the user's comments, and
// counting and cutting UTF-8 text by code point.
// Private to diagnostics/model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace krv::diagnostics::modeltext {

// An enumeration whose JSON form is a text has a table of its texts by value,
// the first entry being its "unknown" text. The text of `value`; the first
// entry for a value outside the table.
inline std::string_view enumText(std::span<const std::string_view> texts, int64_t value) {
  if (value < 0 || value >= static_cast<int64_t>(texts.size())) return texts[0];
  return texts[static_cast<size_t>(value)];
}
// The value whose text equals `text` exactly (case and all), searching from
// `first`; nothing for every other text.
inline std::optional<int64_t> enumValueOfText(std::span<const std::string_view> texts, std::string_view text,
                                              size_t first = 1) {
  for (size_t i = first; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<int64_t>(i);
  }
  return std::nullopt;
}

// The string table of summary and description texts.
inline constexpr char kDiagnosticSummaryTable[] = "DiagnosticSummaryStrings";

// The main bundle's text for `key` in "DiagnosticSummaryStrings"; the key
// itself when the table has no entry for it.
std::string diagnosticSummaryString(const std::string& key);

// `text` without white space and line ends (Unicode's White_Space set, as
// the platform's whitespace-and-newline set holds it) at either end; nothing
// when the text is absent or nothing remains.
std::optional<std::string> trimmedText(const std::optional<std::string>& text);

// The number of code points of UTF-8 text (bytes that do not continue a
// sequence).
size_t codePointCount(std::string_view text);

// `value` truncated toward zero to a 64-bit integer; nothing when it is not
// finite or does not fit (millisecond values shown in the details).
std::optional<int64_t> truncatedToInt64(double value);

// The first `count` code points of UTF-8 text; a cut never splits a sequence.
std::string codePointPrefix(std::string_view text, size_t count);

}  // namespace krv::diagnostics::modeltext
