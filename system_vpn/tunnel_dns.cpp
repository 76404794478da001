#include "system_vpn/tunnel_dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

namespace krv::netext {

std::string quotedDnsValue(const std::string& value) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < value.size() && i < 64; ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  if (value.size() > 64) out += "...";
  return out + "\"";
}

bool isValidInterfaceName(const std::string& name) {
  if (name.empty() || name.size() > 15 || name[0] == '-' || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

bool isValidDnsDomain(const std::string& name) {
  std::string text = name;
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (text.empty() || text.size() > 253) return false;
  size_t label = 0;
  for (char c : text) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed || ++label > 63) return false;
  }
  return label != 0;
}

std::vector<std::string> tunnelSearchDomains(const DnsSettings& settings) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& d) {
    if (!d.empty() && std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
  };
  if (settings.domainName) add(*settings.domainName);
  for (const std::string& d : settings.searchDomains) add(d);
  if (!settings.matchDomainsNoSearch) {
    for (const std::string& d : settings.matchDomains) add(d);
  }
  return out;
}

bool tunnelDnsIsSplit(const DnsSettings& settings) {
  return !settings.matchDomains.empty() &&
         std::none_of(settings.matchDomains.begin(), settings.matchDomains.end(),
                      [](const std::string& d) { return d.empty(); });
}

bool checkTunnelDnsSettings(const DnsSettings& settings, std::string* error) {
  for (const std::string& server : settings.servers) {
    in6_addr bytes{};
    if (inet_pton(AF_INET, server.c_str(), &bytes) != 1 && inet_pton(AF_INET6, server.c_str(), &bytes) != 1) {
      *error = "not a server address: " + quotedDnsValue(server);
      return false;
    }
  }
  auto checkAll = [error](const std::vector<std::string>& domains, bool emptyAllowed) {
    for (const std::string& d : domains) {
      if ((d.empty() && emptyAllowed) || isValidDnsDomain(d)) continue;
      *error = "not a domain: " + quotedDnsValue(d);
      return false;
    }
    return true;
  };
  if (settings.domainName && !settings.domainName->empty() && !isValidDnsDomain(*settings.domainName)) {
    *error = "not a domain: " + quotedDnsValue(*settings.domainName);
    return false;
  }
  return checkAll(settings.searchDomains, false) && checkAll(settings.matchDomains, true);
}

std::optional<std::string> tunnelResolvConfText(const DnsSettings& settings, std::string* error) {
  if (!checkTunnelDnsSettings(settings, error)) return std::nullopt;
  std::string text = kTunnelResolvConfHeader;
  for (const std::string& server : settings.servers) text += "nameserver " + server + "\n";
  const std::vector<std::string> search = tunnelSearchDomains(settings);
  if (!search.empty()) {
    text += "search";
    for (const std::string& d : search) text += " " + d;
    text += "\n";
  }
  return text;
}

}  // namespace krv::netext
