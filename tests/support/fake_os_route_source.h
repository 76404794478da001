// In-memory route source for tests of the route-table copy: returns the
// routes (or the failure) that the test sets, and counts the reads. Reads may
// come from several threads; the test sets the table while none runs.
#pragma once

#include <atomic>
#include <vector>

#include "runtime/ip/route_table.h"

namespace krv::testing {

class FakeOsRouteSource : public OsRouteSource {
 public:
  Status readOsRouteTable(std::vector<OsRoute>& routes) override {
    ++reads;
    if (failed(failure)) return failure;
    routes.insert(routes.end(), table.begin(), table.end());
    return kStatusSuccess;
  }

  std::vector<OsRoute> table;
  Status failure = kStatusSuccess;
  std::atomic<int> reads{0};
};

// Installs a source as the process-wide one for the lifetime of the scope.
class ScopedOsRouteSource {
 public:
  explicit ScopedOsRouteSource(OsRouteSource* source) { setOsRouteSource(source); }
  ~ScopedOsRouteSource() { setOsRouteSource(nullptr); }
  ScopedOsRouteSource(const ScopedOsRouteSource&) = delete;
  ScopedOsRouteSource& operator=(const ScopedOsRouteSource&) = delete;
};

}  // namespace krv::testing
