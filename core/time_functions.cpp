#include "core/time_functions.h"

#include <ctime>

#include "core/clock.h"

namespace {

// Floor division, so moments before 1970 split into a second and a
// non-negative remainder.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Status getSystemTimeFileTime(uint64_t* out) {
  if (!out) return kStatusFail;
  const int64_t ns = krv::processClock().wallNs();
  const int64_t seconds = floorDiv(ns, 1000000000);
  const int64_t micros = (ns - seconds * 1000000000) / 1000;
  *out = static_cast<uint64_t>(seconds * 10000000 + micros * 10) + kFileTimeUnixEpoch;
  return kStatusSuccess;
}

Status rtGetSystemTime(uint64_t* out) {
  if (out) getSystemTimeFileTime(out);
  return kStatusSuccess;
}

Status getUnixTime(int64_t* out) {
  if (!out) return kStatusInvalidArg;
  *out = floorDiv(krv::processClock().wallNs(), 1000000000);
  return kStatusSuccess;
}

Status getLocalUnixTime(int64_t* out) {
  if (!out) return kStatusInvalidArg;
  const time_t now = static_cast<time_t>(floorDiv(krv::processClock().wallNs(), 1000000000));
  tm local{};
  if (!localtime_r(&now, &local)) return kStatusFail;
  *out = static_cast<int64_t>(now) + local.tm_gmtoff;
  return kStatusSuccess;
}

void getMonotonicNs(uint64_t* out) {
  if (out) *out = krv::processClock().monotonicNs();
}

uint64_t getMonotonicFrequency() { return 1000000000u; }

uint64_t getMonotonicMs() { return krv::processClock().monotonicNs() / 1000000u; }

uint64_t rtMonotonicMs() {
  const uint64_t ns = krv::processClock().monotonicNs();
  return ns / 1000000000u * 1000u + ns % 1000000000u / 1000000u;
}

uint64_t rtRealtimeMs() {
  const int64_t ns = krv::processClock().wallNs();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns) / 1000000u;
}

Status fileTimeToSystemTimeLocal(uint64_t fileTime, CalendarTime* out) {
  if (!out) return kStatusInvalidArg;
  // 100 ns units relative to 1970; FILETIME values fit in 63 bits.
  const int64_t units = static_cast<int64_t>(fileTime - kFileTimeUnixEpoch);
  const int64_t seconds = floorDiv(units, 10000000);
  const int64_t micros = (units - seconds * 10000000) / 10;
  const time_t t = static_cast<time_t>(seconds);
  tm local{};
  if (!localtime_r(&t, &local)) return kStatusFail;
  out->year = static_cast<uint16_t>(local.tm_year + 1900);
  out->month = static_cast<uint16_t>(local.tm_mon + 1);
  out->day = static_cast<uint16_t>(local.tm_mday);
  out->hour = static_cast<uint16_t>(local.tm_hour);
  out->minute = static_cast<uint16_t>(local.tm_min);
  out->second = static_cast<uint16_t>(local.tm_sec);
  out->milliseconds = static_cast<uint16_t>(micros / 1000);
  out->dayOfWeek = static_cast<uint16_t>(local.tm_wday);
  return kStatusSuccess;
}
