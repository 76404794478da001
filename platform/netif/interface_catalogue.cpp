#include "platform/netif/interface_catalogue.h"

#include <dirent.h>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>

namespace krv::platform {
namespace {

constexpr int kCatalogueArphrdEther = 1;

// The first line of a small sysfs file, without its line end; nothing when
// it cannot be read.
std::optional<std::string> sysfsFirstLine(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  if (in.bad()) return std::nullopt;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// The DEVTYPE of a "uevent" file ("" when it has none).
std::string sysfsDeviceType(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("DEVTYPE=", 0) == 0) return line.substr(8);
  }
  return {};
}

bool sysfsIsDirectory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct CatalogueSlot {
  std::mutex lock;
  std::shared_ptr<InterfaceCatalogue> installed;
};

CatalogueSlot& catalogueSlot() {
  static CatalogueSlot slot;
  return slot;
}

}  // namespace

InterfaceCatalogueImpl::InterfaceCatalogueImpl(std::string root) : root_(std::move(root)) {}

std::optional<std::vector<CatalogueInterface>> InterfaceCatalogueImpl::networkInterfaces() {
  const std::string folder = root_ + "/sys/class/net";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  std::vector<CatalogueInterface> result;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name.empty()) continue;
    const std::string base = folder + "/" + name;
    CatalogueInterface item;
    item.bsdName = name;
    int type = -1;
    if (const auto text = sysfsFirstLine(base + "/type")) {
      std::istringstream(*text) >> type;
    }
    const std::string devtype = sysfsDeviceType(base + "/uevent");
    item.ethernet = type == kCatalogueArphrdEther && !sysfsIsDirectory(base + "/wireless") && devtype != "wlan" && devtype != "wwan";
    if (auto address = sysfsFirstLine(base + "/address"); address && !address->empty()) item.hardwareAddress = *address;
    const auto alias = sysfsFirstLine(base + "/ifalias");
    item.displayName = alias && !alias->empty() ? *alias : name;
    result.push_back(std::move(item));
  }
  ::closedir(dir);
  return result;
}

std::optional<std::vector<InterfaceAddressEntry>> InterfaceCatalogueImpl::interfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddressEntry> result;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    InterfaceAddressEntry entry;
    if (a->ifa_name) {
      entry.name = a->ifa_name;
      entry.index = ::if_nametoindex(a->ifa_name);
    }
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_PACKET && a->ifa_data) {
      const auto* stats = static_cast<const rtnl_link_stats*>(a->ifa_data);
      entry.hasLinkCounters = true;
      entry.txBytes = stats->tx_bytes;
      entry.rxBytes = stats->rx_bytes;
    }
    result.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return result;
}

std::shared_ptr<InterfaceCatalogue> interfaceCatalogue() {
  CatalogueSlot& slot = catalogueSlot();
  std::lock_guard guard(slot.lock);
  if (!slot.installed) slot.installed = std::make_shared<InterfaceCatalogueImpl>();
  return slot.installed;
}

void setInterfaceCatalogue(std::shared_ptr<InterfaceCatalogue> catalogue) {
  CatalogueSlot& slot = catalogueSlot();
  std::lock_guard guard(slot.lock);
  slot.installed = std::move(catalogue);
}

}  // namespace krv::platform
