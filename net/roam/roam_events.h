// The events of the roam interface table, its ranking and its queries
// (category 183 for the table and the interface trace, 171 for the ranking
// trace and the best-interface queries). Owned by the network-interface code.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::roam {

constexpr uint32_t kRoamEventCategory = 183;
constexpr uint32_t kRoamQueryEventCategory = 171;

#define KRV_ROAM_EVENTS(EVENT)                                                                                   \
  EVENT(EV_ROAM_INTERFACE_CHANGE, 183, 12002, "Roam: the interfaces changed; refreshing the interface table")  \
  EVENT(EV_ROAM_IGNORE_REFRESH, 183, 12061, "Roam: interface table not copied: %1$s", ::krv::evt::Text)        \
  EVENT(EV_ROAM_IFACE_TABLE_REFRESH_NO_ACTION, 183, 12151,                                                     \
        "Roam: interface table refreshed, nothing to act on")                                                  \
  EVENT(EV_ROAM_IFACE_TABLE_REFRESH_ROLL_VNIC, 183, 12152,                                                     \
        "Roam: interface table refreshed (%1$s); updating the virtual adapter's routes", ::krv::evt::Text)     \
  EVENT(EV_ROAM_IFACE_TABLE_REFRESH_AND_SIGNAL_AND_UPDATE_VNIC, 183, 12163,                                    \
        "Roam: interface table refreshed (%1$s); notifying the listeners", ::krv::evt::Text)                   \
  EVENT(EV_ROAM_ADDRESS_CHANGED, 183, 12029, "Roam: interface %1$s address %2$s changed (%3$s)",              \
        ::krv::evt::Wide, ::krv::evt::NetAddress, ::krv::evt::Text)                                            \
  EVENT(EV_ROAM_ADD_INTERFACE, 183, 12030, "Roam: interface %1$s (%2$s, index %3$s) is up", ::krv::evt::Wide, \
        ::krv::evt::HwAddress, ::krv::evt::Unsigned)                                                           \
  EVENT(EV_ROAM_DELETE_INTERFACE, 183, 12031, "Roam: interface %1$s (%2$s, index %3$s) is down",              \
        ::krv::evt::Wide, ::krv::evt::HwAddress, ::krv::evt::Unsigned)                                         \
  EVENT(EV_ROAM_ROUTE_HDR, 171, 12091, "%1$s: %2$s routes", ::krv::evt::Text, ::krv::evt::Unsigned)           \
  EVENT(EV_ROAM_ROUTE_ENTRY, 171, 12090,                                                                       \
        "  route %1$s metric %2$s interface %3$s gateway %4$s (has gateway %5$s, family %6$s)",                \
        ::krv::evt::NetAddress, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Address,              \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned)                                                            \
  EVENT(EV_GET_POP_INFORMATION_FROM_QOR, 171, 30262, "Read the ranked interface table")                       \
  EVENT(EV_BEST_POP_INTERFACE_DNS_SERVER, 171, 30234, "Best interface %1$s has DNS server %2$s",              \
        ::krv::evt::Unsigned, ::krv::evt::Address)                                                             \
  EVENT(EV_NO_BEST_POP_INTERFACE, 171, 30231, "No ranked interface has %1$s DNS servers", ::krv::evt::Text)
KRV_DECLARE_EVENTS(kRoamEvents, KRV_ROAM_EVENTS)

}  // namespace krv::roam
