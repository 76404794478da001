// Device information: the facts that describe the machine. Only the names the
// configuration store needs exist so far; the rest of the unit (operating
// system, processor, model, power, reachability) joins it later.
#pragma once

#include <optional>
#include <string>

namespace krv {

// The computer's name: the pretty host name of /etc/machine-info when set,
// else the host name; nothing when neither can be had.
std::optional<std::string> copyComputerName();
// The computer's name after KRVStringUtils::normalizeDeviceName.
std::optional<std::string> normalizedDeviceName();

}  // namespace krv
