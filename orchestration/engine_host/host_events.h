// The events of the engine host (category 173). Owned by the provider.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::hostev {

#define KRV_HOST_EVENTS(EVENT)                                                                             \
  EVENT(EV_ZAN_FRAMEWORK_SLEEP, 173, 10571, "The system goes to sleep")                                  \
  EVENT(EV_ZAN_FRAMEWORK_WAKE, 173, 10572, "The system woke up")                                          \
  EVENT(EV_ZAN_STARTING_WITH_PROFILE, 173, 10625, "Starting with profile %1$s and server %2$s",          \
        ::krv::evt::Text, ::krv::evt::Text)                                                                \
  EVENT(EV_ZAN_REGENERATING_ENCRYPTION_KEY, 173, 10629,                                                    \
        "The settings encryption key was replaced (status %1$s)", ::krv::evt::HexStatus)
KRV_DECLARE_EVENTS(kHostEvents, KRV_HOST_EVENTS)

}  // namespace krv::hostev
