// The system resolver's configuration: the name servers and search domains
// of /etc/resolv.conf ("nameserver", "search" and "domain" lines; '#' and ';'
// start comments; other options are ignored).
//
// ResolverConfig is the interface the engine reads; ResolvConfFile reads a
// file (the system's by default); tests install their own. resolverConfig()
// hands out the installed one, or the system file. Owned by the
// network-interface platform layer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace krv::platform {

struct ResolverSettings {
  std::vector<std::string> nameservers;  // address texts as written (an IPv6 text may carry "%scope")
  std::vector<std::string> searchDomains;
  bool operator==(const ResolverSettings&) const = default;
};

// Parses resolv.conf text. Never fails: lines it does not understand are
// ignored; the last "search" or "domain" line sets the search domains.
ResolverSettings parseResolvConf(std::string_view text);

class ResolverConfig {
 public:
  virtual ~ResolverConfig() = default;
  virtual Status read(ResolverSettings* out) = 0;
};

class ResolvConfFile final : public ResolverConfig {
 public:
  explicit ResolvConfFile(std::string path = "/etc/resolv.conf") : path_(std::move(path)) {}
  // kStatusNotFound when the file cannot be read; at most 64 KiB are read.
  Status read(ResolverSettings* out) override;

 private:
  std::string path_;
};

ResolverConfig& resolverConfig();
// Installs `config` (null restores the system file). The caller keeps
// ownership; only while nothing reads it.
void setResolverConfig(ResolverConfig* config);

}  // namespace krv::platform
