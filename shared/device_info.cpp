#include "shared/device_info.h"

#include <unistd.h>

#include <fstream>

#include "shared/string_utils.h"

namespace krv {

namespace {

std::optional<std::string> prettyHostName() {
  std::ifstream in("/etc/machine-info");
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
    if (line.compare(0, kKey.size(), kKey) != 0) continue;
    std::string value = line.substr(kKey.size());
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> copyComputerName() {
  if (auto pretty = prettyHostName()) return pretty;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == 0) return std::nullopt;
  return std::string(host);
}

std::optional<std::string> normalizedDeviceName() { return KRVStringUtils::normalizeDeviceName(copyComputerName()); }

}  // namespace krv
