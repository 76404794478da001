// The events of the session's address answers.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::vpnaddrev {

#define KRV_VPN_ADDRESS_EVENTS(EVENT)                                                                     \
  EVENT(EV_NO_POP_INTERFACE_DNS_SERVER, 171, 10905, "The session has no DNS server; using %1$s",          \
        ::krv::evt::Text)
KRV_DECLARE_EVENTS(kVpnAddressEvents, KRV_VPN_ADDRESS_EVENTS)

}  // namespace krv::vpnaddrev
