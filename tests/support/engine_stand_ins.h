// The engine's components started from a private registry, for tests: the
// records a test hands in plus no-op stand-ins for components that are not
// built into the test ("auth", "vnic"), run by a conductor of code orch.
// Header only.
#pragma once

#include <cstring>
#include <vector>

#include "runtime/core/conductor.h"
#include "runtime/core/instrument_registry.h"

namespace krv::testing {

// A component record that only answers: every phase succeeds and does nothing.
inline orchestra::Instrument standInInstrument(uint32_t code, const char* name) {
  orchestra::Instrument r{};
  r.conductorCode = orchestra::kConductorCodeEngine;
  r.code = code;
  std::strncpy(r.displayName, name, sizeof r.displayName - 1);
  r.configure.noResult = [] {};
  r.start.noResult = [] {};
  return r;
}

inline orchestra::Instrument authStandIn() { return standInInstrument(fourCc('a', 'u', 't', 'h'), "auth stand-in"); }
inline orchestra::Instrument vnicStandIn() { return standInInstrument(fourCc('v', 'n', 'i', 'c'), "vnic stand-in"); }

// A private registry and its conductor over copies of the given records.
class PrivateConductor {
 public:
  explicit PrivateConductor(std::vector<orchestra::Instrument> records)
      : records_(std::move(records)), nodes_(records_.size()) {
    for (size_t i = 0; i < records_.size(); ++i) {
      orchestra::registerInstrument(registry_, &nodes_[i], orchestra::kConductorCodeEngine, &records_[i]);
    }
  }
  PrivateConductor(const PrivateConductor&) = delete;
  PrivateConductor& operator=(const PrivateConductor&) = delete;

  Status start() { return conductor_.start(nullptr, nullptr); }
  Status stop() { return conductor_.stop(nullptr, nullptr); }
  orchestra::conductor& conductor() { return conductor_; }

 private:
  std::vector<orchestra::Instrument> records_;
  std::vector<orchestra::Registration> nodes_;
  orchestra::Registry registry_;
  orchestra::conductor conductor_{orchestra::kConductorCodeEngine, &registry_};
};

}  // namespace krv::testing
