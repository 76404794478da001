// The built-in table of the numbered server settings: identifier, flags and
// name of every setting the client knows, in ascending order of identifier.
// The flags say where a setting lives (user-scoped settings under
// "UserSettings"), whether it is stored encrypted, and whether a change of it
// leaves the session cookie alone. An identifier not in the table counts as
// encrypted, not user-scoped and not cookie-preserving.
#pragma once

#include <cstdint>
#include <span>

#include "core/status.h"

namespace krv {

inline constexpr uint32_t kSettingUserScoped = 1u << 0;
inline constexpr uint32_t kSettingEncrypted = 1u << 2;
inline constexpr uint32_t kSettingKeepsCookie = 1u << 3;

struct ServerSettingRow {
  uint32_t id;
  uint32_t flags;
  const char* name;
};

// The 180 rows, ascending by identifier.
std::span<const ServerSettingRow> serverSettingTable();
const ServerSettingRow* serverSettingRow(uint32_t id);

bool settingIsKnown(uint32_t id);
bool settingIsUserScoped(uint32_t id);
bool settingIsEncrypted(uint32_t id);
bool settingHasFlag3(uint32_t id);
// The value name: the identifier as eight upper-case hexadecimal digits and a
// terminator (1201 gives "000004B1"); kStatusMoreData below 9 bytes.
Status settingValueName(uint32_t id, char* buffer, uint32_t capacity);

}  // namespace krv
