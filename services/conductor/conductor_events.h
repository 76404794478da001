// The events of the client conductor (category 173). Owned by the session core.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::conductorev {

#define KRV_CONDUCTOR_EVENTS(EVENT)                                                                       \
  EVENT(EV_ZAN_START_SUBSYSTEMS_FAILED, 173, 10530, "The engine's components did not start: %1$s",      \
        ::krv::evt::HexStatus)                                                                            \
  EVENT(EV_ZAN_START_SUBSYSTEM_DEPENDENCY_FAILED, 173, 10531,                                             \
        "Component %1$s (%2$s) did not start: it needs %3$s", ::krv::evt::Text, ::krv::evt::Text,        \
        ::krv::evt::Text)                                                                                 \
  EVENT(EV_ZAN_START_SUBSYSTEM_FAILED, 173, 10532, "Component %1$s (%2$s) did not start: %3$s",          \
        ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::HexStatus)                                        \
  EVENT(EV_ZAN_STARTING_SUBSYSTEMS, 173, 10538, "Starting the engine's components")                      \
  EVENT(EV_ZAN_STOPPING_SUBSYSTEMS, 173, 10539, "Stopping the engine's components")                      \
  EVENT(EV_ZAN_STARTING_SUBSYSTEMS_RUNNING, 173, 10554,                                                   \
        "The engine's components run: restarting the session")                                           \
  EVENT(EV_GEN_FIVE, 173, 36539, "%1$s %2$s %3$s %4$s %5$s", ::krv::evt::Text, ::krv::evt::Text,         \
        ::krv::evt::HexStatus, ::krv::evt::Text, ::krv::evt::Text)
KRV_DECLARE_EVENTS(kConductorEvents, KRV_CONDUCTOR_EVENTS)

}  // namespace krv::conductorev
