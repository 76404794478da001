// The events of implicit authentication and its server certificate pin
// (category 169). Names and numbers only: nothing secret.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::auth {

// clang-format off
#define KRV_IMA_EVENTS(EVENT)                                                                                   \
  EVENT(EV_SSI_IMA_VALIDATION_OFF, 169, 4440,                                                                    \
        "Binding %1$s: the implicit-authentication server certificate is not enforced by the settings",         \
        ::krv::evt::Hex)                                                                                         \
  EVENT(EV_SSI_IMA_CERT_CHANGED, 169, 4441,                                                                      \
        "Binding %1$s: the implicit-authentication server certificate changed while its pin is in force",       \
        ::krv::evt::Hex)
// clang-format on
KRV_DECLARE_EVENTS(kImaEvents, KRV_IMA_EVENTS)

}  // namespace krv::auth
