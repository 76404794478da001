// The events of the multicast membership proxy (category 172). Owned by the
// policy engine's multicast proxy.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::policy {

#define KRV_MCAST_EVENTS(EVENT)                                                                                    \
  EVENT(EV_QZ_CLIENT_MULTICAST_GROUP_POLICY_ALLOW, 172, 30059, "Multicast group %1$s reported again",             \
        ::krv::evt::SockAddress)                                                                                    \
  EVENT(EV_QZ_CLIENT_MULTICAST_GROUP_POLICY_CHANGE, 172, 30060, "Multicast group %1$s no longer allowed: left",   \
        ::krv::evt::SockAddress)                                                                                    \
  EVENT(EV_QZ_CLIENT_MULTICAST_GROUP_POLICY_BLOCK, 172, 30061, "Multicast group %1$s refused",                    \
        ::krv::evt::SockAddress)                                                                                    \
  EVENT(EV_QZ_CLIENT_MULTICAST_GROUP_JOIN, 172, 30062, "Multicast group %1$s joined", ::krv::evt::SockAddress)    \
  EVENT(EV_QZ_CLIENT_MULTICAST_GROUP_LEAVE, 172, 30063, "Multicast group %1$s left", ::krv::evt::SockAddress)     \
  EVENT(EV_QZ_CLIENT_MULTICAST_GROUP_MEMBERSHIP_REPORT, 172, 30064,                                               \
        "Multicast membership report: family %1$s, %2$s groups", ::krv::evt::Unsigned, ::krv::evt::Unsigned)       \
  EVENT(EV_QZ_CLIENT_MULTICAST_GROUP_TIMEOUT, 172, 30065, "Multicast group %1$s not reported: left",              \
        ::krv::evt::SockAddress)
KRV_DECLARE_EVENTS(kMcastEvents, KRV_MCAST_EVENTS)

}  // namespace krv::policy
