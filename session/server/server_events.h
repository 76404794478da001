// The events of the server address and name lookup (category 173).
#pragma once

#include "eventlog/typed_event.h"

namespace krv::serverev {

#define KRV_SERVER_ADDRESS_EVENTS(EVENT)                                                                       \
  EVENT(EV_ZAN_SPOOFED_DNS_ADDRESS, 173, 11101, "The DNS answer for %1$s (%2$s) is the probe's: ignored",     \
        ::krv::evt::Utf8, ::krv::evt::Utf8)                                                                    \
  EVENT(EV_ZAN_LOOKUP_SUCCESS, 173, 11102, "%1$s resolved to %2$s", ::krv::evt::Utf8, ::krv::evt::Utf8)       \
  EVENT(EV_ZAN_LOOKUP_FAILED, 173, 11103, "%1$s could not be resolved; using %2$s", ::krv::evt::Utf8,          \
        ::krv::evt::Utf8)                                                                                      \
  EVENT(EV_ZAN_NO_RESOURCES_TEXT, 173, 11104, "No resources for a request of the tunnel protocol (%1$s)",     \
        ::krv::evt::Text)
KRV_DECLARE_EVENTS(kServerAddressEvents, KRV_SERVER_ADDRESS_EVENTS)

}  // namespace krv::serverev
