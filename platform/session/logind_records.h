// The text records the session layer reads from the system: logind's
// session records (/run/systemd/sessions/<id>, "KEY=VALUE" lines) and the
// user database's limits (/etc/login.defs, "KEYWORD value" lines). Both are
// files of the system read back from disk: the parsers take any bytes, keep
// only what they understand, and never fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace krv::platform {

// What the console decision needs of one logind session.
struct LogindSessionRecord {
  std::optional<uint32_t> uid;  // absent unless UID is a decimal user identifier
  bool active = false;          // ACTIVE=1: the foreground session of its seat
  std::string seat;             // SEAT; empty for sessions on no seat (ssh, cron)
  std::string type;             // TYPE: "x11", "wayland", "tty", "mir", "unspecified"
  std::string state;            // STATE: "online", "active", "closing"
  bool operator==(const LogindSessionRecord&) const = default;
};

// Parses a session record. Unknown keys, lines without '=' and values that
// do not parse are ignored; a later line of a key replaces an earlier one.
LogindSessionRecord parseLogindSessionRecord(std::string_view text);

// Whether the session puts its user at the console: it has a user, is the
// active session of a seat, shows a graphical display (x11 or wayland) and
// is not closing.
bool isConsoleSession(const LogindSessionRecord& session);

// The value of UID_MIN in login.defs text (decimal, 0x-hexadecimal or
// 0-octal, as the user database's tools read it), or nothing when the text
// sets none or sets one that is not a number. The last setting counts.
std::optional<uint32_t> parseLoginDefsUidMin(std::string_view text);

// A user identifier as decimal text ("1000"); nothing for anything else,
// including the reserved identifier 4294967295.
std::optional<uint32_t> parseUserIdText(std::string_view text);

}  // namespace krv::platform
