// RFC 3986 reading of absolute references, and the header fields of a
// UrlRequest.
#include "platform/url/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace krv::platform {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// True when every character of `text` is unreserved, a sub-delimiter, one of
// `extra`, or part of a well-formed percent escape.
bool allowedText(std::string_view text, std::string_view extra) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      if (!isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!isUnreserved(c) && !isSubDelim(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool validScheme(std::string_view scheme) {
  if (scheme.empty() || !isAlpha(scheme[0])) return false;
  return std::all_of(scheme.begin(), scheme.end(),
                     [](char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; });
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  Url url;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || !validScheme(text.substr(0, colon))) return std::nullopt;
  url.scheme_ = std::string(text.substr(0, colon));

  std::string_view rest = text.substr(colon + 1);
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!allowedText(rest.substr(hash + 1), ":@/?")) return std::nullopt;
    rest = rest.substr(0, hash);
    text = text.substr(0, colon + 1 + hash);
  }
  if (const size_t question = rest.find('?'); question != std::string_view::npos) {
    const std::string_view query = rest.substr(question + 1);
    if (!allowedText(query, ":@/?")) return std::nullopt;
    url.query_ = std::string(query);
    rest = rest.substr(0, question);
  }

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (const size_t at = authority.find('@'); at != std::string_view::npos) {
      if (!allowedText(authority.substr(0, at), ":")) return std::nullopt;
      authority = authority.substr(at + 1);
    }
    std::string_view host;
    std::string_view port;
    if (authority.starts_with('[')) {
      const size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(1, close - 1);
      const std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        port = after.substr(1);
      }
      in6_addr address{};
      if (!inet_pton(AF_INET6, std::string(host).c_str(), &address)) return std::nullopt;
    } else {
      const size_t portColon = authority.rfind(':');
      host = authority.substr(0, portColon);
      if (portColon != std::string_view::npos) port = authority.substr(portColon + 1);
      if (!allowedText(host, "")) return std::nullopt;
    }
    if (!port.empty()) {
      if (port.size() > 5 || !std::all_of(port.begin(), port.end(), isDigit)) return std::nullopt;
      const int value = std::stoi(std::string(port));
      if (value < 1 || value > 65535) return std::nullopt;
      url.port_ = static_cast<uint16_t>(value);
    }
    if (!host.empty()) url.host_ = std::string(host);
  }
  if (!allowedText(rest, ":@/")) return std::nullopt;
  url.path_ = std::string(rest);
  url.text_ = std::string(text);
  return url;
}

UrlRequest::HeaderFields::iterator UrlRequest::find(std::string_view field) {
  return std::find_if(fields_.begin(), fields_.end(),
                      [&](const auto& entry) { return equalsIgnoringCase(entry.first, field); });
}

void UrlRequest::addValue(std::string_view value, std::string_view field) {
  const auto it = find(field);
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(field), std::string(value));
    return;
  }
  it->second += ',';
  it->second += value;
}

void UrlRequest::setValue(std::optional<std::string_view> value, std::string_view field) {
  const auto it = find(field);
  if (!value) {
    if (it != fields_.end()) fields_.erase(it);
    return;
  }
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(field), std::string(*value));
  } else {
    it->second = std::string(*value);
  }
}

std::optional<std::string> UrlRequest::value(std::string_view field) const {
  const auto it = std::find_if(fields_.begin(), fields_.end(),
                               [&](const auto& entry) { return equalsIgnoringCase(entry.first, field); });
  if (it == fields_.end()) return std::nullopt;
  return it->second;
}

}  // namespace krv::platform
