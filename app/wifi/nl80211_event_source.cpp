// The kernel's Wi-Fi source: details through the system information
// (sysfs and queryWifiLink), events from one generic-netlink socket joined to
// nl80211's "config", "mlme" and "regulatory" multicast groups.
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "app/wifi/wifi_event_source.h"
#include "platform/sysinfo/netlink_messages.h"
#include "platform/sysinfo/system_info.h"

namespace krv::app {

namespace {

constexpr size_t kGenlHeaderSize = 4;  // command, version, reserved

// The family id and multicast groups of nl80211; false when the kernel has none.
bool resolveNl80211(int fd, uint16_t* family, std::map<std::string, uint32_t>* groups) {
  std::vector<uint8_t> request(NLMSG_HDRLEN + kGenlHeaderSize, 0);
  const char name[] = "nl80211";
  platform::appendNetlinkAttribute(&request, CTRL_ATTR_FAMILY_NAME, name, sizeof name);
  auto* header = reinterpret_cast<nlmsghdr*>(request.data());
  header->nlmsg_len = static_cast<uint32_t>(request.size());
  header->nlmsg_type = GENL_ID_CTRL;
  header->nlmsg_flags = NLM_F_REQUEST;
  header->nlmsg_seq = 1;
  request[NLMSG_HDRLEN] = CTRL_CMD_GETFAMILY;
  request[NLMSG_HDRLEN + 1] = 1;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return false;
  std::vector<uint8_t> buffer(16384);
  const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
  if (n <= 0) return false;
  bool found = false;
  platform::forEachNetlinkMessage({buffer.data(), static_cast<size_t>(n)}, [&](const platform::NetlinkMessage& m) {
    if (m.type != GENL_ID_CTRL || m.body.size() < kGenlHeaderSize) return true;
    platform::forEachNetlinkAttribute(m.body.subspan(kGenlHeaderSize), [&](uint16_t type, std::span<const uint8_t> data) {
      if (type == CTRL_ATTR_FAMILY_ID) {
        found = platform::netlinkValue(data, family);
      } else if (type == CTRL_ATTR_MCAST_GROUPS) {
        platform::forEachNetlinkAttribute(data, [&](uint16_t, std::span<const uint8_t> group) {
          std::string groupName;
          uint32_t id = 0;
          platform::forEachNetlinkAttribute(group, [&](uint16_t field, std::span<const uint8_t> value) {
            if (field == CTRL_ATTR_MCAST_GRP_NAME && !value.empty())
              groupName.assign(reinterpret_cast<const char*>(value.data()), ::strnlen(reinterpret_cast<const char*>(value.data()), value.size()));
            if (field == CTRL_ATTR_MCAST_GRP_ID) platform::netlinkValue(value, &id);
          });
          if (!groupName.empty()) (*groups)[groupName] = id;
        });
      }
    });
    return true;
  });
  return found;
}

WifiEventType eventTypeOf(uint8_t command) {
  switch (command) {
    case NL80211_CMD_NEW_INTERFACE:
    case NL80211_CMD_SET_INTERFACE:
    case NL80211_CMD_DEL_INTERFACE: return kWifiEventMode;
    case NL80211_CMD_REG_CHANGE:
    case NL80211_CMD_WIPHY_REG_CHANGE: return kWifiEventCountryCode;
    case NL80211_CMD_CONNECT:
    case NL80211_CMD_ROAM: return kWifiEventSsid;
    default: return kWifiEventLink;
  }
}

class Nl80211WifiEventSource final : public WifiEventSource {
 public:
  ~Nl80211WifiEventSource() override { stopMonitoringAllEvents(); }

  std::shared_ptr<KRVWifiInfo> interfaceWithName(const std::string& name) override {
    for (const auto& facts : platform::processSystemInfo()->wifiInterfaces()) {
      if (facts.interfaceName == name) return KRVWifiInfo::initWithInterface(facts);
    }
    return nullptr;
  }

  WifiEventDelegate* delegate() override {
    std::lock_guard<std::mutex> g(mu_);
    return delegate_;
  }
  void setDelegate(WifiEventDelegate* delegate) override {
    std::lock_guard<std::mutex> g(mu_);
    delegate_ = delegate;
  }

  bool startMonitoringEvent(WifiEventType) override {
    std::lock_guard<std::mutex> g(threadMu_);
    if (socket_ >= 0) return true;
    return open();
  }

  void stopMonitoringAllEvents() override {
    std::lock_guard<std::mutex> g(threadMu_);
    if (socket_ < 0) return;
    const uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
    if (reader_.joinable()) reader_.join();
    ::close(socket_);
    ::close(wake_);
    socket_ = wake_ = -1;
  }

 private:
  bool open() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
    if (fd < 0) return false;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    timeval timeout{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    uint16_t family = 0;
    std::map<std::string, uint32_t> groups;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || !resolveNl80211(fd, &family, &groups)) {
      ::close(fd);
      return false;
    }
    for (const char* group : {"config", "mlme", "regulatory"}) {
      const auto it = groups.find(group);
      if (it == groups.end() ||
          ::setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &it->second, sizeof it->second) != 0) {
        ::close(fd);
        return false;
      }
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0) {
      ::close(fd);
      return false;
    }
    socket_ = fd;
    family_ = family;
    reader_ = std::thread([this, fd, wake = wake_] { readLoop(fd, wake); });
    return true;
  }

  void deliver(WifiEventType type, const std::string& name) {
    std::lock_guard<std::mutex> g(mu_);  // setDelegate waits for a delivery under way
    if (delegate_) delegate_->wifiEvent(type, name);
  }

  void readLoop(int fd, int wake) {
    std::vector<uint8_t> buffer(16384);
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n <= 0) continue;
      platform::forEachNetlinkMessage({buffer.data(), static_cast<size_t>(n)}, [&](const platform::NetlinkMessage& m) {
        if (m.type != family_ || m.body.size() < kGenlHeaderSize) return true;
        const WifiEventType type = eventTypeOf(m.body[0]);
        uint32_t index = 0;
        platform::forEachNetlinkAttribute(m.body.subspan(kGenlHeaderSize), [&](uint16_t attribute, std::span<const uint8_t> data) {
          if (attribute == NL80211_ATTR_IFINDEX) platform::netlinkValue(data, &index);
        });
        char name[IF_NAMESIZE] = {};
        if (index != 0 && ::if_indextoname(index, name) != nullptr) {
          deliver(type, name);
        } else {
          // A change of the whole device (its regulatory domain): every Wi-Fi interface.
          for (const auto& facts : platform::processSystemInfo()->wifiInterfaces()) deliver(type, facts.interfaceName);
        }
        return true;
      });
    }
  }

  std::mutex mu_;  // the delegate, and every delivery
  WifiEventDelegate* delegate_ = nullptr;
  std::mutex threadMu_;  // the socket and the reader
  int socket_ = -1;
  int wake_ = -1;
  uint16_t family_ = 0;
  std::thread reader_;
};

}  // namespace

std::shared_ptr<WifiEventSource> nl80211WifiEventSource() {
  static const std::shared_ptr<WifiEventSource> source = std::make_shared<Nl80211WifiEventSource>();
  return source;
}

}  // namespace krv::app
