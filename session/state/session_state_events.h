// The events of the session's connection state and notifications (category 173;
// the servers the tunnel knows, 183).
#pragma once

#include "eventlog/typed_event.h"

namespace krv::sessionstateev {

#define KRV_SESSION_STATE_EVENTS(EVENT)                                                                   \
  EVENT(EV_ZAN_DEVICE_STATE_CHANGE, 173, 10910, "The connection state is now %1$s", ::krv::evt::StringId)  \
  EVENT(EV_ROAM_KRS_REACHABILITY, 183, 12121, "Roam: server %1$s known to the tunnel (%2$s)",              \
        ::krv::evt::SockAddress, ::krv::evt::Text)
KRV_DECLARE_EVENTS(kSessionStateEvents, KRV_SESSION_STATE_EVENTS)

}  // namespace krv::sessionstateev
