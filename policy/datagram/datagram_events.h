// The events of the datagram policies and the datagram relay (category 172).
// Their request and cancel traces are the generic five-text event
// (services/conductor/conductor_events.h) written in category 172.
// Owned by the policy engine's datagram code.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::policy {

#define KRV_DATAGRAM_POLICY_EVENTS(EVENT)                                                                            \
  EVENT(EV_QZ_CLIENT_REGISTER_TCP_DATAGRAM_FLOW_POLICY, 172, 30096,                                                 \
        "TCP datagram flow policy %1$s %2$s->%3$s application %4$s: %5$s", ::krv::evt::Unsigned,                   \
        ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::Unsigned, ::krv::evt::HexStatus)              \
  EVENT(EV_QZ_CLIENT_ADDRESS_TO_NAME_MAP, 172, 30098, "Message %1$s maps %2$s to %3$s", ::krv::evt::Unsigned,      \
        ::krv::evt::SockAddress, ::krv::evt::Utf8)
KRV_DECLARE_EVENTS(kDatagramPolicyEvents, KRV_DATAGRAM_POLICY_EVENTS)

// The web-gateway sets (category 188).
#define KRV_WEB_GATEWAY_EVENTS(EVENT)                                                                             \
  EVENT(EV_POLICY_ADD_SWG_BROWSER, 188, 19080, "Web gateway browser %1$s: %2$s", ::krv::evt::Unsigned,             \
        ::krv::evt::Wide)
KRV_DECLARE_EVENTS(kWebGatewayEvents, KRV_WEB_GATEWAY_EVENTS)

}  // namespace krv::policy
