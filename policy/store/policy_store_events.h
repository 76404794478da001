// The events of the policy store, the schedules and the connector-group index
// (category 188 for the policies, 172 and 173 for the connector groups).
// Owned by the policy engine.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::policy {

#define KRV_POLICY_STORE_EVENTS(EVENT)                                                                       \
  EVENT(EV_ZAN_PRIVATE_POLICY_LOADED, 188, 10560, "Policy \"%1$s\" (id %2$s) loaded", ::krv::evt::Wide,      \
        ::krv::evt::Hex)                                                                                     \
  EVENT(EV_ZAN_PRIVATE_POLICY_UNLOADED, 188, 10561, "Policy \"%1$s\" (id %2$s) unloaded", ::krv::evt::Wide,  \
        ::krv::evt::Hex)                                                                                     \
  EVENT(EV_POLICY_LOADED, 188, 19022, "Server policy \"%1$s\" loaded", ::krv::evt::Wide)                     \
  EVENT(EV_NAC_POLICY_LOADED, 188, 19049, "NAC policy \"%1$s\" loaded", ::krv::evt::Wide)                    \
  EVENT(EV_POLICY_SCHEDULE_UNSUPPORTED, 188, 19024,                                                          \
        "Policy \"%1$s\": a datetime condition with recurrence kind %2$s is never active", ::krv::evt::Wide, \
        ::krv::evt::Unsigned)                                                                                \
  EVENT(EV_GEN_THREE, 173, 36537, "%1$s %2$s", ::krv::evt::Text, ::krv::evt::Bytes)                          \
  EVENT(EV_CLIENT_SET_GROUP_MAP_ENTRY, 172, 30268, "Connector group %2$s has index %1$s", ::krv::evt::Dec16, \
        ::krv::evt::Utf8)
KRV_DECLARE_EVENTS(kPolicyStoreEvents, KRV_POLICY_STORE_EVENTS)

}  // namespace krv::policy
