// The generic debug-text event: one text, reported in the caller's category
// (logDebugText; the reporting subsystem's plain log lines use it too).
// Owned by the core utilities' diagnostics.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::diag {

#define KRV_DIAG_EVENTS(EVENT) EVENT(kDebugText, 173, 36535, "%1$s", ::krv::evt::Text)
KRV_DECLARE_EVENTS(kDiagEvents, KRV_DIAG_EVENTS)

}  // namespace krv::diag
