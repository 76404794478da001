#include "platform/sysinfo/system_info_impl.h"

#include <dirent.h>
#include <net/if.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/sysinfo/route_lookup.h"
#include "platform/sysinfo/wifi_link.h"

namespace krv::platform {

namespace {

constexpr size_t kMaxFileBytes = 1 << 20;

std::string trim(std::string text) {
  const auto notSpace = [](unsigned char c) { return !std::isspace(c) && c != 0; };
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
  text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
  return text;
}

// The value of KEY= in a shell-style assignment file, quotes removed.
std::optional<std::string> assignment(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
    std::string value = trim(line.substr(key.size() + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    std::string unescaped;
    for (size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      unescaped.push_back(value[i]);
    }
    return unescaped;
  }
  return std::nullopt;
}

// Up to three dot-separated numbers ("12", "12.5", "22.04.1"); nothing when
// the text does not start with a number.
std::optional<OsVersion> parseVersion(const std::string& text) {
  uint32_t parts[3] = {0, 0, 0};
  size_t i = 0;
  int count = 0;
  while (count < 3) {
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) break;
    uint64_t v = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(text[i] - '0'), UINT32_MAX);
      ++i;
    }
    parts[count++] = static_cast<uint32_t>(v);
    if (i >= text.size() || text[i] != '.') break;
    ++i;
  }
  if (count == 0) return std::nullopt;
  return OsVersion{parts[0], parts[1], parts[2]};
}

std::optional<int64_t> number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string t = trim(*text);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(t.c_str(), &end, 10);
  if (errno != 0 || *end != 0) return std::nullopt;
  return v;
}

bool validSysctlName(const std::string& name) {
  if (name.empty() || name.front() == '.' || name.back() == '.') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
    if (c == '.' && name[i + 1] == '.') return false;
  }
  return true;
}

}  // namespace

SystemInfoImpl::SystemInfoImpl(std::string root) : root_(std::move(root)) {}

std::optional<std::string> SystemInfoImpl::read(const std::string& path) const {
  std::ifstream in(root_ + path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxFileBytes) return std::nullopt;
  }
  return text;
}

std::vector<std::string> SystemInfoImpl::list(const std::string& folder) const {
  std::vector<std::string> names;
  DIR* dir = ::opendir((root_ + folder).c_str());
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> SystemInfoImpl::osRelease(const std::string& key) const {
  auto text = read("/etc/os-release");
  if (!text) text = read("/usr/lib/os-release");
  if (!text) return std::nullopt;
  return assignment(*text, key);
}

std::optional<std::string> SystemInfoImpl::osName() {
  auto name = osRelease("NAME");
  if (name && !name->empty()) return name;
  return std::string("Linux");
}

std::optional<OsVersion> SystemInfoImpl::osVersion() {
  const auto id = osRelease("VERSION_ID");
  std::optional<OsVersion> version = id ? parseVersion(*id) : std::nullopt;
  // Debian names only the major release in os-release; its point release is here.
  if (const auto debian = read("/etc/debian_version")) {
    const auto point = parseVersion(trim(*debian));
    if (point && (!version || point->major == version->major)) version = point;
  }
  if (!version) {
    if (const auto kernel = read("/proc/sys/kernel/osrelease")) version = parseVersion(trim(*kernel));
  }
  return version;
}

std::optional<std::string> SystemInfoImpl::osBuild() {
  if (auto build = osRelease("BUILD_ID"); build && !build->empty()) return build;
  const auto kernel = read("/proc/sys/kernel/osrelease");
  if (!kernel || trim(*kernel).empty()) return std::nullopt;
  return trim(*kernel);
}

std::optional<uint32_t> cpuTypeOfMachine(const std::string& machine) {
  if (machine == "x86_64") return kCpuTypeX86_64;
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") return kCpuTypeX86;
  if (machine == "aarch64" || machine == "arm64") return kCpuTypeArm64;
  if (machine.rfind("arm", 0) == 0) return kCpuTypeArm;
  if (machine == "ppc64" || machine == "ppc64le") return kCpuTypePowerPc64;
  if (machine == "ppc") return kCpuTypePowerPc;
  return std::nullopt;
}

std::optional<uint32_t> SystemInfoImpl::cpuType() {
  utsname name{};
  if (::uname(&name) != 0) return std::nullopt;
  if (auto type = cpuTypeOfMachine(name.machine)) return type;
  return 0;  // a processor the table does not name
}

std::optional<std::string> SystemInfoImpl::sysctlString(const std::string& name) {
  if (name == "machdep.cpu.brand_string") {
    const auto cpuinfo = read("/proc/cpuinfo");
    if (!cpuinfo) return std::nullopt;
    std::istringstream in(*cpuinfo);
    std::string line;
    for (const char* key : {"model name", "Model", "cpu model", "Hardware", "cpu"}) {
      in.clear();
      in.seekg(0);
      while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos || trim(line.substr(0, colon)) != key) continue;
        const std::string value = trim(line.substr(colon + 1));
        if (!value.empty()) return value;
      }
    }
    return std::nullopt;
  }
  if (!validSysctlName(name)) return std::nullopt;
  std::string path = "/proc/sys/" + name;
  std::replace(path.begin() + 10, path.end(), '.', '/');
  const auto value = read(path);
  if (!value) return std::nullopt;
  return trim(*value);
}

