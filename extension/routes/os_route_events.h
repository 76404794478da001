// The events of the OS route monitor and the route-table traces (category
// 162). Owned by the extension services.
#pragma once

#include "runtime/eventlog/typed_event.h"

namespace osroutes {

constexpr uint32_t kOsRouteEventCategory = 162;

#define KRV_OS_ROUTE_EVENTS(EVENT)                                                  \
  EVENT(EV_GEN_ONE, 162, 36535, "%1$s", ::krv::evt::Text)                           \
  EVENT(EV_GEN_TWO, 162, 36536, "%1$s: %2$s", ::krv::evt::Text, ::krv::evt::Text)
KRV_DECLARE_EVENTS(kOsRouteEvents, KRV_OS_ROUTE_EVENTS)

}  // namespace osroutes
