#include "platform/route/netlink_translation.h"

#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/route/bsd_messages.h"
#include "platform/sysinfo/netlink_messages.h"

namespace krv::platform {
namespace {

constexpr size_t kNlHeader = sizeof(nlmsghdr);  // 16
constexpr int32_t kNetlinkMaxErrno = 4095;
constexpr size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

template <typename T>
T load(std::span<const uint8_t> bytes, size_t at) {
  T v{};
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

// Calls visit(type, payload) for each attribute of the area; false when an
// attribute is malformed or the visitor refuses one (it returns false).
template <typename Visit>
bool forEachAttribute(std::span<const uint8_t> area, Visit visit) {
  bool accepted = true;
  const bool wellFormed = forEachNetlinkAttribute(area, [&](uint16_t type, std::span<const uint8_t> data) {
    if (accepted) accepted = visit(type, data);
  });
  return wellFormed && accepted;
}

bool isLinkLocal6(const uint8_t* a) { return a[0] == 0xfe && (a[1] & 0xc0) == 0x80; }

// An address attribute of the family as a BSD socket address.
std::optional<BsdSockaddr> ipSockaddr(uint8_t family, std::span<const uint8_t> bytes, uint32_t linkScope) {
  if (family == AF_INET && bytes.size() == 4) return bsdSockaddrInet(bytes.data());
  if (family == AF_INET6 && bytes.size() == 16) {
    return bsdSockaddrInet6(bytes.data(), isLinkLocal6(bytes.data()) ? linkScope : 0);
  }
  return std::nullopt;
}

std::optional<uint32_t> u32Attribute(std::span<const uint8_t> bytes) {
  if (bytes.size() != 4) return std::nullopt;
  return load<uint32_t>(bytes, 0);
}

// --- routes ------------------------------------------------------------------------

struct NextHop {
  uint32_t oif = 0;
  std::optional<BsdSockaddr> gateway;
};

// Gateway from RTA_GATEWAY (family of the route) or RTA_VIA (family given).
bool readGateway(uint16_t type, std::span<const uint8_t> data, uint8_t family, NextHop& hop, bool* bad) {
  if (type == RTA_GATEWAY) {
    hop.gateway = ipSockaddr(family, data, 0);
    if (!hop.gateway) *bad = true;
    return true;
  }
  if (type == RTA_VIA) {
    if (data.size() < 2) {
      *bad = true;
      return true;
    }
    const auto viaFamily = static_cast<uint8_t>(load<uint16_t>(data, 0));
    hop.gateway = ipSockaddr(viaFamily, data.subspan(2), 0);
    if (!hop.gateway) *bad = true;
    return true;
  }
  return false;
}

uint32_t routeFlags(const rtmsg& rt, bool host, bool gateway) {
  uint32_t flags = kRtfUp;
  if (gateway) flags |= kRtfGateway;
  if (host) flags |= kRtfHost;
  switch (rt.rtm_protocol) {
    case RTPROT_KERNEL:
    case RTPROT_RA:
      break;
    case RTPROT_REDIRECT:
      flags |= kRtfDynamic;
      break;
    default:
      flags |= kRtfStatic;  // configured by a person or a daemon
      break;
  }
  switch (rt.rtm_type) {
    case RTN_BLACKHOLE:
      flags |= kRtfBlackhole;
      break;
    case RTN_UNREACHABLE:
    case RTN_PROHIBIT:
      flags |= kRtfReject;
      break;
    case RTN_LOCAL:
      flags |= kRtfLocal;
      break;
    case RTN_BROADCAST:
      flags |= kRtfBroadcast;
      break;
    default:
      break;
  }
  return flags;
}

Status translateRoute(std::span<const uint8_t> body, uint16_t nlType, uint16_t nlFlags, NetlinkOrigin origin,
                      std::vector<uint8_t>& out) {
  if (body.size() < sizeof(rtmsg)) return kStatusCheckFailed;
  const auto rt = load<rtmsg>(body, 0);
  if (rt.rtm_family != AF_INET && rt.rtm_family != AF_INET6) return kStatusUnsupportedInput;
  const uint8_t full = rt.rtm_family == AF_INET ? 32 : 128;
  const size_t addressSize = rt.rtm_family == AF_INET ? 4 : 16;
  if (rt.rtm_dst_len > full) return kStatusCheckFailed;

  std::span<const uint8_t> dst;
  std::span<const uint8_t> prefsrc;
  std::span<const uint8_t> multipath;
  uint32_t table = rt.rtm_table;
  uint32_t priority = 0;
  NextHop single;
  bool bad = false;
  if (body.size() < align4(sizeof(rtmsg))) return kStatusCheckFailed;
  const bool wellFormed = forEachAttribute(body.subspan(align4(sizeof(rtmsg))),
                                           [&](uint16_t type, std::span<const uint8_t> data) {
    if (readGateway(type, data, rt.rtm_family, single, &bad)) return !bad;
    switch (type) {
      case RTA_DST:
        if (data.size() != addressSize) return false;
        dst = data;
        break;
      case RTA_PREFSRC:
        if (data.size() != addressSize) return false;
        prefsrc = data;
        break;
      case RTA_OIF: {
        const auto v = u32Attribute(data);
        if (!v) return false;
        single.oif = *v;
        break;
      }
      case RTA_TABLE: {
        const auto v = u32Attribute(data);
        if (!v) return false;
        table = *v;
        break;
      }
      case RTA_PRIORITY: {
        const auto v = u32Attribute(data);
        if (!v) return false;
        priority = *v;
        break;
      }
      case RTA_MULTIPATH:
        multipath = data;
        break;
      default:
        break;
    }
    return true;
  });
  if (!wellFormed) return kStatusCheckFailed;

  if (table != RT_TABLE_MAIN || rt.rtm_src_len != 0 || (rt.rtm_flags & RTM_F_CLONED)) return kStatusUnsupportedInput;
  switch (rt.rtm_type) {
    case RTN_UNICAST:
    case RTN_LOCAL:
    case RTN_BROADCAST:
    case RTN_BLACKHOLE:
    case RTN_UNREACHABLE:
    case RTN_PROHIBIT:
      break;
    default:
      return kStatusUnsupportedInput;
  }

  std::vector<NextHop> hops;
  if (!multipath.empty()) {
    // struct rtnexthop: u16 length, u8 flags, u8 hops, i32 interface index, then attributes.
    // A last hop whose length is not a multiple of 4 moves pos past the end.
    size_t pos = 0;
    while (pos < multipath.size() && multipath.size() - pos >= 8) {
      const auto length = load<uint16_t>(multipath, pos);
      if (length < 8 || length > multipath.size() - pos) return kStatusCheckFailed;
      NextHop hop;
      hop.oif = load<uint32_t>(multipath, pos + 4);
      bool badHop = false;
      if (!forEachAttribute(multipath.subspan(pos + 8, length - 8), [&](uint16_t type, std::span<const uint8_t> data) {
            readGateway(type, data, rt.rtm_family, hop, &badHop);
            return !badHop;
          })) {
        return kStatusCheckFailed;
      }
      hops.push_back(hop);
      pos += align4(length);
    }
    if (hops.empty()) return kStatusCheckFailed;
  } else {
    hops.push_back(single);
  }

  uint8_t type = kRtmGet;
  if (origin == NetlinkOrigin::kNotification) {
    if (nlType == RTM_DELROUTE) {
      type = kRtmDelete;
    } else {
      type = (nlFlags & NLM_F_REPLACE) ? kRtmChange : kRtmAdd;
    }
  }
  static constexpr uint8_t kZero[16] = {};
  const bool host = rt.rtm_dst_len == full;
  const uint8_t bsdFamily = rt.rtm_family == AF_INET ? kBsdAfInet : kBsdAfInet6;
  std::vector<uint8_t> messages;
  for (const NextHop& hop : hops) {
    if (hop.oif > 0xFFFF) return kStatusUnsupportedInput;
    BsdAddressSet set;
    set.set(kRtaDst, *ipSockaddr(rt.rtm_family, dst.empty() ? std::span<const uint8_t>(kZero, addressSize) : dst,
                                 hop.oif));
    if (hop.gateway) {
      BsdSockaddr gateway = *hop.gateway;
      if (gateway.bytes[1] == kBsdAfInet6 && isLinkLocal6(&gateway.bytes[8])) std::memcpy(&gateway.bytes[24], &hop.oif, 4);
      set.set(kRtaGateway, gateway);
    } else if (hop.oif != 0) {
      set.set(kRtaGateway, bsdSockaddrLink(static_cast<uint16_t>(hop.oif), 0, {}));
    }
    if (!host) set.set(kRtaNetmask, bsdNetmask(bsdFamily, rt.rtm_dst_len));
    if (!prefsrc.empty()) set.set(kRtaIfa, *ipSockaddr(rt.rtm_family, prefsrc, hop.oif));
    appendRouteMessage(messages, type, static_cast<uint16_t>(hop.oif), routeFlags(rt, host, hop.gateway.has_value()),
                       set, priority);
  }
  out.insert(out.end(), messages.begin(), messages.end());
  return kStatusSuccess;
}

// --- addresses -----------------------------------------------------------------------

Status translateAddress(std::span<const uint8_t> body, uint16_t nlType, std::vector<uint8_t>& out) {
  if (body.size() < sizeof(ifaddrmsg)) return kStatusCheckFailed;
  const auto ifa = load<ifaddrmsg>(body, 0);
  if (ifa.ifa_family != AF_INET && ifa.ifa_family != AF_INET6) return kStatusUnsupportedInput;
  const size_t addressSize = ifa.ifa_family == AF_INET ? 4 : 16;
  if (ifa.ifa_prefixlen > addressSize * 8) return kStatusCheckFailed;
  if (ifa.ifa_index == 0 || ifa.ifa_index > 0xFFFF) return kStatusUnsupportedInput;

  std::span<const uint8_t> address;
  std::span<const uint8_t> local;
  std::span<const uint8_t> broadcast;
  std::string_view label;
  const bool wellFormed = forEachAttribute(body.subspan(align4(sizeof(ifaddrmsg))),
                                           [&](uint16_t type, std::span<const uint8_t> data) {
    switch (type) {
      case IFA_ADDRESS:
        if (data.size() != addressSize) return false;
        address = data;
        break;
      case IFA_LOCAL:
        if (data.size() != addressSize) return false;
        local = data;
        break;
      case IFA_BROADCAST:
        if (data.size() != addressSize) return false;
        broadcast = data;
        break;
      case IFA_LABEL: {
        const auto* text = reinterpret_cast<const char*>(data.data());
        label = std::string_view(text, strnlen(text, data.size()));
        break;
      }
      default:
        break;
    }
    return true;
  });
  if (!wellFormed) return kStatusCheckFailed;
  if (local.empty()) local = address;
  if (local.empty()) return kStatusCheckFailed;
  // A point-to-point address names its peer in IFA_ADDRESS.
  if (broadcast.empty() && !address.empty() && std::memcmp(address.data(), local.data(), addressSize) != 0) {
    broadcast = address;
  }

  const uint8_t bsdFamily = ifa.ifa_family == AF_INET ? kBsdAfInet : kBsdAfInet6;
  BsdAddressSet set;
  set.set(kRtaNetmask, bsdNetmask(bsdFamily, ifa.ifa_prefixlen));
  set.set(kRtaIfp, bsdSockaddrLink(static_cast<uint16_t>(ifa.ifa_index), 0, label));
  set.set(kRtaIfa, *ipSockaddr(ifa.ifa_family, local, ifa.ifa_index));
  if (!broadcast.empty()) set.set(kRtaBrd, *ipSockaddr(ifa.ifa_family, broadcast, ifa.ifa_index));
  appendAddressMessage(out, nlType == RTM_DELADDR ? kRtmDelAddr : kRtmNewAddr, static_cast<uint16_t>(ifa.ifa_index),
                       kRtfUp, set);
  return kStatusSuccess;
}

// --- links -------------------------------------------------------------------------

uint32_t bsdInterfaceFlags(uint32_t linuxFlags) {
  static constexpr struct {
    uint32_t linuxFlag;
    uint32_t bsd;
  } kMap[] = {{IFF_UP, kIffUp},           {IFF_BROADCAST, kIffBroadcast}, {IFF_LOOPBACK, kIffLoopback},
              {IFF_POINTOPOINT, kIffPointToPoint}, {IFF_RUNNING, kIffRunning}, {IFF_NOARP, kIffNoArp},
              {IFF_PROMISC, kIffPromisc}, {IFF_ALLMULTI, kIffAllMulti}, {IFF_MULTICAST, kIffMulticast}};
  uint32_t bsd = 0;
  for (const auto& m : kMap) {
    if (linuxFlags & m.linuxFlag) bsd |= m.bsd;
  }
  return bsd;
}

uint8_t bsdInterfaceType(uint16_t arphrd) {
  switch (arphrd) {
    case ARPHRD_ETHER:
      return kIftEthernet;
    case ARPHRD_LOOPBACK:
      return kIftLoopback;
    default:
      return kIftOther;
  }
}

Status translateLink(std::span<const uint8_t> body, uint16_t nlType, std::vector<uint8_t>& out) {
  if (body.size() < sizeof(ifinfomsg)) return kStatusCheckFailed;
  const auto ifi = load<ifinfomsg>(body, 0);
  if (ifi.ifi_index <= 0 || ifi.ifi_index > 0xFFFF) return kStatusUnsupportedInput;
  BsdInterfaceData data;
  data.type = bsdInterfaceType(ifi.ifi_type);
  const bool wellFormed = forEachAttribute(body.subspan(align4(sizeof(ifinfomsg))),
                                           [&](uint16_t type, std::span<const uint8_t> value) {
    if (type == IFLA_MTU) {
      const auto v = u32Attribute(value);
      if (!v) return false;
      data.mtu = *v;
    }
    return true;
  });
  if (!wellFormed) return kStatusCheckFailed;
  uint32_t flags = bsdInterfaceFlags(ifi.ifi_flags);
  if (nlType == RTM_DELLINK) flags &= ~(kIffUp | kIffRunning);
  appendInterfaceMessage(out, static_cast<uint16_t>(ifi.ifi_index), flags, data);
  return kStatusSuccess;
}

// One message of a walk.
Status translateBody(const NetlinkMessage& m, NetlinkOrigin origin, std::vector<uint8_t>& out) {
  switch (m.type) {
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
      return translateRoute(m.body, m.type, m.flags, origin, out);
    case RTM_NEWADDR:
    case RTM_DELADDR:
      return translateAddress(m.body, m.type, out);
    case RTM_NEWLINK:
    case RTM_DELLINK:
      return translateLink(m.body, m.type, out);
    default:
      return kStatusUnsupportedInput;
  }
}

}  // namespace

Status translateNetlinkMessage(std::span<const uint8_t> message, NetlinkOrigin origin, std::vector<uint8_t>& out) {
  if (message.size() < kNlHeader) return kStatusCheckFailed;
  const auto header = load<nlmsghdr>(message, 0);
  if (header.nlmsg_len < kNlHeader || header.nlmsg_len > message.size()) return kStatusCheckFailed;
  Status result = kStatusCheckFailed;
  forEachNetlinkMessage(message.first(header.nlmsg_len), [&](const NetlinkMessage& m) {
    result = translateBody(m, origin, out);
    return false;  // the first message only
  });
  return result;
}

Status translateNetlinkBuffer(std::span<const uint8_t> bytes, NetlinkOrigin origin, std::vector<uint8_t>& out,
                              NetlinkWalkResult* result) {
  NetlinkWalkResult local;
  NetlinkWalkResult& r = result ? *result : local;
  const bool wellFormed = forEachNetlinkMessage(bytes, [&](const NetlinkMessage& m) {
    if (m.flags & NLM_F_DUMP_INTR) r.interrupted = true;
    if (m.type == NLMSG_DONE) {
      r.done = true;
    } else if (m.type == NLMSG_ERROR) {
      int32_t code = 0;
      // The kernel sends -errno; a code below -4095 (its largest error
      // number) names no error and is reported as a protocol error.
      if (netlinkValue(m.body, &code) && code < 0) r.error = code >= -kNetlinkMaxErrno ? -code : EPROTO;
    } else if (succeeded(translateBody(m, origin, out))) {
      ++r.translated;
    } else {
      ++r.skipped;
    }
    return true;
  });
  return wellFormed ? kStatusSuccess : kStatusCheckFailed;
}

}  // namespace krv::platform
