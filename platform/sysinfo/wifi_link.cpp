#include "platform/sysinfo/wifi_link.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/sysinfo/netlink_messages.h"
#include "base/text/utf.h"

namespace krv::platform {

namespace {

constexpr int64_t kPhyModeOfdm = 1;  // 802.11a
constexpr int64_t kPhyModeDsss = 2;  // 802.11b
constexpr int64_t kPhyModeErp = 3;   // 802.11g
constexpr int64_t kPhyMode11n = 4;
constexpr int64_t kPhyMode11ac = 5;
constexpr int64_t kPhyMode11ax = 6;

std::vector<uint8_t> genlRequest(uint16_t family, uint8_t command, uint16_t flags, uint32_t sequence,
                                 const std::function<void(std::vector<uint8_t>*)>& attributes) {
  std::vector<uint8_t> out(NLMSG_HDRLEN + GENL_HDRLEN, 0);
  genlmsghdr genl{};
  genl.cmd = command;
  genl.version = 1;
  std::memcpy(out.data() + NLMSG_HDRLEN, &genl, sizeof genl);
  if (attributes) attributes(&out);
  nlmsghdr header{};
  header.nlmsg_len = static_cast<uint32_t>(out.size());
  header.nlmsg_type = family;
  header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  header.nlmsg_seq = sequence;
  std::memcpy(out.data(), &header, sizeof header);
  return out;
}

// One request and its answers on a generic-netlink socket: `answer` gets the
// attributes of each answer message. False when the socket fails, the kernel
// answers with an error or a message is malformed.
class GenlSocket {
 public:
  GenlSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC)) {
    if (fd_ >= 0) {
      timeval timeout{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
  }
  ~GenlSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  GenlSocket(const GenlSocket&) = delete;
  GenlSocket& operator=(const GenlSocket&) = delete;

  bool transact(uint16_t family, uint8_t command, uint16_t flags,
                const std::function<void(std::vector<uint8_t>*)>& attributes,
                const std::function<bool(std::span<const uint8_t>)>& answer) {
    if (fd_ < 0) return false;
    static std::atomic<uint32_t> nextSequence{1};
    const uint32_t sequence = nextSequence.fetch_add(1);
    const auto request = genlRequest(family, command, flags, sequence, attributes);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(request.size())) {
      return false;
    }
    const bool dump = (flags & NLM_F_DUMP) != 0;
    alignas(nlmsghdr) static thread_local uint8_t buffer[32768];
    for (int datagrams = 0; datagrams < 256; ++datagrams) {
      sockaddr_nl from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      if (from.nl_pid != 0) continue;
      bool done = false, ok = true;
      const bool wellFormed = forEachNetlinkMessage(
          std::span<const uint8_t>(buffer, static_cast<size_t>(n)), [&](const NetlinkMessage& m) {
            if (m.sequence != sequence) return true;  // an answer to an older request
            if (m.type == NLMSG_DONE) {
              done = true;
              return false;
            }
            if (m.type == NLMSG_ERROR) {
              nlmsgerr error{};
              ok = netlinkValue(m.body, &error) && error.error == 0;
              done = true;
              return false;
            }
            if (m.body.size() < GENL_HDRLEN || !answer(m.body.subspan(GENL_HDRLEN))) ok = false;
            if (!dump) done = true;
            return !done;
          });
      if (!wellFormed) return false;
      if (done) return ok;
    }
    return false;
  }

 private:
  int fd_;
};

bool nl80211Family(GenlSocket& socket, uint16_t* family) {
  bool found = false;
  const bool ok = socket.transact(
      GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 0,
      [](std::vector<uint8_t>* out) { appendNetlinkAttribute(out, CTRL_ATTR_FAMILY_NAME, "nl80211", 8); },
      [&](std::span<const uint8_t> attributes) {
        return forEachNetlinkAttribute(attributes, [&](uint16_t type, std::span<const uint8_t> data) {
          if (type == CTRL_ATTR_FAMILY_ID) found = netlinkValue(data, family);
        });
      });
  return ok && found;
}

std::string macText(std::span<const uint8_t> data) {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", data[0], data[1], data[2], data[3], data[4],
                data[5]);
  return text;
}

}  // namespace

int64_t wifiChannelOfFrequency(uint32_t f) {
  if (f == 2484) return 14;
  if (f > 2407 && f < 2484) return (f - 2407) / 5;
  if (f >= 4910 && f <= 4980) return (f - 4000) / 5;
  if (f > 5000 && f < 5950) return (f - 5000) / 5;
  if (f == 5935) return 2;
  if (f > 5950 && f <= 7115) return (f - 5950) / 5;
  if (f >= 58320 && f <= 70200) return (f - 56160) / 2160;
  return 0;
}

int64_t wifiMilliwattsOfLevel(int32_t mbm) { return std::llround(std::pow(10.0, mbm / 1000.0)); }

