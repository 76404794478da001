// The events of the prompt bridge and the "eap r3 service" thread (category 169).
#pragma once

#include "eventlog/typed_event.h"

namespace krv::auth {

// clang-format off
#define KRV_PROMPT_EVENTS(EVENT)                                                                               \
  EVENT(EV_SSI_ERR_CREATE_SEC_R3_CALL, 169, 4329, "No memory for a service request of kind %1$s (%2$s bytes)", \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned)                                                             \
  EVENT(EV_SSI_POST_PROMPT_REQ_FAILED, 169, 4195, "Prompt for entity %1$s (kind %2$s, route %3$s) not shown", \
        ::krv::evt::Unsigned, ::krv::evt::Hex, ::krv::evt::Unsigned)                                            \
  EVENT(EV_SSI_POST_PROMPT, 169, 4375, "Prompt for entity %1$s: notification %2$s, kind %3$s, type %4$s",     \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Hex, ::krv::evt::Unsigned)                      \
  EVENT(EV_SSI_PROMPT_ANSWER_DROPPED, 169, 4413,                                                                \
        "Answer of type %1$s for entity %2$s, binding %3$s dropped: no such prompt or not a valid answer",     \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Hex)
// clang-format on
KRV_DECLARE_EVENTS(kPromptEvents, KRV_PROMPT_EVENTS)

}  // namespace krv::auth
