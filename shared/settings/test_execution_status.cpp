#include "shared/settings/test_execution_status.h"

#include "shared/resource_strings.h"

namespace krv {

namespace {

struct StatusText {
  const char* name;
  const char* key;
  const char* english;
};

constexpr StatusText kStatusTexts[] = {
    {"Success", "kKRLocalizedTestExecStatusSuccess", "The test was started successfully."},
    {"ErrorUnspecified", "kKRLocalizedTestExecStatusErrorUnspecifed", "An unknown error occurred running the test."},
    {"ErrorTestInProgress", "kKRLocalizedTestExecStatusErrorTestInProgress", "A test is already in progress."},
    {"ErrorTestInProgressQueued", "kKRLocalizedTestExecStatusErrorTestInProgressQueued",
     "Test will be run after the current test completes."},
    {"ErrorNotConfigured", "kKRLocalizedTestExecStatusErrorNotConfigured", "Test settings are not properly configured."},
    {"ErrorManualTestsDisallowed", "kKRLocalizedTestExecStatusErrorManualTestsDisallowed",
     "Manual tests are not allowed by the administrator."},
    {"ErrorNotReporting", "kKRLocalizedTestExecStatusErrorNotReporting",
     "Test cannot be started because data reporting is not currently enabled."},
};
constexpr uint64_t kStatusCount = sizeof(kStatusTexts) / sizeof(kStatusTexts[0]);

}  // namespace

const char* KRVTestExecutionStatus::stringForStatus(uint64_t status) {
  return status < kStatusCount ? kStatusTexts[status].name : kStatusTexts[0].name;
}

std::optional<std::string> KRVTestExecutionStatus::localizedErrorForStatus(uint64_t status) {
  if (status >= kStatusCount) return std::nullopt;
  return tessaruLocalizedString(kStatusTexts[status].key, kStatusTexts[status].english);
}

}  // namespace krv