bool readWifiInterfaceAttributes(std::span<const uint8_t> attributes, WifiInterfaceFacts* facts,
                                 uint32_t* frequency) {
  bool ok = true;
  const bool walked = forEachNetlinkAttribute(attributes, [&](uint16_t type, std::span<const uint8_t> data) {
    if (type == NL80211_ATTR_SSID) {
      if (data.size() <= 32 && isValidUtf8(reinterpret_cast<const char*>(data.data()), data.size())) {
        facts->ssid = std::string(data.begin(), data.end());
      }
    } else if (type == NL80211_ATTR_WIPHY_FREQ) {
      ok = ok && netlinkValue(data, frequency);
      if (ok) facts->channel = wifiChannelOfFrequency(*frequency);
    } else if (type == NL80211_ATTR_WIPHY_TX_POWER_LEVEL) {
      int32_t mbm = 0;
      ok = ok && netlinkValue(data, &mbm);
      if (ok) facts->transmitPower = wifiMilliwattsOfLevel(mbm);
    }
  });
  return walked && ok;
}

bool readWifiStationAttributes(std::span<const uint8_t> attributes, uint32_t frequency, WifiInterfaceFacts* facts) {
  bool ok = true;
  auto readRate = [&](std::span<const uint8_t> rate) {
    uint32_t rate32 = 0;
    uint16_t rate16 = 0;
    int64_t mode = 0;
    const bool walked = forEachNetlinkAttribute(rate, [&](uint16_t type, std::span<const uint8_t> data) {
      if (type == NL80211_RATE_INFO_BITRATE32) {
        ok = ok && netlinkValue(data, &rate32);
      } else if (type == NL80211_RATE_INFO_BITRATE) {
        ok = ok && netlinkValue(data, &rate16);
      } else if (type == NL80211_RATE_INFO_HE_MCS) {
        mode = kPhyMode11ax;
      } else if (type == NL80211_RATE_INFO_VHT_MCS && mode < kPhyMode11ac) {
        mode = kPhyMode11ac;
      } else if (type == NL80211_RATE_INFO_MCS && mode < kPhyMode11n) {
        mode = kPhyMode11n;
      }
    });
    ok = ok && walked;
    const uint32_t units = rate32 ? rate32 : rate16;  // 100 kbit/s
    if (units) facts->transmitRate = units / 10.0;
    if (mode == 0 && units) {
      if (frequency >= 4900) {
        mode = kPhyModeOfdm;
      } else {
        mode = (units == 10 || units == 20 || units == 55 || units == 110) ? kPhyModeDsss : kPhyModeErp;
      }
    }
    if (mode) facts->phyMode = mode;
  };
  const bool walked = forEachNetlinkAttribute(attributes, [&](uint16_t type, std::span<const uint8_t> data) {
    if (type == NL80211_ATTR_MAC) {
      if (data.size() >= 6) {
        facts->bssid = macText(data);
      } else {
        ok = false;
      }
    } else if (type == NL80211_ATTR_STA_INFO) {
      ok = ok && forEachNetlinkAttribute(data, [&](uint16_t infoType, std::span<const uint8_t> info) {
             if (infoType == NL80211_STA_INFO_SIGNAL) {
               int8_t signal = 0;
               ok = ok && netlinkValue(info, &signal);
               if (ok) facts->rssi = signal;
             } else if (infoType == NL80211_STA_INFO_TX_BITRATE) {
               readRate(info);
             }
           });
    }
  });
  return walked && ok;
}

bool readWifiRegulatoryAttributes(std::span<const uint8_t> attributes, WifiInterfaceFacts* facts) {
  return forEachNetlinkAttribute(attributes, [&](uint16_t type, std::span<const uint8_t> data) {
    if (type != NL80211_ATTR_REG_ALPHA2 || data.size() < 2) return;
    const std::string code(reinterpret_cast<const char*>(data.data()), 2);
    if (std::isupper(static_cast<unsigned char>(code[0])) && std::isupper(static_cast<unsigned char>(code[1]))) {
      facts->countryCode = code;
    }
  });
}

Status queryWifiLink(uint32_t interfaceIndex, WifiInterfaceFacts* facts) {
  GenlSocket socket;
  uint16_t family = 0;
  if (!nl80211Family(socket, &family)) return kStatusFail;
  auto index = [&](std::vector<uint8_t>* out) {
    appendNetlinkAttribute(out, NL80211_ATTR_IFINDEX, &interfaceIndex, sizeof interfaceIndex);
  };
  uint32_t frequency = 0;
  if (!socket.transact(family, NL80211_CMD_GET_INTERFACE, 0, index, [&](std::span<const uint8_t> attributes) {
        return readWifiInterfaceAttributes(attributes, facts, &frequency);
      })) {
    return kStatusFail;
  }
  bool first = true;  // a client has one station: its access point
  socket.transact(family, NL80211_CMD_GET_STATION, NLM_F_DUMP, index, [&](std::span<const uint8_t> attributes) {
    if (!first) return true;
    first = false;
    return readWifiStationAttributes(attributes, frequency, facts);
  });
  socket.transact(family, NL80211_CMD_GET_REG, 0, nullptr, [&](std::span<const uint8_t> attributes) {
    return readWifiRegulatoryAttributes(attributes, facts);
  });
  return kStatusSuccess;
}

}  // namespace krv::platform
