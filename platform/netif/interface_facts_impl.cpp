#include "platform/netif/interface_facts_impl.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/netif/resolver_config.h"
#include "platform/route/routing_system.h"

namespace krv::platform {
namespace {

std::atomic<InterfaceFacts*> g_installedInterfaceFacts{nullptr};

// A fresh AF_INET datagram socket for one ioctl; -1 with errno on failure.
class QuerySocket {
 public:
  QuerySocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~QuerySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool validName(const std::string& name) {
  return !name.empty() && name.size() < IFNAMSIZ && name.find('/') == std::string::npos && name != "." && name != "..";
}

ifreq requestFor(const std::string& name) {
  ifreq r{};
  std::memcpy(r.ifr_name, name.data(), std::min(name.size(), sizeof r.ifr_name - 1));
  return r;
}

QueryFailure ioctlQuery(const std::string& name, unsigned long request, ifreq* r) {
  if (!validName(name)) return {QueryFailure::kRequest, ENODEV};
  QuerySocket s;
  if (s.fd() < 0) return {QueryFailure::kSocket, errno};
  *r = requestFor(name);
  if (ioctl(s.fd(), request, r) != 0) return {QueryFailure::kRequest, errno};
  return {};
}

// Link speed in bits per second from the ethtool ioctl; 0 when not known.
uint64_t linkSpeed(const std::string& name) {
  if (!validName(name)) return 0;
  QuerySocket s;
  if (s.fd() < 0) return 0;
  ethtool_cmd cmd{};
  cmd.cmd = ETHTOOL_GSET;
  ifreq r = requestFor(name);
  r.ifr_data = reinterpret_cast<char*>(&cmd);
  if (ioctl(s.fd(), SIOCETHTOOL, &r) != 0) return 0;
  const uint32_t mbps = ethtool_cmd_speed(&cmd);
  if (mbps == 0 || mbps == static_cast<uint32_t>(SPEED_UNKNOWN)) return 0;
  return uint64_t{mbps} * 1000000u;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream f(path);
  if (!f) return std::nullopt;
  std::string text(4096, '\0');
  f.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(f.gcount()));
  return text;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Address bytes and scope of a name-server text ("192.0.2.1", "fe80::1%eth0").
bool parseServer(const std::string& text, uint16_t* family, uint8_t bytes[16], uint32_t* scope) {
  std::string address = text;
  *scope = 0;
  const size_t percent = address.find('%');
  if (percent != std::string::npos) {
    const std::string zone = address.substr(percent + 1);
    address.resize(percent);
    *scope = if_nametoindex(zone.c_str());
    if (*scope == 0 && !zone.empty() && zone.find_first_not_of("0123456789") == std::string::npos) {
      *scope = static_cast<uint32_t>(std::strtoul(zone.c_str(), nullptr, 10));
    }
  }
  if (inet_pton(AF_INET, address.c_str(), bytes) == 1) {
    *family = 2;
    return true;
  }
  if (inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
    *family = 23;
    return true;
  }
  return false;
}

}  // namespace

Status InterfaceFactsImpl::interfaceList(std::vector<InterfaceEntry>& out) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return statusFromSystemCode(static_cast<uint32_t>(errno));
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    InterfaceEntry e;
    if (a->ifa_name) {
      e.name = a->ifa_name;
      // An IPv4 address label ("eth0:1") names its interface before the colon.
      const size_t colon = e.name.find(':');
      if (colon != std::string::npos) e.name.resize(colon);
    }
    e.flags = a->ifa_flags & (IFF_UP | IFF_LOOPBACK | IFF_RUNNING);
    const int family = a->ifa_addr ? a->ifa_addr->sa_family : AF_UNSPEC;
    // A link without a hardware address (a TUN device) has its link entry
    // without an address, but with its statistics.
    if (family == AF_PACKET || (!a->ifa_addr && a->ifa_data)) {
      e.kind = InterfaceEntryKind::kLink;
      if (a->ifa_data) {
        InterfaceLinkData link;
        ifreq r{};
        if (!ioctlQuery(e.name, SIOCGIFMTU, &r).failed()) link.mtu = static_cast<uint32_t>(r.ifr_mtu);
        link.baudRate = linkSpeed(e.name);
        e.link = link;
      }
    } else if (family == AF_INET) {
      e.kind = InterfaceEntryKind::kIpv4;
      std::memcpy(e.address.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
      if (a->ifa_netmask) {
        std::array<uint8_t, 16> mask{};
        std::memcpy(mask.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr, 4);
        e.netmask = mask;
      }
    } else if (family == AF_INET6) {
      e.kind = InterfaceEntryKind::kIpv6;
      std::memcpy(e.address.data(), &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
      if (a->ifa_netmask) {
        std::array<uint8_t, 16> mask{};
        std::memcpy(mask.data(), &reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask)->sin6_addr, 16);
        e.netmask = mask;
      }
    }
    out.push_back(std::move(e));
  }
  freeifaddrs(list);
  return kStatusSuccess;
}

QueryFailure InterfaceFactsImpl::queryMtu(const std::string& name, uint32_t* mtu) {
  ifreq r{};
  const QueryFailure f = ioctlQuery(name, SIOCGIFMTU, &r);
  if (!f.failed() && mtu) *mtu = static_cast<uint32_t>(r.ifr_mtu);
  return f;
}

QueryFailure InterfaceFactsImpl::queryNetmask(const std::string& name, std::array<uint8_t, 4>* mask) {
  ifreq r{};
  const QueryFailure f = ioctlQuery(name, SIOCGIFNETMASK, &r);
  if (!f.failed() && mask) std::memcpy(mask->data(), &reinterpret_cast<const sockaddr_in*>(&r.ifr_netmask)->sin_addr, 4);
  return f;
}

QueryFailure InterfaceFactsImpl::queryFunctionalType(const std::string& name, uint32_t* type) {
  ifreq r{};
  const QueryFailure f = ioctlQuery(name, SIOCGIFFLAGS, &r);
  if (f.failed()) return f;
  uint32_t t = kFunctionalTypeUnknown;
  if (r.ifr_flags & IFF_LOOPBACK) {
    t = kFunctionalTypeLoopback;
  } else {
    t = sysfsFunctionalType(name, if_nametoindex(name.c_str()));
  }
  if (type) *type = t;
  return {};
}

uint32_t InterfaceFactsImpl::sysfsFunctionalType(const std::string& name, uint32_t index) const {
  if (!validName(name) || index == 0) return kFunctionalTypeUnknown;
  const std::string folder = sysRoot_ + "/sys/class/net/" + name;
  // /sys shows the namespace it was mounted in: only an entry with this
  // namespace's index describes this interface.
  const auto ifindex = readFile(folder + "/ifindex");
  if (!ifindex || std::strtoul(ifindex->c_str(), nullptr, 10) != index) return kFunctionalTypeUnknown;
  const std::string uevent = readFile(folder + "/uevent").value_or("");
  if (exists(folder + "/wireless") || exists(folder + "/phy80211") || uevent.find("DEVTYPE=wlan") != std::string::npos) {
    return name.rfind("p2p", 0) == 0 ? kFunctionalTypeWifiPeerToPeer : kFunctionalTypeWifi;
  }
  if (uevent.find("DEVTYPE=wwan") != std::string::npos) return kFunctionalTypeCellular;
  return kFunctionalTypeUnknown;
}

std::string InterfaceFactsImpl::indexToName(uint32_t index) {
  char name[IF_NAMESIZE] = {};
  return index != 0 && if_indextoname(index, name) ? name : "";
}

uint32_t InterfaceFactsImpl::nameToIndex(const std::string& name) { return if_nametoindex(name.c_str()); }

std::vector<std::string> InterfaceFactsImpl::dnsServers(uint32_t ifIndex, const std::string&) {
  std::vector<std::string> out;
  ResolverSettings settings;
  if (failed(resolverConfig().read(&settings))) return out;
  for (const std::string& server : settings.nameservers) {
    uint16_t family = 0;
    uint8_t bytes[16] = {};
    uint32_t scope = 0;
    uint32_t through = 0;
    if (!parseServer(server, &family, bytes, &scope)) continue;
    if (scope != 0) {
      through = scope;  // a scoped link-local server is reached on its link
    } else if (failed(routingSystem().outputInterface(family, bytes, 0, &through))) {
      continue;
    }
    if (through == ifIndex) out.push_back(server);
  }
  return out;
}

InterfaceFacts& interfaceFacts() {
  if (InterfaceFacts* f = g_installedInterfaceFacts.load(std::memory_order_acquire)) return *f;
  static InterfaceFactsImpl system;
  return system;
}

void setInterfaceFacts(InterfaceFacts* facts) { g_installedInterfaceFacts.store(facts, std::memory_order_release); }

}  // namespace krv::platform
