// Url and UrlRequest: our stand-ins for the platform's URL and URL request
// values, as the system's own HTTP client and its callers (reporting
// uploads, the HTTP and bandwidth tests) use them.
//
// A Url is an absolute RFC 3986 reference read from text: a scheme, an
// optional authority (user information, host, explicit port 1 to 65535), the
// path and the query exactly as written (percent escapes kept). The fragment
// is dropped. A relative reference, a character outside the grammar, a bad
// escape or a bad port gives no Url. An IPv6 literal host is kept without
// its brackets.
//
// A UrlRequest carries a Url, a method, a body and header fields in the
// order they were first set. Adding a value to a field whose name matches
// an existing one without regard to case appends "," and the value to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace krv::platform {

class Url {
 public:
  // The Url of `text`; nothing when it is not an absolute RFC 3986 reference.
  static std::optional<Url> parse(std::string_view text);

  // The text as given, without its fragment.
  const std::string& absoluteString() const { return text_; }
  // As written ("https").
  const std::string& scheme() const { return scheme_; }
  // As written, an IPv6 literal without brackets; nothing when the reference
  // has no authority or an empty host.
  const std::optional<std::string>& host() const { return host_; }
  // The port when the text names one.
  std::optional<uint16_t> port() const { return port_; }
  // As written, escapes kept; may be empty.
  const std::string& path() const { return path_; }
  // The text after "?" as written (may be empty); nothing without "?".
  const std::optional<std::string>& query() const { return query_; }

  bool operator==(const Url& other) const { return text_ == other.text_; }

 private:
  std::string text_;
  std::string scheme_;
  std::optional<std::string> host_;
  std::optional<uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
};

class UrlRequest {
 public:
  using HeaderFields = std::vector<std::pair<std::string, std::string>>;

  UrlRequest() = default;
  explicit UrlRequest(std::optional<Url> url) : url(std::move(url)) {}

  std::optional<Url> url;
  std::optional<std::string> httpMethod;            // nothing: GET
  std::optional<std::vector<uint8_t>> httpBody;

  // Adds `value` to the field named `field` (any case): a new field keeps the
  // name as given; an existing one becomes "<old>,<value>".
  void addValue(std::string_view value, std::string_view field);
  // Replaces the field's value (a new field is added at the end); an absent
  // value removes the field.
  void setValue(std::optional<std::string_view> value, std::string_view field);
  // The value of the field named `field` (any case).
  std::optional<std::string> value(std::string_view field) const;
  // Every field in the order it was first set, with the name as first given.
  const HeaderFields& allHTTPHeaderFields() const { return fields_; }

 private:
  HeaderFields::iterator find(std::string_view field);

  HeaderFields fields_;
};

}  // namespace krv::platform
