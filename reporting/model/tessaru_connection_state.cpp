#include "reporting/model/tessaru_connection_state.h"

#include <nlohmann/json.hpp>

namespace krv::reporting {

std::optional<TessaruConnectionState> tessaruConnectionStateFromRawValue(int64_t rawValue) {
  if (rawValue < 0 || rawValue > 7) return std::nullopt;
  return static_cast<TessaruConnectionState>(rawValue);
}

std::string_view displayText(TessaruConnectionState state) {
  switch (state) {
    case TessaruConnectionState::Disconnected: return "Disconnected";
    case TessaruConnectionState::Idle: return "Idle";
    case TessaruConnectionState::Connecting: return "Connecting";
    case TessaruConnectionState::Connected: return "Connected";
    case TessaruConnectionState::Unreachable: return "Unreachable";
    case TessaruConnectionState::Passthru: return "Passthrough";
    case TessaruConnectionState::Roaming: return "Roaming";
    case TessaruConnectionState::Unloaded: return "Not Loaded";
  }
  return "";
}

void to_json(nlohmann::json& j, TessaruConnectionState state) { j = rawValue(state); }

void from_json(const nlohmann::json& j, TessaruConnectionState& state) {
  std::optional<TessaruConnectionState> decoded;
  if (j.is_number_integer()) decoded = tessaruConnectionStateFromRawValue(j.get<int64_t>());
  if (!decoded) {
    const std::string shown = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    throw nlohmann::json::type_error::create(302, "not a TessaruConnectionState raw value: " + shown, &j);
  }
  state = *decoded;
}

bool TessaruConnection::isConnectingOrUnreachable(TessaruConnectionState state) {
  return state == TessaruConnectionState::Connecting || state == TessaruConnectionState::Unreachable;
}

}  // namespace krv::reporting
