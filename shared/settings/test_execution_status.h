// The status that a request to start a diagnostic or bandwidth test returns,
// with its name for log lines and its localized explanation for people.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace krv {

enum class TestExecutionStatus : uint64_t {
  Success = 0,
  ErrorUnspecified = 1,
  ErrorTestInProgress = 2,
  ErrorTestInProgressQueued = 3,
  ErrorNotConfigured = 4,
  ErrorManualTestsDisallowed = 5,
  ErrorNotReporting = 6,
};

class KRVTestExecutionStatus {
 public:
  KRVTestExecutionStatus() = delete;
  // The status's name for 1 to 6; "Success" for 0 and every value above 6.
  static const char* stringForStatus(uint64_t status);
  // The localized explanation for 0 to 6; nothing for other values.
  static std::optional<std::string> localizedErrorForStatus(uint64_t status);
};

}  // namespace krv
