// The events of the Binding and Bound machines (category 169).
#pragma once

#include "eventlog/typed_event.h"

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
        ::krv::evt::Wide, ::krv::evt::Text)                                                                      \
  EVENT(EV_SSI_AUTHENTICATION_USING, 169, 4071, "Binding %2$s authenticates with %1$s", ::krv::evt::StringId,    \
        ::krv::evt::Hex)                                                                                        \
  EVENT(EV_SSI_ALL_HELLOS_EXCLUDED, 169, 4152, "Binding %1$s: the settings exclude every user method",          \
        ::krv::evt::Hex)                                                                                        \
  EVENT(EV_SSI_HELLO_MASK_EXCLUDED, 169, 4153, "Binding %2$s: the server's method %1$s is excluded",           \
        ::krv::evt::StringId, ::krv::evt::Hex)                                                                  \
  EVENT(EV_SSI_CREDS_DO_NOT_MATCH, 169, 4154, "Binding %2$s: the credentials fit no allowed method (%1$s)",     \
        ::krv::evt::StringId, ::krv::evt::Hex)                                                                  \
  EVENT(EV_SSI_NO_HELLOS_SENT, 169, 4155, "Binding %2$s: no user method could be offered (mask %1$s)",         \
        ::krv::evt::Hex, ::krv::evt::Hex)                                                                       \
  EVENT(EV_SSI_LOGON_FAILED, 169, 4027, "Logon of %1$s\\%2$s refused (%3$s), binding %4$s", ::krv::evt::Wide, \
        ::krv::evt::Wide, ::krv::evt::Hex, ::krv::evt::Hex)                                                      \
  EVENT(EV_SSI_USER_WINDOW_CREDS_READY, 169, 4197, "Binding %3$s: credentials of %2$s\\%1$s ready",             \
        ::krv::evt::Wide, ::krv::evt::Wide, ::krv::evt::Hex)                                                     \
  EVENT(EV_SSI_USER_OTP_CREDS_READY, 169, 4198, "Binding %2$s: passcode of %1$s ready", ::krv::evt::Wide,        \
        ::krv::evt::Hex)                                                                                        \
  EVENT(EV_SSI_USER_CERT_CREDS_READY, 169, 4203, "Binding %2$s: certificate of %1$s ready", ::krv::evt::Wide,    \
        ::krv::evt::Hex)                                                                                        \
  EVENT(EV_SSI_USERNAME_CRED_READY, 169, 4281, "Binding %2$s: user name %1$s ready", ::krv::evt::Wide,          \
        ::krv::evt::Hex)                                                                                        \
  EVENT(EV_SSI_ERR_POST_PROMPT_REQUEST, 169, 4328, "A prompt could not be sent (%1$s)", ::krv::evt::Text)
// clang-format on
KRV_DECLARE_EVENTS(kBindingEvents, KRV_BINDING_EVENTS)

}  // namespace krv::auth
