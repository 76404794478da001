// The engine's clock functions: wall-clock time as a FILETIME (100 ns units
// since 1601-01-01 UTC), Unix time, local Unix time, monotonic nanoseconds and
// milliseconds, and the split of a FILETIME into local calendar fields.
//
// Owned by the runtime core. Every function reads time through the process
// clock (core/clock.h), so a test's virtual clock moves them too.
#pragma once

#include <cstdint>

#include "core/status.h"

// FILETIME of 1970-01-01 00:00:00 UTC.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;

// Wall-clock time at microsecond precision as a FILETIME; 0x80000000 for a null out.
Status getSystemTimeFileTime(uint64_t* out);
// The same; always 0 (a null out is left alone).
Status rtGetSystemTime(uint64_t* out);
// Seconds since 1970; 0x80000006 for a null out.
Status getUnixTime(int64_t* out);
// Seconds since 1970 plus the local zone's offset from UTC at that moment
// (daylight saving included); 0x80000006 for a null out, 0x80000000 when local
// time cannot be computed.
Status getLocalUnixTime(int64_t* out);
// Nanoseconds of the monotonic clock; nothing for a null out.
void getMonotonicNs(uint64_t* out);
// Units per second of getMonotonicNs.
uint64_t getMonotonicFrequency();
// Milliseconds of the monotonic clock (the tunnel protocol's clock).
uint64_t getMonotonicMs();
uint64_t rtMonotonicMs();
// Milliseconds since 1970 of the wall clock.
uint64_t rtRealtimeMs();

// Local calendar fields of a moment.
struct CalendarTime {
  uint16_t year;
  uint16_t month;        // 1-12
  uint16_t day;          // 1-31
  uint16_t hour;         // 0-23
  uint16_t minute;
  uint16_t second;
  uint16_t milliseconds; // 0-999
  uint16_t dayOfWeek;    // 0 = Sunday
};
static_assert(sizeof(CalendarTime) == 16);

// Local calendar time of a FILETIME; 0x80000006 for a null out, 0x80000000
// when local time cannot be computed (the out record is then unchanged).
Status fileTimeToSystemTimeLocal(uint64_t fileTime, CalendarTime* out);
