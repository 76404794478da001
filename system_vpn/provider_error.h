// ProviderError: an error the packet-tunnel provider and the system hand each
// other: a domain, a code and a description (empty when none).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace krv::netext {

struct ProviderError {
  std::string domain;
  int64_t code = 0;
  std::string description;
  bool operator==(const ProviderError&) const = default;
};

using OptionalError = std::optional<ProviderError>;

}  // namespace krv::netext
