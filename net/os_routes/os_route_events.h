// The events of the OS route-table traces (category 162). The monitor's
// change lines use the generic debug-text event (util/diag/diag_events.h) in
// the same category. Owned by the extension services.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::osroutes {

constexpr uint32_t kOsRouteEventCategory = 162;

#define KRV_OS_ROUTE_EVENTS(EVENT) \
  EVENT(EV_GEN_TWO, 162, 36536, "%1$s: %2$s", ::krv::evt::Text, ::krv::evt::Text)
KRV_DECLARE_EVENTS(kOsRouteEvents, KRV_OS_ROUTE_EVENTS)

}  // namespace krv::osroutes
