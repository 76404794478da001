// The network-interface catalogue and the interface-address list with link
// statistics, in place of the platform's configuration framework (system
// name, Ethernet or not, display name, hardware-address text) and of its
// interface-address enumeration with per-link byte counters. The analytics
// pipeline names and types its adapters from the catalogue and reads their
// byte counts from the list.
//
// InterfaceCatalogue is the interface the callers use; InterfaceCatalogueImpl
// (below) answers for this Linux machine; tests install a double
// (tests/fixtures/fake_interface_catalogue.h). interfaceCatalogue() hands out
// the installed one, or the Linux one when none is installed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace krv::platform {

// One interface of the catalogue.
struct CatalogueInterface {
  std::string bsdName;                         // the system name (eth0, wlan0)
  std::optional<std::string> displayName;      // as people see it
  std::optional<std::string> hardwareAddress;  // "aa:bb:cc:dd:ee:ff"
  bool ethernet = false;                       // the wired-Ethernet type
};

// One entry of the interface-address list. Link entries carry the link's
// cumulative byte counters (32 bits, wrapping); address entries carry none.
struct InterfaceAddressEntry {
  std::string name;
  uint32_t index = 0;  // 0 when the name names no interface any more
  bool hasLinkCounters = false;
  uint32_t txBytes = 0;
  uint32_t rxBytes = 0;
};

class InterfaceCatalogue {
 public:
  virtual ~InterfaceCatalogue() = default;
  // Every network interface of the system; nothing when the catalogue cannot
  // be read.
  virtual std::optional<std::vector<CatalogueInterface>> networkInterfaces() = 0;
  // The interface-address list in the system's order: every interface's link
  // entry before the address entries; nothing when it cannot be read.
  virtual std::optional<std::vector<InterfaceAddressEntry>> interfaceAddresses() = 0;
};

// The catalogue of this Linux machine:
//   catalogue   the links of the calling thread's network namespace
//               (if_nameindex), each described by <root>/sys/class/net/<if>
//               when that entry's "ifindex" is the link's: hardware address
//               from "address"; Ethernet when "type" is 1 (ARPHRD_ETHER)
//               without a "wireless" folder and without DEVTYPE wlan or wwan
//               in "uevent" (so every Ethernet-framed link, veth and bridge
//               too, reads as Ethernet); display name from "ifalias", else
//               the system name. Sysfs shows the namespace it was mounted in,
//               so a process that joined another namespace without mounting
//               its own sees other links there: such a link is described by
//               the kernel instead (SIOCGIFHWADDR; wireless when it answers
//               SIOCGIWNAME), with its system name as display name.
//   addresses   getifaddrs(3) in the calling thread's network namespace:
//               AF_PACKET entries carry the link's rtnl_link_stats and come
//               first.
class InterfaceCatalogueImpl final : public InterfaceCatalogue {
 public:
  explicit InterfaceCatalogueImpl(std::string root = "");

  std::optional<std::vector<CatalogueInterface>> networkInterfaces() override;
  std::optional<std::vector<InterfaceAddressEntry>> interfaceAddresses() override;

 private:
  std::string root_;
};

std::shared_ptr<InterfaceCatalogue> interfaceCatalogue();
// Installs a catalogue (tests); null restores the Linux one.
void setInterfaceCatalogue(std::shared_ptr<InterfaceCatalogue> catalogue);

}  // namespace krv::platform
