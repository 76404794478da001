// The operating system's version as the extension caches it: asked once from
// the device information (shared/device_info.h) and kept for the process's
// lifetime. Owned by the extension services; the device information reads it
// for its OS version record.
#pragma once

#include <cstdint>

// OS major, minor, build number (the build text read as hexadecimal) and a
// zero word.
struct OsVersionWords {
  uint32_t major;
  uint32_t minor;
  uint32_t build;
  uint32_t zero;
};
static_assert(sizeof(OsVersionWords) == 16);

// Fills `out` from the cache, asking the system the first time; false (out
// untouched) when the query fails, which is asked again on the next call.
bool osVersionCached(OsVersionWords* out);
// Forgets the cached version (the next call asks again).
void osVersionCacheReset();
