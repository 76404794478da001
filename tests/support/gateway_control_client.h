// One command to krv-testgw's control socket: the answer line, or
// "(no control socket)" when nothing listens at the path.
#pragma once

#include <string>

namespace krv::testing {

std::string askGatewayControl(const std::string& path, const std::string& line);

}  // namespace krv::testing
