// The events of the LEAP, SecurID PAP, SAML and OIDC methods (category
// 169). They carry lengths and ids only: no password, response, passcode,
// assertion or code.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::auth {

// clang-format off
#define KRV_USER_METHOD_EVENTS(EVENT)                                                                          \
  EVENT(EV_SSI_SECURITY_PROTOCOL_CHALLENGE, 169, 4009, "Binding %1$s: LEAP challenge sent (%2$s bytes)",       \
        ::krv::evt::Hex, ::krv::evt::Unsigned)                                                                  \
  EVENT(EV_SSI_RADIUS_LEAP_BAD_RESPONSE, 169, 4083, "Binding %1$s: the server's LEAP response is wrong",       \
        ::krv::evt::Hex)                                                                                        \
  EVENT(EV_SECURID_SUCCESS, 169, 24028, "User %1$s authenticated by SecurID", ::krv::evt::Wide)
// clang-format on
KRV_DECLARE_EVENTS(kUserMethodEvents, KRV_USER_METHOD_EVENTS)

}  // namespace krv::auth
