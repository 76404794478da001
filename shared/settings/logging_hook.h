// The logging hook: lets platform classes write log lines without knowing the
// logger of the program they run in. The program that wants the lines (the
// extension's reporting logger) installs one callback; without it KRVLog
// writes nothing and does not format. Callers never pass secrets in clear.
#pragma once

#include <functional>
#include <string>

namespace krv {

using KRVLoggingBlock = std::function<void(int level, const std::string& message)>;

class KRVLogging {
 public:
  static KRVLogging& sharedInstance();
  // Replaces the process-wide callback (an empty one empties the slot).
  void setLoggingBlock(KRVLoggingBlock block);

 private:
  KRVLogging() = default;
};

// Formats the message (printf rules) and passes it with the level, unchanged,
// to the installed callback.
void KRVLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace krv
