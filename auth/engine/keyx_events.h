// The events of the negotiation, the key exchange and the continuity
// exchange (category 169).
#pragma once

#include "eventlog/typed_event.h"

namespace krv::auth {

// clang-format off
#define KRV_KEYX_EVENTS(EVENT)                                                                                 \
  EVENT(EV_SSI_VERSION_MISMATCH, 169, 4045, "Client SMR %1$s.%2$s, server SMR %3$s.%4$s (binding %5$s)",      \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Hex) \
  EVENT(EV_SSI_CLNT_HELLO_NEGOTIATED, 169, 4151, "Hello negotiated: %1$s", ::krv::evt::StringId)               \
  EVENT(EV_SSI_MODE_ACCEPTED, 169, 4210, "Authentication mode %1$s accepted (binding %2$s)", ::krv::evt::Text, \
        ::krv::evt::Hex)                                                                                        \
  EVENT(EV_SSI_USING_FAST_RECONNECT, 169, 4383, "Binding %1$s: the server accepts a fast reconnect",           \
        ::krv::evt::Hex)                                                                                        \
  EVENT(EV_SSI_POLICY_VALUE_WRITTEN, 169, 4412, "Binding %2$s: %1$s written before the server is authenticated", \
        ::krv::evt::Text, ::krv::evt::Hex)                                                                      \
  EVENT(EV_SSI_CLIENT_KEY_EXCHANGE, 169, 4055, "Binding %1$s: client key-exchange message sent",              \
        ::krv::evt::Hex)                                                                                        \
  EVENT(EV_SSI_DH_VERIFY_FAIL, 169, 4087,                                                                       \
        "Binding %4$s: server signature refused (version %1$s, checksum %2$s, sequence %3$s)",                 \
        ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Hex)                                  \
  EVENT(EV_SSI_USE_ECDH_CURVE_SMR, 169, 4272, "Key agreement %1$s, %2$s", ::krv::evt::Text, ::krv::evt::Text) \
  EVENT(EV_SSI_RECEIVED_SERVER_COMPOUND_CONTINUITY, 169, 4282,                                                  \
        "Binding %1$s: compound continuity signature received", ::krv::evt::Hex)                               \
  EVENT(EV_SSI_RECEIVED_SERVER_SHA_CONTINUITY, 169, 4308, "Binding %1$s: SHA-512 continuity signature received", \
        ::krv::evt::Hex)                                                                                        \
  EVENT(EV_SSI_COUNTER_MODE_TYPE, 169, 4330, "Binding %1$s: real-time cipher %2$s", ::krv::evt::Hex,          \
        ::krv::evt::Text)                                                                                       \
  EVENT(EV_SSI_CONSTANT_SIGNING_KEYS, 169, 4402,                                                                \
        "Binding %1$s: key exchange signed with the built-in initial keys (no method replaced them)",          \
        ::krv::evt::Hex)                                                                                        \
  EVENT(EV_SSI_UNPROTECTED_SESSION_REFUSED, 169, 4450,                                                          \
        "Binding %1$s: refused %2$s, which would leave the session unprotected; the global setting "           \
        "\"AllowUnprotectedSessions\" = 1 accepts it",                                                          \
        ::krv::evt::Hex, ::krv::evt::Text)
// clang-format on
KRV_DECLARE_EVENTS(kKeyxEvents, KRV_KEYX_EVENTS)

}  // namespace krv::auth
