// The events of the session's connection state and notifications (category 173).
#pragma once

#include "runtime/eventlog/typed_event.h"

namespace krv::sessionstateev {

#define KRV_SESSION_STATE_EVENTS(EVENT)                                                                   \
  EVENT(EV_ZAN_DEVICE_STATE_CHANGE, 173, 10910, "The connection state is now %1$s", ::krv::evt::StringId)
KRV_DECLARE_EVENTS(kSessionStateEvents, KRV_SESSION_STATE_EVENTS)

}  // namespace krv::sessionstateev
