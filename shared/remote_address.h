// Remote endpoint given as text: a host (DNS name, IPv4 or IPv6 address) and
// an optional port.
//
// Accepted forms: "host", "host:port", "host:" (no port), "[v6]",
// "[v6]:port", and "[v6" (an opening bracket alone). A host is valid when it
// is a numeric IPv4 or IPv6 address (checked without any name lookup) or a
// DNS name of letters, digits and inner hyphens whose last label starts with
// a letter; a port is valid from 1 to 65535. Values are immutable and may be
// shared between threads. Owned by the shared foundation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class KRVRemoteAddress {
 public:
  // Parsed from text, or nothing when the text does not parse.
  static std::optional<KRVRemoteAddress> createWithString(std::string_view text);
  // Nothing unless the host is valid and the port, when given, is valid.
  static std::optional<KRVRemoteAddress> createWithHost(std::string_view host, std::optional<int64_t> port);

  static bool validHostName(std::string_view host);
  static bool validPort(int64_t port);

  const std::string& host() const { return host_; }
  std::optional<uint16_t> port() const { return port_; }

  // Hosts equal as texts (case-sensitive) and ports both absent or equal.
  bool isEqualToRemoteAddress(const KRVRemoteAddress& other) const;
  friend bool operator==(const KRVRemoteAddress& a, const KRVRemoteAddress& b) { return a.isEqualToRemoteAddress(b); }

  // "host:port", or the host alone. An IPv6 host is written without brackets.
  std::string stringValue() const;

 private:
  KRVRemoteAddress() = default;
  bool parseHostAndPortFromString(std::string_view text);

  std::string host_;
  std::optional<uint16_t> port_;
};
