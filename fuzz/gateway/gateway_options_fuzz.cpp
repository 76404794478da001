// krv-testgw command lines of arbitrary bytes (arguments separated by zero
// bytes): each is taken or refused with a reason, never crashes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/gateway/gateway_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  krv::gateway::GatewayProgramOptions options;
  std::string error;
  if (!krv::gateway::parseGatewayOptions(args, &options, &error) && error.empty()) abort();
  return 0;
}
