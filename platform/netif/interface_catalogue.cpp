#include "platform/netif/interface_catalogue.h"

#include <ifaddrs.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace krv::platform {
namespace {

constexpr int kCatalogueArphrdEther = 1;
constexpr int kCatalogueArphrdLoopback = 772;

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

// A link's type and hardware address from the kernel of the calling
// thread's namespace, for a link its sysfs does not show: Ethernet when the
// hardware type is ARPHRD_ETHER and the link answers no wireless request.
// The alias is not known this way; the display name stays the system name.
void linkFacts(const std::string& name, CatalogueInterface* item) {
  if (name.empty() || name.size() >= IFNAMSIZ) return;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  if (::ioctl(fd, SIOCGIFHWADDR, &request) == 0) {
    const int family = request.ifr_hwaddr.sa_family;
    const auto* mac = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
    if (family == kCatalogueArphrdEther || family == kCatalogueArphrdLoopback) {
      char text[18];
      std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
      item->hardwareAddress = text;
    }
    if (family == kCatalogueArphrdEther) {
      iwreq wireless{};
      std::memcpy(wireless.ifr_name, name.data(), name.size());
      item->ethernet = ::ioctl(fd, SIOCGIWNAME, &wireless) != 0;
    }
  }
  ::close(fd);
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
  // The links are this namespace's (the kernel's name index); sysfs is read
  // for a link only where its entry carries the link's index, since a sysfs
  // mounted in another namespace (a process that joined this one without
  // mounting its own) lists other links, or none of these.
  struct if_nameindex* links = ::if_nameindex();
  if (!links) return std::nullopt;
  const std::string folder = root_ + "/sys/class/net";
  std::vector<CatalogueInterface> result;
  for (const struct if_nameindex* entry = links; entry->if_index != 0 && entry->if_name; ++entry) {
    const std::string name = entry->if_name;
    const std::string base = folder + "/" + name;
    CatalogueInterface item;
    item.bsdName = name;
    item.displayName = name;
    const auto sysfsIndex = sysfsFirstLine(base + "/ifindex");
    if (sysfsIndex && std::strtoul(sysfsIndex->c_str(), nullptr, 10) == entry->if_index) {
      int type = -1;
      if (const auto text = sysfsFirstLine(base + "/type")) {
        std::istringstream(*text) >> type;
      }
      const std::string devtype = sysfsDeviceType(base + "/uevent");
      item.ethernet =
          type == kCatalogueArphrdEther && !sysfsIsDirectory(base + "/wireless") && devtype != "wlan" && devtype != "wwan";
      if (auto address = sysfsFirstLine(base + "/address"); address && !address->empty()) item.hardwareAddress = *address;
      if (const auto alias = sysfsFirstLine(base + "/ifalias"); alias && !alias->empty()) item.displayName = *alias;
    } else {
      linkFacts(name, &item);
    }
    result.push_back(std::move(item));
  }
  ::if_freenameindex(links);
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
