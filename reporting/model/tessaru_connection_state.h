// TessaruConnectionState: the tunnel's connection state as the analytics
// pipeline and the diagnostic tests carry it, numbered as the engine reports
// its connection state to the application. Its JSON form is the raw value, a
// number; its display text is what the client field set reports ("Passthrough"
// for Passthru, "Not Loaded" for Unloaded). TessaruConnection holds the
// operations on a state that the diagnostic tests ask.
//
// Owned by reporting (the client state); the diagnostic test model links it.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

namespace krv::reporting {

enum class TessaruConnectionState : int64_t {
  Disconnected = 0,
  Idle = 1,
  Connecting = 2,
  Connected = 3,
  Unreachable = 4,
  Passthru = 5,
  Roaming = 6,
  Unloaded = 7,
};

// The state of a raw value; nothing outside 0 to 7.
std::optional<TessaruConnectionState> tessaruConnectionStateFromRawValue(int64_t rawValue);
inline int64_t rawValue(TessaruConnectionState state) { return static_cast<int64_t>(state); }
std::string_view displayText(TessaruConnectionState state);

// JSON: the raw value. Reading anything but a whole number from 0 to 7 throws
// the JSON library's type error (its usual way to refuse a value).
void to_json(nlohmann::json& j, TessaruConnectionState state);
void from_json(const nlohmann::json& j, TessaruConnectionState& state);

class TessaruConnection {
 public:
  TessaruConnection() = delete;

  // True exactly for Connecting and Unreachable: while so, a test towards a
  // destination that would be tunnelled or blocked is cancelled as
  // unreachable.
  static bool isConnectingOrUnreachable(TessaruConnectionState state);
};

}  // namespace krv::reporting

template <>
struct std::hash<krv::reporting::TessaruConnectionState> {
  size_t operator()(krv::reporting::TessaruConnectionState state) const noexcept {
    return std::hash<int64_t>()(krv::reporting::rawValue(state));
  }
};
