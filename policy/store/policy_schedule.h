// Datetime schedules of policy conditions: whether a schedule is active at a
// moment of the local clock and how long until that can next change, and the
// calendar conversions it is computed with.
//
// All times are seconds since 1970-01-01 00:00:00 of the local clock, in 64
// bits (no wrap in 2036). An absent start (all-zero calendar time) means no
// lower bound and an absent end no upper bound. Owned by the policy engine;
// the rule condition evaluation calls it on the engine thread "rpc".
#pragma once

#include <cstdint>

#include "services/policy/policy_blob.h"

// Seconds of a calendar time (fields taken as given, without range checks:
// a month of 12 is January of the next year, day 0 the day before the 1st).
// Leap years are the Gregorian ones. Writes the weekday field (0 Sunday).
int64_t policyCalendarToSeconds(PolicyCalendarTime* time);
int64_t policyCalendarToSeconds(const PolicyCalendarTime& time);
// The inverse for times from 1970 on: second, minute, hour, day (from 1),
// month (from 0), year (since 1900) and weekday.
PolicyCalendarTime policySecondsToCalendar(int64_t seconds);

// Whether the schedule is active at `now`; *delay receives the seconds until
// the answer can next change (0: never, or not known). A recurrence that
// ticks inside an open window stores its next tick in the schedule's
// run-time fields and reports it through *tickFlag (when given), which is
// then cleared. Yearly recurrences are not supported: they are inactive and
// reported once per image (a Warning event) when the image is given.
bool policyEvaluateSchedule(PolicySchedule* schedule, int64_t now, int64_t* delay, uint8_t* tickFlag,
                            PolicyBlob* image = nullptr);
