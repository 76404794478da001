#include "reporting/pipeline/reporting_logger.h"

#include <vector>

#include "eventlog/event_call.h"
#include "shared/settings/logging_hook.h"

namespace krv::reporting {
namespace {

using support::Logger;

constexpr uint32_t kReportingEventCategory = 199;
constexpr uint32_t kTextEventId = 36535;

}  // namespace

std::optional<KRVLoggingLevel> krvLoggingLevelFromRawValue(int64_t rawValue) {
  if (rawValue < 1 || rawValue > 5) return std::nullopt;
  return static_cast<KRVLoggingLevel>(rawValue);
}

void initLogging(Logger::LoggingBlock block) {
  Logger::setLoggingBlock(std::move(block));
  setLoggingBlockForLegacyLogger();
}

void initLogWithIds(Logger::LogWithIdBlock block) { Logger::setLogWithIdBlock(std::move(block)); }

void setLoggingBlockForLegacyLogger() {
  KRVLogging::sharedInstance().setLoggingBlock(
      [](int level, const std::string& text) { forwardLegacyLogMessage(level, text); });
}

void forwardLegacyLogMessage(int64_t level, const std::optional<std::string>& text) {
  const auto known = krvLoggingLevelFromRawValue(level);
  if (!known) {
    Logger::debug("Unknown logging level.");
    return;
  }
  if (!text) {
    Logger::debug("Trying to log NIL message.");
    return;
  }
  switch (*known) {
    case KRVLoggingLevel::verbose: Logger::verbose(*text); break;
    case KRVLoggingLevel::info: Logger::info(*text); break;
    case KRVLoggingLevel::error: Logger::error(*text); break;
    case KRVLoggingLevel::warning: Logger::warning(*text); break;
    case KRVLoggingLevel::debug: Logger::debug(*text); break;
  }
}

uint32_t eventLogLevelForLoggerLevel(int32_t level) {
  switch (level) {
    case static_cast<int32_t>(KRVLoggingLevel::info): return kEvtLevelInfo;
    case static_cast<int32_t>(KRVLoggingLevel::error): return kEvtLevelError;
    case static_cast<int32_t>(KRVLoggingLevel::warning): return kEvtLevelWarning;
    default: return kEvtLevelDebug;
  }
}

Logger::LoggingBlock eventLogTextBlock() {
  return [](int32_t level, const std::string& text) {
    const uint32_t eventLevel = eventLogLevelForLoggerLevel(level);
    if (!evtEnabled(kReportingEventCategory, eventLevel)) return;
    const char* argument = text.c_str();
    evtReportStrings(kReportingEventCategory, kTextEventId, eventLevel, 1, &argument);
  };
}

Logger::LogWithIdBlock eventLogWithIdBlock() {
  return [](int32_t level, int32_t number, const std::vector<std::string>& arguments) {
    const uint32_t eventLevel = eventLogLevelForLoggerLevel(level);
    if (!evtEnabled(kReportingEventCategory, eventLevel)) return;
    std::vector<const char*> texts;
    texts.reserve(arguments.size());
    for (const std::string& argument : arguments) texts.push_back(argument.c_str());
    evtReportStrings(kReportingEventCategory, static_cast<uint32_t>(number), eventLevel,
                     static_cast<uint32_t>(texts.size()), texts.data());
  };
}

}  // namespace krv::reporting
