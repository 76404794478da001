// The events of the Binding and Bound machines (category 169).
#pragma once

#include "runtime/eventlog/typed_event.h"

namespace krv::auth {

// clang-format off
#define KRV_BINDING_EVENTS(EVENT)                                                                              \
  EVENT(EV_SSI_USER_CONNECTED_TO_BINDING, 169, 4196, "Entity %1$s (%2$s\\%3$s) is the user of binding %4$s",   \
        ::krv::evt::Unsigned, ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Hex)                             \
  EVENT(EV_SSI_MODE_NEGOTIATION_WARNING, 169, 4228, "Mode negotiated after a failure: reason %1$s (%2$s), binding %3$s", \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Hex)                                            \
  EVENT(EV_SSI_BINDING_USER_DISCONNECT, 169, 4305, "The user disconnects a binding being authenticated")       \
  EVENT(EV_SSI_BOUND_USER_DISCONNECT, 169, 4307, "The user disconnects a bound binding")                        \
  EVENT(EV_SSI_USER_AUTHENTICATED_BY, 169, 24027, "User %1$s\\%2$s authenticated by %3$s", ::krv::evt::Wide,   \
        ::krv::evt::Wide, ::krv::evt::Text)
// clang-format on
KRV_DECLARE_EVENTS(kBindingEvents, KRV_BINDING_EVENTS)

}  // namespace krv::auth
