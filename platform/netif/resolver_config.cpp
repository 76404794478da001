#include "platform/netif/resolver_config.h"

#include <atomic>
#include <fstream>

namespace krv::platform {
namespace {

std::atomic<ResolverConfig*> g_installedResolverConfig{nullptr};

constexpr size_t kMaxFileBytes = 64 * 1024;

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

ResolverSettings parseResolvConf(std::string_view text) {
  ResolverSettings settings;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const size_t comment = line.find_first_of("#;");
    if (comment != std::string_view::npos) line = line.substr(0, comment);
    const auto w = words(line);
    if (w.size() < 2) continue;
    if (w[0] == "nameserver") {
      settings.nameservers.emplace_back(w[1]);
    } else if (w[0] == "search" || w[0] == "domain") {
      settings.searchDomains.assign(w.begin() + 1, w.end());
    }
  }
  return settings;
}

Status ResolvConfFile::read(ResolverSettings* out) {
  if (!out) return kStatusInvalidArg;
  std::ifstream file(path_, std::ios::binary);
  if (!file) return kStatusNotFound;
  std::string text(kMaxFileBytes, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(file.gcount()));
  *out = parseResolvConf(text);
  return kStatusSuccess;
}

ResolverConfig& resolverConfig() {
  if (ResolverConfig* c = g_installedResolverConfig.load(std::memory_order_acquire)) return *c;
  static ResolvConfFile system;
  return system;
}

void setResolverConfig(ResolverConfig* config) { g_installedResolverConfig.store(config, std::memory_order_release); }

}  // namespace krv::platform