std::optional<std::string> SystemInfoImpl::hardwareProductId() {
  for (const char* path : {"/sys/class/dmi/id/product_name", "/proc/device-tree/model"}) {
    if (const auto value = read(path)) {
      const std::string text = trim(*value);
      if (!text.empty()) return text;
    }
  }
  return std::nullopt;
}

std::optional<std::string> SystemInfoImpl::hardwareVendor() {
  if (const auto value = read("/sys/class/dmi/id/sys_vendor")) {
    const std::string text = trim(*value);
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

std::optional<std::string> SystemInfoImpl::computerName() {
  if (const auto info = read("/etc/machine-info")) {
    if (auto pretty = assignment(*info, "PRETTY_HOSTNAME"); pretty && !pretty->empty()) return pretty;
  }
  return hostName();
}

std::optional<std::string> SystemInfoImpl::hostName() {
  const auto name = read("/proc/sys/kernel/hostname");
  if (!name || trim(*name).empty()) return std::nullopt;
  return trim(*name);
}

std::optional<std::string> SystemInfoImpl::platformUuid() {
  const auto id = read("/etc/machine-id");
  if (!id) return std::nullopt;
  const std::string hex = trim(*id);
  if (hex.size() != 32 || !std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  std::string uuid;
  for (size_t i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) uuid.push_back('-');
    uuid.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i]))));
  }
  return uuid;
}

std::optional<PlistValue::Dictionary> SystemInfoImpl::powerSourceDescription() {
  const std::string base = "/sys/class/power_supply/";
  std::optional<std::string> battery;
  bool mainsOnline = false;
  for (const auto& name : list(base)) {
    const auto type = read(base + name + "/type");
    if (!type) continue;
    const std::string kind = trim(*type);
    if (kind == "Battery") {
      const auto present = number(read(base + name + "/present"));
      if (!battery && (!present || *present != 0)) battery = name;
    } else if (number(read(base + name + "/online")).value_or(0) == 1) {
      mainsOnline = true;
    }
  }
  if (!battery) return std::nullopt;
  const std::string dir = base + *battery + "/";
  PlistValue::Dictionary d;
  d[kPowerSourceName] = *battery;
  std::optional<int64_t> percent = number(read(dir + "capacity"));
  const auto energyNow = number(read(dir + "energy_now"));
  const auto energyFull = number(read(dir + "energy_full"));
  const auto chargeNow = number(read(dir + "charge_now"));
  const auto chargeFull = number(read(dir + "charge_full"));
  if (!percent && energyNow && energyFull && *energyFull > 0) percent = *energyNow * 100 / *energyFull;
  if (!percent && chargeNow && chargeFull && *chargeFull > 0) percent = *chargeNow * 100 / *chargeFull;
  if (percent) {
    d[kPowerSourceCurrentCapacity] = *percent;
    d[kPowerSourceMaxCapacity] = 100;
  }
  const std::string status = trim(read(dir + "status").value_or(""));
  d[kPowerSourceIsCharging] = status == "Charging";
  const bool discharging = status == "Discharging";
  d[kPowerSourceState] = (mainsOnline || (!status.empty() && !discharging)) ? kPowerSourceStateAc
                                                                            : kPowerSourceStateBattery;
  int64_t minutes = -1;
  if (!discharging && !status.empty()) {
    minutes = 0;
  } else if (const auto power = number(read(dir + "power_now")); power && *power > 0 && energyNow) {
    minutes = *energyNow * 60 / *power;
  } else if (const auto current = number(read(dir + "current_now")); current && *current > 0 && chargeNow) {
    minutes = *chargeNow * 60 / *current;
  }
  d[kPowerSourceTimeToEmpty] = minutes;
  return d;
}

