// The EAP method module's log lines as events (category 169). Secret dumps
// are " [REMOVED]": the key-display switch is off for good.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::eap {

// clang-format off
#define KRV_EAP_SUPPORT_EVENTS(EVENT)                                                                           \
  EVENT(EV_SSI_WPA_MESSAGE, 169, 4149, "EAP: %1$s", ::krv::evt::Text)                                           \
  EVENT(EV_SSI_WPA_MSGDUMP, 169, 4150, "EAP dump: %1$s", ::krv::evt::Text)
// clang-format on
KRV_DECLARE_EVENTS(kEapSupportEvents, KRV_EAP_SUPPORT_EVENTS)

}  // namespace krv::eap
