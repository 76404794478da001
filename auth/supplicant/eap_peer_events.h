// The events of the EAP peer (category 169).
#pragma once

#include "eventlog/typed_event.h"

namespace krv::eap {

// clang-format off
#define KRV_EAP_PEER_EVENTS(EVENT)                                                                              \
  EVENT(EV_EAPPEER_STATE_UNEXPECTED_EVENT, 169, 24000, "EAP session %3$s: event %1$s ignored in state %2$s",    \
        ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Hex)                                                    \
  EVENT(EV_EAPPEER_STATE_UNEXPECTED_PACKET_DROPPED, 169, 24001,                                                 \
        "EAP session %8$s: %1$s (id %2$s, type %3$s, length %4$s, data %5$s) ignored on %6$s in state %7$s",    \
        ::krv::evt::Text, ::krv::evt::Dec, ::krv::evt::Dec, ::krv::evt::Dec, ::krv::evt::Bytes,                \
        ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Hex)                                                    \
  EVENT(EV_EAPPEER_STATE_METHOD_IGNORED_PACKET, 169, 24002, "EAP method %1$s ignored a request (session %2$s)",  \
        ::krv::evt::Text, ::krv::evt::Hex)                                                                      \
  EVENT(EV_EAPPEER_STATE_METHOD_EAP_REQ_ERROR, 169, 24003,                                                      \
        "EAP method %1$s failed with %2$s on a request (id %3$s, type %4$s, length %5$s, data %6$s) "          \
        "on %7$s in state %8$s, session %9$s",                                                                  \
        ::krv::evt::Text, ::krv::evt::HexStatus, ::krv::evt::Dec, ::krv::evt::Dec, ::krv::evt::Dec,             \
        ::krv::evt::Bytes, ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Hex)                                 \
  EVENT(EV_EAPPEER_STATE_METHOD_NULL, 169, 24004, "EAP session %3$s has no method for %1$s in state %2$s",      \
        ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Hex)                                                    \
  EVENT(EV_EAPPEER_EAP_NOTIFICATION_MSG, 169, 24005, "EAP notification for %1$s: %2$s",                         \
        ::krv::evt::Wide, ::krv::evt::Utf8)                                                                     \
  EVENT(EV_EAPPEER_EAP_STATEMACHINE_EVENT_DEBUG, 169, 24006,                                                    \
        "EAP session %1$s: %2$s --%3$s--> %4$s", ::krv::evt::Hex, ::krv::evt::Text, ::krv::evt::Text,           \
        ::krv::evt::Text)                                                                                       \
  EVENT(EV_EAPPEER_STATEMACHINE_CREATE_SESSION_ERROR, 169, 24008, "EAP session %1$s could not be created (%2$s)", \
        ::krv::evt::Hex, ::krv::evt::HexStatus)                                                                 \
  EVENT(EV_EAPPEER_STATEMACHINE_INVALID_PACKET, 169, 24009,                                                     \
        "EAP session %1$s: packet refused (%2$s), length %3$s, bytes %4$s", ::krv::evt::Hex,                    \
        ::krv::evt::HexStatus, ::krv::evt::Dec, ::krv::evt::Bytes)                                              \
  EVENT(EV_EAPPEER_START_ERROR, 169, 24010, "%1$s failed with %2$s", ::krv::evt::Text, ::krv::evt::HexStatus)  \
  EVENT(EV_EAPPEER_SM_EAP_LAYER_ERROR, 169, 24011, "%1$s failed with %2$s", ::krv::evt::Text,                   \
        ::krv::evt::HexStatus)                                                                                  \
  EVENT(EV_EAPPEER_SM_INVALID_SUCCESS, 169, 24012, "EAP Success while method %1$s still runs (session %2$s)",   \
        ::krv::evt::Text, ::krv::evt::Hex)                                                                      \
  EVENT(EV_EAPPEER_SM_NOT_INITIALIZED, 169, 24014, "%1$s: the EAP peer is not ready", ::krv::evt::Text)         \
  EVENT(EV_EAPPEER_SM_INVALID_EAP_RESPONSE, 169, 24015,                                                         \
        "EAP method %1$s answered session %2$s in state %3$s with code %4$s, id %5$s, type %6$s",              \
        ::krv::evt::Text, ::krv::evt::Hex, ::krv::evt::Text, ::krv::evt::Dec, ::krv::evt::Dec, ::krv::evt::Dec) \
  EVENT(EV_EAPPEER_SM_INVALID_SESSION, 169, 24016, "No EAP session %1$s for %2$s", ::krv::evt::Hex,             \
        ::krv::evt::Text)                                                                                       \
  EVENT(EV_EAPPEER_SM_POSTEVENT_FAILED, 169, 24017, "EAP event %1$s for session %2$s not queued (%3$s)",        \
        ::krv::evt::Text, ::krv::evt::Hex, ::krv::evt::HexStatus)                                               \
  EVENT(EV_EAPPEER_SM_INVALID_STATE_EVENT, 169, 24018, "EAP session %1$s in state %2$s: unknown event %3$s",    \
        ::krv::evt::Hex, ::krv::evt::Text, ::krv::evt::Dec)                                                     \
  EVENT(EV_EAPPEER_SM_METHOD_FUNCTION_ERROR, 169, 24019, "EAP method %1$s: %2$s failed with %3$s",              \
        ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::HexStatus)                                              \
  EVENT(EV_EAPPEER_SM_EAP_R3_THREAD_CB_NO_DATA, 169, 24020, "EAP event processor given no record")              \
  EVENT(EV_EAPPEER_SM_ERROR_NULL_STATE, 169, 24022, "EAP session %1$s has no state for %2$s", ::krv::evt::Hex,  \
        ::krv::evt::Text)                                                                                       \
  EVENT(EV_EAPPEER_SM_EAP_SUCCESS, 169, 24023, "EAP authentication of %1$s with %2$s succeeded (%3$s)",         \
        ::krv::evt::Wide, ::krv::evt::Text, ::krv::evt::StringId)                                               \
  EVENT(EV_EAPPEER_SM_EAP_FAILED, 169, 24024, "EAP authentication of %1$s with %2$s failed: %3$s (%4$s)",       \
        ::krv::evt::Wide, ::krv::evt::Text, ::krv::evt::HexStatus, ::krv::evt::StringId)                        \
  EVENT(EV_EAPPEER_SM_EAP_LAYER_SEND_ERROR, 169, 24025, "%1$s failed", ::krv::evt::Text)                        \
  EVENT(EV_EAPPEER_CREDENTIALS_BAD, 169, 24026, "EAP credentials refused: %1$s (%2$s)", ::krv::evt::StringId,   \
        ::krv::evt::HexStatus)                                                                                  \
  EVENT(EV_SSI_USING_EAP_METHOD, 169, 4295, "Using EAP method %1$s", ::krv::evt::Text)                          \
  EVENT(EV_SSI_EAP_METHODS_TRIMMED_DISALLOWED_TYPES, 169, 4286,                                                 \
        "EAP types excluded from user authentication: %1$s", ::krv::evt::Wide)
// clang-format on
KRV_DECLARE_EVENTS(kEapPeerEvents, KRV_EAP_PEER_EVENTS)

}  // namespace krv::eap
