#include "shared/settings/test_execution_status.h"

#include "localization/localizations.h"

namespace krv {

namespace {

struct StatusText {
  const char* name;
  std::string (*text)();
};

constexpr StatusText kStatusTexts[] = {
    {"Success", &Localizations::TestExecStatusSuccess},
    {"ErrorUnspecified", &Localizations::TestExecStatusErrorUnspecifed},
    {"ErrorTestInProgress", &Localizations::TestExecStatusErrorTestInProgress},
    {"ErrorTestInProgressQueued", &Localizations::TestExecStatusErrorTestInProgressQueued},
    {"ErrorNotConfigured", &Localizations::TestExecStatusErrorNotConfigured},
    {"ErrorManualTestsDisallowed", &Localizations::TestExecStatusErrorManualTestsDisallowed},
    {"ErrorNotReporting", &Localizations::TestExecStatusErrorNotReporting},
};
constexpr uint64_t kStatusCount = sizeof(kStatusTexts) / sizeof(kStatusTexts[0]);

}  // namespace

const char* KRVTestExecutionStatus::stringForStatus(uint64_t status) {
  return status < kStatusCount ? kStatusTexts[status].name : kStatusTexts[0].name;
}

std::optional<std::string> KRVTestExecutionStatus::localizedErrorForStatus(uint64_t status) {
  if (status >= kStatusCount) return std::nullopt;
  return kStatusTexts[status].text();
}

}  // namespace krv
