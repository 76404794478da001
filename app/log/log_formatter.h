// KRVLogFormatter: turns one message of the application log into its line,
// "<level>\t<MM/dd/yyyy>\t<HH:mm:ss:SSS>\t<category>\t<text>\r\n", the time in
// the process's local time zone. Used by the log's file logger.
#pragma once

#include <cstdint>
#include <string>

namespace krv::app {

// The level flags of a message, as the facade's four operations set them.
enum KRVLogFlag : uint32_t {
  kKRVLogFlagError = 1,
  kKRVLogFlagWarning = 2,
  kKRVLogFlagInfo = 4,
  kKRVLogFlagDebug = 8,
};

struct KRVLogMessage {
  uint32_t flag = kKRVLogFlagInfo;
  int64_t timestampNs = 0;  // wall time of the process clock
  std::string text;
};

class KRVLogFormatter {
 public:
  explicit KRVLogFormatter(std::string category);  // initWithCategory:

  // "Error", "Warn", "Info", "Debug", else "Verbose".
  static const char* levelName(uint32_t flag);
  // The date column, a TAB and the time column of a wall time.
  static std::string formatDate(int64_t timestampNs);

  std::string formatLogMessage(const KRVLogMessage& message) const;
  const std::string& category() const { return category_; }

 private:
  std::string category_;
};

}  // namespace krv::app
