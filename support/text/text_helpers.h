// Text operations of the service code: absent-or-empty tests, path joining
// by the platform's path rules, HTML escaping for the test reports, and
// TextUtil's one-line form of a dictionary for logs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace krv::support {

// True when the text is absent or empty.
bool isNilOrEmpty(const std::optional<std::string>& text);

// `text` and `path` joined by exactly one "/" ("/tmp" or "/tmp/" with
// "scratch.tiff" give "/tmp/scratch.tiff", "" gives "scratch.tiff"); a
// trailing "/" of the result is dropped unless the result is "/".
std::string stringByAppendingPathComponent(std::string_view text, std::string_view path);

// `text`, ".", `extension` ("/tmp/" with "tiff" gives "/tmp.tiff"). A text
// with no last component ("" or "/") or an extension that holds "/" or is
// empty is refused: the text comes back unchanged.
std::string stringByAppendingPathExtension(std::string_view text, std::string_view extension);

// The text with A-Z turned into a-z (header names and other protocol words).
std::string lowercasedAscii(std::string_view text);

// "&" "\"" "'" "<" ">" replaced by "&amp;" "&quot;" "&#39;" "&lt;" "&gt;",
// ampersands first (an "&amp;" already present becomes "&amp;amp;").
std::string escapeHtml(std::string_view text);

class TextUtil {
 public:
  // Entries in the caller's order: key and value text (absent for no value).
  using Entries = std::vector<std::pair<std::string, std::optional<std::string>>>;

  TextUtil() = delete;

  // One text: every entry as key, `kvSeparator`, value, joined by
  // `separator`, in the given order. An absent value prints as
  // `defaultValue`; when `defaultValue` itself is absent, entries without a
  // value are left out. Values come as texts: callers print numbers and
  // dates with describing() (support/logging/logger.h, support/text/date.h).
  static std::string formatDictionary(const Entries& dictionary, std::string_view kvSeparator = ": ",
                                      std::string_view separator = ", ",
                                      const std::optional<std::string>& defaultValue = std::string());
};

}  // namespace krv::support
