// The events of the persistent identifier unit (category 173).
#pragma once

#include "eventlog/typed_event.h"

namespace krv::pidev {

#define KRV_PID_EVENTS(EVENT)                                                                                  \
  EVENT(EV_ZAN_PIDGEN_NO_DEVICE_ID, 173, 11301, "The machine identifier is empty")                           \
  EVENT(EV_ZAN_PIDGEN_CRYPTO_REGEN, 173, 11302, "The settings key was regenerated: the stored identifier is dropped") \
  EVENT(EV_ZAN_PIDGEN_RESOURCES, 173, 11303, "The identifier exchange failed for lack of resources (%1$s)",    \
        ::krv::evt::Dec)                                                                                       \
  EVENT(EV_ZAN_PIDGEN_DENY, 173, 11304, "The server denied the device an identifier")                         \
  EVENT(EV_ZAN_PIDGEN_TIMEOUT, 173, 11305, "The server did not end the identifier exchange in time")          \
  EVENT(EV_ZAN_PIDGEN_SUCCESS, 173, 11306, "The device identifier is stored")                                 \
  EVENT(EV_ZAN_PIDGEN_FAILURE, 173, 11307, "The identifier exchange ended (reason %1$s, state %2$s)",          \
        ::krv::evt::Dec, ::krv::evt::Dec)
KRV_DECLARE_EVENTS(kPidEvents, KRV_PID_EVENTS)

}  // namespace krv::pidev
