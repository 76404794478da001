// The events of the EAP layer (category 169).
#pragma once

#include "eventlog/typed_event.h"

namespace krv::eap {

// clang-format off
#define KRV_EAP_LAYER_EVENTS(EVENT)                                                                             \
  EVENT(EV_EAPLAYER_ATTACK_PACKET, 169, 24500, "Malformed %1$s of length %2$s: %3$s claims %4$s (%5$s)",        \
        ::krv::evt::Text, ::krv::evt::Dec, ::krv::evt::Text, ::krv::evt::Dec, ::krv::evt::Bytes)                \
  EVENT(EV_EAPLAYER_INVALID_EAP_PACKET, 169, 24501, "EAP packet %1$s (code %2$s) refused: %3$s",                \
        ::krv::evt::StringId, ::krv::evt::Dec, ::krv::evt::StringId)                                            \
  EVENT(EV_EAPLAYER_SESSION_INIT_ERROR, 169, 24502, "%1$s for binding %2$s failed: %3$s", ::krv::evt::StringId, \
        ::krv::evt::Hex, ::krv::evt::HexStatus)                                                                 \
  EVENT(EV_EAPLAYER_SESSION_RELEASE_CONTEXT_ERROR, 169, 24503,                                                  \
        "EAP session %1$s of binding %2$s not released (%3$s): %4$s", ::krv::evt::Hex, ::krv::evt::Hex,         \
        ::krv::evt::Text, ::krv::evt::HexStatus)                                                                \
  EVENT(EV_EAPLAYER_SESSION_RELEASE_CONTEXT, 169, 24505, "EAP session %1$s of binding %2$s released (%3$s)",    \
        ::krv::evt::Hex, ::krv::evt::Hex, ::krv::evt::StringId)                                                 \
  EVENT(EV_EAPLAYER_SESSION_INIT, 169, 24506, "EAP session %1$s opened for binding %2$s (%3$s)",                \
        ::krv::evt::Hex, ::krv::evt::Hex, ::krv::evt::StringId)                                                 \
  EVENT(EV_EAPLAYER_EAP_SESSION_EVENT_DISCARDED, 169, 24507, "EAP session %1$s has no binding: %2$s dropped",   \
        ::krv::evt::Hex, ::krv::evt::Text)
// clang-format on
KRV_DECLARE_EVENTS(kEapLayerEvents, KRV_EAP_LAYER_EVENTS)

}  // namespace krv::eap
