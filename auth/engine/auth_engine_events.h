// The events of the authentication engine's core (category 169): the
// thread and router, the machine framework, the secured connection, the
// frame handlers and the message codec.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::auth {

// clang-format off
#define KRV_AUTH_ENGINE_EVENTS(EVENT)                                                                          \
  EVENT(EV_SSI_SECURITY_RECORD_PARSED, 169, 4003, "Binding %2$s: attribute %1$s parsed",                      \
        ::krv::evt::StringId, ::krv::evt::Hex)                                                                  \
  EVENT(EV_SSI_SECURITY_MESSAGE_RX, 169, 4005,                                                                  \
        "Security header received: %1$s bytes, signature flag %2$s, signature %3$s bytes, "                   \
        "tunnel %4$s, sequence %5$s, binding %6$s", ::krv::evt::Unsigned, ::krv::evt::Unsigned,                 \
        ::krv::evt::Unsigned, ::krv::evt::Hex, ::krv::evt::Unsigned, ::krv::evt::Hex)                           \
  EVENT(EV_SSI_SECURITY_MESSAGE_CORRUPT, 169, 4007, "Binding %1$s: received message too short",              \
        ::krv::evt::Hex)                                                                                        \
  EVENT(EV_SSI_VERIFY_SIG_ERROR, 169, 4013, "Binding %2$s: message signature did not verify: %1$s",           \
        ::krv::evt::HexStatus, ::krv::evt::Hex)                                                                 \
  EVENT(EV_SSI_CRYPTO_NOT_READY, 169, 4023, "Binding %1$s: no receive session for frame %2$s",                \
        ::krv::evt::Hex, ::krv::evt::Unsigned)                                                                  \
  EVENT(EV_SSI_SECURITY_RECORD_QUEUED, 169, 4029, "Binding %2$s: attribute %1$s queued",                      \
        ::krv::evt::StringId, ::krv::evt::Hex)                                                                  \
  EVENT(EV_SSI_SECURITY_MESSAGE_TX, 169, 4030,                                                                  \
        "Security header sent: %1$s bytes, signature flag %2$s, signature %3$s bytes, "                       \
        "tunnel %4$s, sequence %5$s, binding %6$s", ::krv::evt::Unsigned, ::krv::evt::Unsigned,                 \
        ::krv::evt::Unsigned, ::krv::evt::Hex, ::krv::evt::Unsigned, ::krv::evt::Hex)                           \
  EVENT(EV_SSI_NEGOTIATION_COMPLETE, 169, 4032, "Binding %1$s negotiated: %2$s, %3$s", ::krv::evt::Hex,       \
        ::krv::evt::StringId, ::krv::evt::StringId)                                                             \
  EVENT(EV_SSI_BIND_SECURE_CONTEXT, 169, 4043, "Binding %1$s made for tunnel connection %2$s",                \
        ::krv::evt::Hex, ::krv::evt::Hex)                                                                       \
  EVENT(EV_SSI_RELEASE_CONTEXT, 169, 4047, "Binding %1$s released, reason %2$s (%3$s)", ::krv::evt::Hex,      \
        ::krv::evt::Unsigned, ::krv::evt::StringId)                                                             \
  EVENT(EV_SSI_SM_RECORDS_FULL, 169, 4070, "Attribute table full: attribute %1$s dropped", ::krv::evt::Hex)  \
  EVENT(EV_SSI_SECURITY_ERROR_RECORD_QUEUED, 169, 4166, "Binding %3$s: status %1$s queued (%2$s)",            \
        ::krv::evt::Unsigned, ::krv::evt::Hex, ::krv::evt::Hex)                                                 \
  EVENT(EV_SSI_FSM_STATE, 169, 4173, "Binding %2$s: %1$s", ::krv::evt::Text, ::krv::evt::Hex)                \
  EVENT(EV_SSI_BIND_EVENT, 169, 4174, "Binding %3$s: %1$s handles %2$s", ::krv::evt::Text, ::krv::evt::Text, \
        ::krv::evt::Hex)                                                                                        \
  EVENT(EV_SSI_UNEXPECTED_BIND_EVENT, 169, 4175, "Unexpected event %1$s in %2$s (binding %3$s)",             \
        ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Hex)                                                    \
  EVENT(EV_SSI_UNKNOWN_ACCEPT, 169, 4176, "Binding %2$s: unknown accept %1$s", ::krv::evt::Hex,               \
        ::krv::evt::Hex)                                                                                        \
  EVENT(EV_SSI_SECURITY_MESSAGE_ALTERED, 169, 4191, "Binding %1$s: a security message was altered",          \
        ::krv::evt::Hex)                                                                                        \
  EVENT(EV_SSI_STALE_BIND_EVENT, 169, 4192, "Event %1$s for binding %2$s, which no longer exists",           \
        ::krv::evt::Text, ::krv::evt::Hex)                                                                      \
  EVENT(EV_SSI_SEND_SEC_MSG_ERR, 169, 4230, "Binding %1$s: message could not be sent (%2$s)",                \
        ::krv::evt::Hex, ::krv::evt::Unsigned)                                                                  \
  EVENT(EV_SSI_SEC_MSG_DELIVERY_STATUS_ERR, 169, 4231, "Binding %1$s: delivery report refused (%2$s)",       \
        ::krv::evt::Hex, ::krv::evt::Unsigned)                                                                  \
  EVENT(EV_SSI_LOGON_ALWAYS_PROMPT, 169, 4219, "Binding %2$s: credentials are asked for %1$s", ::krv::evt::Text, \
        ::krv::evt::Hex)                                                                                        \
  EVENT(EV_SSI_PASSTHRU_OVERRIDES_UNATTENDED, 169, 4221,                                                       \
        "Binding %1$s: the pass-through mode keeps the unattended session from staying up", ::krv::evt::Hex)     \
  EVENT(EV_SSI_SET_DISCONNECT_REASON, 169, 4232,                                                                \
        "%1$s (binding %2$s): reason %3$s, status %4$s, values %5$s %6$s, origin %7$s", ::krv::evt::Text,     \
        ::krv::evt::Hex, ::krv::evt::Unsigned, ::krv::evt::HexStatus, ::krv::evt::Hex, ::krv::evt::Hex,        \
        ::krv::evt::Unsigned)                                                                                   \
  EVENT(EV_SSI_SECURITY_MESSAGE_CORRUPT_INTERNAL, 169, 4236, "Binding %1$s: message too short",              \
        ::krv::evt::Hex)                                                                                        \
  EVENT(EV_SSI_SECURITY_MESSAGE_EXPANDED, 169, 4237, "Binding %1$s: received message has too many attributes",\
        ::krv::evt::Hex)                                                                                        \
  EVENT(EV_SSI_SECURITY_MESSAGE_EXPANDED_INTERNAL, 169, 4238, "Binding %1$s: message has too many attributes", \
        ::krv::evt::Hex)                                                                                        \
  EVENT(EV_SSI_SECURITY_MESSAGE_INCONSISTENT, 169, 4239,                                                        \
        "Received message: attribute of %1$s bytes with %2$s bytes left", ::krv::evt::Unsigned,                \
        ::krv::evt::Unsigned)                                                                                   \
  EVENT(EV_SSI_SECURITY_MESSAGE_INCONSISTENT_INTERNAL, 169, 4240,                                               \
        "Message: attribute of %1$s bytes with %2$s bytes left", ::krv::evt::Unsigned, ::krv::evt::Unsigned)  \
  EVENT(EV_SSI_CRYPTO_INITIALIZED, 169, 4288, "Authentication engine crypto started")                          \
  EVENT(EV_SSI_SPE_AUTH_FAILED, 169, 4302, "The server refused the authentication")                            \
  EVENT(EV_SSI_UNSPECIFIED_ERROR, 169, 4303, "The server sent status %1$s", ::krv::evt::Unsigned)              \
  EVENT(EV_SSI_DISCONNECTED_NOTIFY_HVX_DISCONNECT, 169, 4306, "Binding %1$s: the tunnel is told to disconnect",\
        ::krv::evt::Hex)                                                                                        \
  EVENT(EV_SSI_ERR_ALLOCANDCONCATSM, 169, 4334, "No memory for a message of %1$s bytes", ::krv::evt::Unsigned)\
  EVENT(EV_SSI_SERVERS_CRED_TYPE, 169, 4358, "Server credential type: %1$s", ::krv::evt::Text)                \
  EVENT(EV_SSI_EVENT_LOST, 169, 4420, "Event %1$s for %2$s lost: no memory", ::krv::evt::Text,                \
        ::krv::evt::Hex)                                                                                        \
  EVENT(EV_SSI_KEY_USE_LIMIT, 169, 4421, "Binding %1$s: a key reached its use limit and needs a re-key",      \
        ::krv::evt::Hex)                                                                                        \
  EVENT(EV_ZAN_CREDS_CLEARED, 169, 10657, "Stored credentials cleared")
// clang-format on
KRV_DECLARE_EVENTS(kAuthEngineEvents, KRV_AUTH_ENGINE_EVENTS)

}  // namespace krv::auth
