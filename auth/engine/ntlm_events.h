// The events of the NTLMv2 method (category 169). Lengths, flags and times
// only: nothing secret.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::auth {

// clang-format off
#define KRV_NTLM_EVENTS(EVENT)                                                                                 \
  EVENT(EV_SSI_NTLM_USED_SERVER_TIME, 169, 4121, "Binding %1$s: the NTLM response carries the server's time",   \
        ::krv::evt::Hex)                                                                                        \
  EVENT(EV_SSI_NTLM_NEGOTIATED_FLAGS, 169, 4075, "Binding %2$s: NTLM flags %1$s", ::krv::evt::Hex,             \
        ::krv::evt::Hex)                                                                                        \
  EVENT(EV_SSI_NTLM_RC4_KEYSIZE, 169, 4076, "Binding %3$s: NTLM %1$s: %2$s bits", ::krv::evt::Text,             \
        ::krv::evt::Unsigned, ::krv::evt::Hex)                                                                  \
  EVENT(EV_SSI_NTLM_VERIFY_FAIL, 169, 4077,                                                                     \
        "Binding %4$s: NTLM signature refused (version %1$s, checksum %2$s, sequence %3$s)",                   \
        ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Hex)                                  \
  EVENT(EV_SSI_NTLM_LIST_TIMES, 169, 4129, "Binding %3$s: NTLM client time %1$s, server time %2$s",           \
        ::krv::evt::Hex64, ::krv::evt::Hex64, ::krv::evt::Hex)                                                  \
  EVENT(EV_SSI_PASSWRD_CHANGE_FAILED_NTLM_SIG_VERIFY, 169, 4289,                                                \
        "Binding %1$s: the server's NTLM signature does not match the new password", ::krv::evt::Hex)
// clang-format on
KRV_DECLARE_EVENTS(kNtlmEvents, KRV_NTLM_EVENTS)

}  // namespace krv::auth
