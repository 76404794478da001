// The events of the NTLMv2 method (category 169). Lengths, flags and times
// only: nothing secret.
#pragma once

#include "runtime/eventlog/typed_event.h"

namespace krv::auth {

// clang-format off
#define KRV_NTLM_EVENTS(EVENT)                                                                                 \
  EVENT(EV_SSI_NTLM_USED_SERVER_TIME, 169, 4121, "Binding %1$s: the NTLM response carries the server's time",   \
        ::krv::evt::Hex)
// clang-format on
KRV_DECLARE_EVENTS(kNtlmEvents, KRV_NTLM_EVENTS)

}  // namespace krv::auth
