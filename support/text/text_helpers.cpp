// Text operations of the service code.
#include "support/text/text_helpers.h"

namespace krv::support {
namespace {

// The text without trailing "/", except that a text of only "/" stays "/".
std::string_view withoutTrailingSlashes(std::string_view text) {
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

bool isNilOrEmpty(const std::optional<std::string>& text) { return !text || text->empty(); }

std::string stringByAppendingPathComponent(std::string_view text, std::string_view path) {
  std::string result(withoutTrailingSlashes(text));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (!path.empty()) {
    if (!result.empty() && result.back() != '/') result += '/';
    result += path;
  }
  return std::string(withoutTrailingSlashes(result));
}

std::string stringByAppendingPathExtension(std::string_view text, std::string_view extension) {
  const std::string_view base = withoutTrailingSlashes(text);
  if (base.empty() || base == "/" || extension.empty() || extension.find('/') != std::string_view::npos) {
    return std::string(text);
  }
  std::string result(base);
  result += '.';
  result += extension;
  return result;
}

std::string lowercasedAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string escapeHtml(std::string_view text) {
  // One pass gives what the five replacements in their order give: only the
  // ampersands of the original text are escaped, never those of an entity.
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string TextUtil::formatDictionary(const Entries& dictionary, std::string_view kvSeparator,
                                       std::string_view separator, const std::optional<std::string>& defaultValue) {
  std::string out;
  bool first = true;
  for (const auto& [key, value] : dictionary) {
    if (!value && !defaultValue) continue;
    if (!first) out += separator;
    first = false;
    out += key;
    out += kvSeparator;
    out += value ? *value : *defaultValue;
  }
  return out;
}

}  // namespace krv::support
