// The events of the trigger pass (category 188, the policies). Owned by the
// policy engine.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::policy {

#define KRV_POLICY_TRIGGER_EVENTS(EVENT)                                                                         \
  EVENT(EV_POLICY_ACTIVATED, 188, 19031, "Policy rule \"%1$s\" activated", ::krv::evt::Wide)                     \
  EVENT(EV_POLICY_DEACTIVATED, 188, 19032, "Policy rule \"%1$s\" deactivated", ::krv::evt::Wide)                 \
  EVENT(EV_POLICY_COMPLIANCE_LEVEL_CHANGED, 188, 13112, "Compliance level %1$s: \"%2$s\" (notify %3$s)",         \
        ::krv::evt::Text, ::krv::evt::Wide, ::krv::evt::Unsigned)
KRV_DECLARE_EVENTS(kPolicyTriggerEvents, KRV_POLICY_TRIGGER_EVENTS)

}  // namespace krv::policy
