// The events of the packet-tunnel provider's packet path and network settings.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::providerev {

#define KRV_PROVIDER_EVENTS(EVENT)                                                                         \
  EVENT(EV_VNIC_FAILED_TO_WRITE_PACKETS, 192, 10900,                                                        \
        "Writing %1$s packets to the tunnel interface failed (largest %2$s bytes, %3$s above the MTU)",     \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned)                                  \
  EVENT(EV_VNIC_SETUP_APPLY_VNIC_SETTINGS_START, 192, 10901, "Applying the tunnel's network settings")     \
  EVENT(EV_VNIC_SETUP_APPLY_VNIC_SETTINGS_END, 192, 10902, "The tunnel's network settings were answered")  \
  EVENT(EV_VNIC_UPDATE_FAILED, 192, 10903, "Applying the tunnel's network settings failed: %1$s",          \
        ::krv::evt::Utf8)                                                                                   \
  EVENT(EV_VNIC_UPDATE_SUCCEEDED, 192, 10904, "The tunnel's network settings were applied")                \
  EVENT(EV_ADDING_SYNTHESIZED_IPV6_VIP, 163, 10906, "Adding the synthesized IPv6 address %1$s",            \
        ::krv::evt::Text)                                                                                   \
  EVENT(EV_DNS_DOMAIN_LEFT_OUT, 192, 10907, "The pushed DNS domain %1$s is not a domain name and is left out", \
        ::krv::evt::Text)
KRV_DECLARE_EVENTS(kProviderEvents, KRV_PROVIDER_EVENTS)

}  // namespace krv::providerev
