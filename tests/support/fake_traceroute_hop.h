// Stand-in for the traceroute probe's hop record (KRVTracerouteHop of the
// network probe tests, not built yet): the four fields the traceroute result
// reads when the probe hands it a hop. Replace with the probe's own record
// when it lands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace krv::testing {

struct FakeTracerouteHop {
  uint32_t hopLimit = 0;
  std::optional<std::string> remoteHostAddress;
  std::optional<std::string> remoteHostName;
  std::vector<double> echoResponseRttsInMillis;  // one per echo request; 0 or less for no answer
};

}  // namespace krv::testing
