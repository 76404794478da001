#include "util/os_version/os_version.h"

#include <mutex>
#include <optional>

#include "shared/device_info.h"

namespace {

struct OsVersionCache {
  std::mutex mu;
  std::optional<OsVersionWords> words;
};

OsVersionCache& cache() {
  static OsVersionCache c;
  return c;
}

}  // namespace

bool osVersionCached(OsVersionWords* out) {
  if (!out) return false;
  OsVersionCache& c = cache();
  std::lock_guard<std::mutex> g(c.mu);
  if (!c.words) {
    OsVersionWords w{};
    if (failed(krv::getOsVersion(&w.major, &w.minor, nullptr, &w.build))) return false;
    c.words = w;
  }
  *out = *c.words;
  return true;
}

void osVersionCacheReset() {
  OsVersionCache& c = cache();
  std::lock_guard<std::mutex> g(c.mu);
  c.words.reset();
}
