// The events of the authenticated-entity table (category 169).
#pragma once

#include "eventlog/typed_event.h"

namespace krv::auth {

// clang-format off
#define KRV_AUTH_ENTITY_EVENTS(EVENT)                                                                          \
  EVENT(EV_SSI_LOGOFF_DELAY, 169, 4089, "Desktop logoff: the entity goes in %1$s seconds",                     \
        ::krv::evt::Unsigned)                                                                                   \
  EVENT(EV_SSI_KRLOGON_NOT_SIGNALED, 169, 4172, "User %1$s reached the tray without a login report",          \
        ::krv::evt::Unsigned)                                                                                   \
  EVENT(EV_SSI_ENTITY_TABLE_FULL, 169, 4401,                                                                    \
        "No free entity for user %1$s: the table is full and takes no new entities", ::krv::evt::Unsigned)      \
  EVENT(EV_SSI_ENTITY_DUMP, 169, 4404, "Entity %1$s: key %2$s, presence %3$s, logged off %4$s",               \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned)                 \
  EVENT(EV_ZAN_CREDS_CLEARED_1, 169, 10658, "Credentials of entity %1$s cleared", ::krv::evt::Unsigned)
// clang-format on
KRV_DECLARE_EVENTS(kAuthEntityEvents, KRV_AUTH_ENTITY_EVENTS)

}  // namespace krv::auth
