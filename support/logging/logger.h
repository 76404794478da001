// Logger: the service logger of the reporting pipeline, the diagnostic tests
// and the HTTP client. Its operations are type-level and never fail: an
// operation with a message identifier turns the identifier into its number
// and every argument into its ordinary text form and hands (level, number,
// texts) to the installed identifier block; an operation with one text hands
// (level, text) to the installed text block. Nothing happens while no block
// is installed; verbose output is switched off and does nothing.
//
// Reporting installs the blocks at start-up (the identifier block writes a
// category-199 event whose identifier is the number); tests install a
// capture (tests/fixtures/service_log_capture.h). Only the service blocks
// (reporting 38000-38212, diagnostics 44000-44051) are taken: another
// identifier is dropped, and stops a debug build.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/logging/error_message.h"

namespace krv::support {

// --- the ordinary text form of a log argument --------------------------------------
// Texts as they are, integers in decimal, booleans "true"/"false", floating
// numbers in their shortest form with ".0" on whole values ("60.0", "12.5",
// "1e+30"). Other value types add an overload in their own namespace
// (support/text/date.h for dates).
inline std::string describing(std::string_view text) { return std::string(text); }
inline std::string describing(const char* text) { return text ? std::string(text) : std::string(); }
inline std::string describing(const std::string& text) { return text; }
inline std::string describing(bool value) { return value ? "true" : "false"; }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string describing(T value) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}
std::string describing(double value);
inline std::string describing(float value) { return describing(static_cast<double>(value)); }

class Logger {
 public:
  // Logger levels as the blocks receive them.
  static constexpr int32_t kLevelInfo = 2;
  static constexpr int32_t kLevelError = 3;
  static constexpr int32_t kLevelWarning = 4;
  static constexpr int32_t kLevelDebug = 5;

  // (logger level, message number, argument texts)
  using LogWithIdBlock = std::function<void(int32_t, int32_t, const std::vector<std::string>&)>;
  // (logger level, text)
  using LoggingBlock = std::function<void(int32_t, const std::string&)>;

  Logger() = delete;

  template <class... Args>
  static void error(ErrorMessage message, const Args&... args) {
    if (hasLogWithIdBlock()) logWithId(kLevelError, message, {describing(args)...});
  }
  template <class... Args>
  static void warning(ErrorMessage message, const Args&... args) {
    if (hasLogWithIdBlock()) logWithId(kLevelWarning, message, {describing(args)...});
  }
  template <class... Args>
  static void info(ErrorMessage message, const Args&... args) {
    if (hasLogWithIdBlock()) logWithId(kLevelInfo, message, {describing(args)...});
  }
  template <class... Args>
  static void debug(ErrorMessage message, const Args&... args) {
    if (hasLogWithIdBlock()) logWithId(kLevelDebug, message, {describing(args)...});
  }
  template <class... Args>
  static void verbose(ErrorMessage, const Args&...) {}

  static void error(std::string_view text) { logText(kLevelError, text); }
  static void warning(std::string_view text) { logText(kLevelWarning, text); }
  static void info(std::string_view text) { logText(kLevelInfo, text); }
  static void debug(std::string_view text) { logText(kLevelDebug, text); }
  static void verbose(std::string_view) {}

  // Install (or, with an empty block, remove) the blocks. Safe from any
  // thread; a call already under way finishes with the block it took.
  static void setLogWithIdBlock(LogWithIdBlock block);
  static void setLoggingBlock(LoggingBlock block);

 private:
  static bool hasLogWithIdBlock();
  static void logWithId(int32_t level, ErrorMessage message, std::vector<std::string> arguments);
  static void logText(int32_t level, std::string_view text);
};

}  // namespace krv::support