Status SystemInfoImpl::reachabilityFlags(const sockaddr* address, socklen_t length, uint32_t* flags) {
  if (!flags) return kStatusFail;
  RouteLookupResult route;
  const Status s = lookupRoute(address, length, &route);
  if (failed(s)) return s;
  *flags = reachabilityFlagsOfRoute(route);
  return kStatusSuccess;
}

std::vector<WifiInterfaceFacts> SystemInfoImpl::wifiInterfaces() {
  std::vector<WifiInterfaceFacts> out;
  const std::string base = "/sys/class/net/";
  // /proc/net/wireless: "<if>: <status> <link>. <level>. <noise>. ..."
  const std::string wireless = read("/proc/net/wireless").value_or("");
  for (const auto& name : list(base)) {
    if (!read(base + name + "/phy80211/name") && list(base + name + "/wireless").empty()) continue;
    WifiInterfaceFacts facts;
    facts.interfaceName = name;
    if (const auto address = read(base + name + "/address"); address && !trim(*address).empty()) {
      facts.hardwareAddress = trim(*address);
    }
    if (const auto flags = read(base + name + "/flags")) {
      facts.powerOn = (std::strtoul(trim(*flags).c_str(), nullptr, 16) & IFF_UP) != 0;
    }
    facts.serviceActive = trim(read(base + name + "/operstate").value_or("")) == "up";
    std::istringstream lines(wireless);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string ifName, status, link, level, noise;
      if (!(fields >> ifName >> status >> link >> level >> noise) || ifName != name + ":") continue;
      facts.rssi = std::lround(std::strtod(level.c_str(), nullptr));
      facts.noiseMeasurement = std::lround(std::strtod(noise.c_str(), nullptr));
    }
    // The kernel's link facts belong to this machine, not to a prepared tree.
    if (root_.empty()) {
      if (const auto index = number(read(base + name + "/ifindex")); index && *index > 0 && *index <= UINT32_MAX) {
        queryWifiLink(static_cast<uint32_t>(*index), &facts);
      }
    }
    out.push_back(std::move(facts));
  }
  return out;
}

std::optional<std::string> SystemInfoImpl::bluetoothInterfaceName() {
  const std::string base = "/sys/class/net/";
  for (const auto& name : list(base)) {
    const auto uevent = read(base + name + "/uevent");
    if (uevent && assignment(*uevent, "DEVTYPE") == "bluetooth") return name;
  }
  return std::nullopt;
}

namespace {

std::mutex& processInfoMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<SystemInfo>& processInfoSlot() {
  static std::shared_ptr<SystemInfo> slot;
  return slot;
}

}  // namespace

std::shared_ptr<SystemInfo> processSystemInfo() {
  std::lock_guard<std::mutex> g(processInfoMutex());
  auto& slot = processInfoSlot();
  if (!slot) slot = std::make_shared<SystemInfoImpl>();
  return slot;
}

void setProcessSystemInfo(std::shared_ptr<SystemInfo> info) {
  std::lock_guard<std::mutex> g(processInfoMutex());
  processInfoSlot() = std::move(info);
}

}  // namespace krv::platform
