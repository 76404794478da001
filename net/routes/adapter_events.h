// The events of the adapter enumeration (category 171). Owned by the
// network-interface code.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::adapters {

constexpr uint32_t kAdapterEventCategory = 171;

#define KRV_ADAPTER_EVENTS(EVENT)                                                                           \
  EVENT(EV_ZAN_SIL_IFACE_ALLOC_SOCKET_FAIL, 171, 10544,                                                     \
        "An interface query socket could not be created: error %1$s", ::krv::evt::Errno)                  \
  EVENT(EV_ZAN_SIL_IFACE_MTU_FAIL, 171, 10545, "The MTU of an interface could not be read: error %1$s",    \
        ::krv::evt::Errno)                                                                                  \
  EVENT(EV_ZAN_SIL_IFACE_MAP_IDX_TO_NAME_FAIL, 171, 10546,                                                 \
        "An interface index has no interface name: error %1$s", ::krv::evt::Errno)                        \
  EVENT(EV_ZAN_SIL_IFACE_OPEN_SOCKET_FAIL, 171, 10547,                                                      \
        "The MTU query socket for interface %2$s could not be created: error %1$s", ::krv::evt::Errno,    \
        ::krv::evt::Unsigned)                                                                               \
  EVENT(EV_ZAN_SIL_IFACE_MTU_FOR_IFACE_FAIL, 171, 10548,                                                    \
        "The MTU of interface %2$s could not be read: error %1$s", ::krv::evt::Errno, ::krv::evt::Unsigned) \
  EVENT(EV_SIL_FUNCTIONAL_IFACE_ERROR, 171, 10666,                                                          \
        "The functional type of interface %1$s could not be read: error %2$s", ::krv::evt::Text,          \
        ::krv::evt::Errno)
KRV_DECLARE_EVENTS(kAdapterEvents, KRV_ADAPTER_EVENTS)

}  // namespace krv::adapters
