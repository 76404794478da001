// The events that the event log reports about itself (category 1, which is
// always recorded). Owned by the event log.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::evt {

#define KRV_EVENTLOG_EVENTS(EVENT)                                                                        \
  EVENT(kLogStarted, 1, 1000, "%1$s started", ::krv::evt::Text)                                           \
  EVENT(kCategoryChanged, 1, 10638, "Event category %1$s %2$s", ::krv::evt::Dec, ::krv::evt::Text)        \
  EVENT(kBadCategory, 1, 14000, "Event %2$s was reported in category %1$s, which is out of range",        \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned)                                                        \
  EVENT(kRecordTooLarge, 1, 14001, "Event %1$s of category %2$s was dropped: its record is too large",    \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned)                                                        \
  EVENT(kBadArgument, 1, 14002,                                                                           \
        "Event %1$s of category %2$s was dropped: an argument has an unknown type or address family",    \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned)                                                        \
  EVENT(kRecordsLost, 1, 14006, "%1$s event records were lost while the event ring was full",             \
        ::krv::evt::Unsigned)                                                                              \
  EVENT(kSnapshotExpired, 1, 14007,                                                                       \
        "A snapshot of the log files was not released within %1$s ms; logging to the files resumed",     \
        ::krv::evt::Unsigned)
KRV_DECLARE_EVENTS(kEventLogEvents, KRV_EVENTLOG_EVENTS)

}  // namespace krv::evt
