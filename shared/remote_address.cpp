#include "shared/remote_address.h"

#include <sys/socket.h>

#include <vector>

#include "base/ip/sockaddr.h"

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isLabelChar(char c) { return isLetter(c) || isDigit(c) || c == '-'; }

// One part of a dotted quad: one or two digits, or three digits from 100 to 255.
bool isQuadPart(std::string_view p) {
  if (p.empty() || p.size() > 3) return false;
  for (char c : p) {
    if (!isDigit(c)) return false;
  }
  if (p.size() < 3) return true;
  const int v = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
  return v >= 100 && v <= 255;
}

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

// The host-name pattern over the whole text: a dotted IPv4 address, or DNS
// labels of letters, digits and hyphens that neither begin nor end with a
// hyphen, the last label beginning with a letter.
bool matchesHostPattern(std::string_view host) {
  const std::vector<std::string_view> labels = split(host, ".");
  if (labels.size() == 4) {
    bool quad = true;
    for (std::string_view l : labels) quad = quad && isQuadPart(l);
    if (quad) return true;
  }
  for (size_t i = 0; i < labels.size(); ++i) {
    const std::string_view l = labels[i];
    if (l.empty() || l.front() == '-' || l.back() == '-') return false;
    for (char c : l) {
      if (!isLabelChar(c)) return false;
    }
    if (i + 1 == labels.size() && !isLetter(l.front())) return false;
  }
  return true;
}

bool isNumericAddress(std::string_view host) {
  if (host.find('\0') != std::string_view::npos) return false;
  const std::string text(host);
  sockaddr_storage address;
  resolveHostAddress(text.c_str(), &address);
  return address.ss_family == AF_INET || address.ss_family == AF_INET6;
}

// Integer value of a port text: leading whitespace skipped, digits up to the
// first other character, 0 without digits; large values saturate.
int64_t portValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                             text[i] == '\v' || text[i] == '\f')) {
    ++i;
  }
  int64_t v = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    v = v > (INT64_MAX - 9) / 10 ? INT64_MAX : v * 10 + (text[i] - '0');
  }
  return v;
}

}  // namespace

bool KRVRemoteAddress::validHostName(std::string_view host) {
  return isNumericAddress(host) || matchesHostPattern(host);
}

bool KRVRemoteAddress::validPort(int64_t port) { return port >= 1 && port <= 65535; }

std::optional<KRVRemoteAddress> KRVRemoteAddress::createWithString(std::string_view text) {
  KRVRemoteAddress address;
  if (!address.parseHostAndPortFromString(text)) return std::nullopt;
  return address;
}

std::optional<KRVRemoteAddress> KRVRemoteAddress::createWithHost(std::string_view host,
                                                                 std::optional<int64_t> port) {
  if (!validHostName(host)) return std::nullopt;
  if (port && !validPort(*port)) return std::nullopt;
  KRVRemoteAddress address;
  address.host_ = std::string(host);
  if (port) address.port_ = static_cast<uint16_t>(*port);
  return address;
}

bool KRVRemoteAddress::parseHostAndPortFromString(std::string_view text) {
  if (text.empty()) return false;
  std::vector<std::string_view> parts;
  if (text.front() == '[') {
    parts = text.back() == ']' ? split(text.substr(1), "]") : split(text.substr(1), "]:");
  } else {
    parts = split(text, ":");
  }
  if (parts.size() != 1 && parts.size() != 2) return false;
  if (!validHostName(parts[0])) return false;
  std::optional<uint16_t> port;
  if (parts.size() == 2 && !parts[1].empty()) {
    const int64_t value = portValue(parts[1]);
    if (!validPort(value)) return false;
    port = static_cast<uint16_t>(value);
  }
  host_ = std::string(parts[0]);
  port_ = port;
  return true;
}

bool KRVRemoteAddress::isEqualToRemoteAddress(const KRVRemoteAddress& other) const {
  return host_ == other.host_ && port_ == other.port_;
}

std::string KRVRemoteAddress::stringValue() const {
  if (!port_) return host_;
  return host_ + ":" + std::to_string(*port_);
}
