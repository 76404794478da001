#include "platform/session/logind_records.h"

namespace krv::platform {
namespace {

// Takes the next line of `text` (without its newline) and advances past it.
std::string_view takeRecordLine(std::string_view& text) {
  const size_t end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  return line;
}

bool isRecordSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimRecordSpace(std::string_view s) {
  while (!s.empty() && isRecordSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isRecordSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Digits of `base` up to the end of `digits`; nothing for an empty text, a
// stray character or a value above `limit`.
std::optional<uint32_t> parseRecordNumber(std::string_view digits, uint32_t base, uint32_t limit) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : digits) {
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    value = value * base + d;
    if (value > limit) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

std::optional<uint32_t> parseUserIdText(std::string_view text) {
  return parseRecordNumber(text, 10, 0xFFFFFFFEu);
}

LogindSessionRecord parseLogindSessionRecord(std::string_view text) {
  LogindSessionRecord session;
  while (!text.empty()) {
    const std::string_view line = takeRecordLine(text);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
    if (key == "UID") {
      session.uid = parseUserIdText(value);
    } else if (key == "ACTIVE") {
      session.active = value == "1";
    } else if (key == "SEAT") {
      session.seat = value;
    } else if (key == "TYPE") {
      session.type = value;
    } else if (key == "STATE") {
      session.state = value;
    }
  }
  return session;
}

bool isConsoleSession(const LogindSessionRecord& session) {
  return session.uid.has_value() && session.active && !session.seat.empty() &&
         (session.type == "x11" || session.type == "wayland") && session.state != "closing";
}

std::optional<uint32_t> parseLoginDefsUidMin(std::string_view text) {
  std::optional<uint32_t> uidMin;
  while (!text.empty()) {
    const std::string_view line = trimRecordSpace(takeRecordLine(text));
    if (line.empty() || line.front() == '#') continue;
    size_t nameEnd = 0;
    while (nameEnd < line.size() && !isRecordSpace(line[nameEnd])) ++nameEnd;
    if (line.substr(0, nameEnd) != "UID_MIN") continue;
    std::string_view value = trimRecordSpace(line.substr(nameEnd));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    std::optional<uint32_t> parsed;
    if (value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
      parsed = parseRecordNumber(value.substr(2), 16, 0xFFFFFFFEu);
    } else if (value.size() > 1 && value[0] == '0') {
      parsed = parseRecordNumber(value.substr(1), 8, 0xFFFFFFFEu);
    } else {
      parsed = parseRecordNumber(value, 10, 0xFFFFFFFEu);
    }
    // A value the tools cannot read leaves their built-in default in force.
    uidMin = parsed;
  }
  return uidMin;
}

}  // namespace krv::platform
