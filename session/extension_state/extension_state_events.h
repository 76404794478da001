// The events of the shared extension state (category 199). Owned by the provider.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::extstate {

#define KRV_EXTENSION_STATE_EVENTS(EVENT)                                                                    \
  EVENT(EV_DATAPIPE_ERROR_TUNNEL_POLICY, 199, 38136,                                                         \
        "The rule carrying traffic to %1$s through the tunnel could not be installed", ::krv::evt::Text)    \
  EVENT(EV_DATAPIPE_TUNNEL_POLICY, 199, 38137, "Traffic to %1$s goes through the tunnel", ::krv::evt::Text)
KRV_DECLARE_EVENTS(kExtensionStateEvents, KRV_EXTENSION_STATE_EVENTS)

}  // namespace krv::extstate
