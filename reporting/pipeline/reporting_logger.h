// The reporting logger beyond the service logger's front
// (support/logging/logger.h, the one Logger of the service code): the level
// numbers (KRVLoggingLevel), the installation of its two blocks
// (initLogging, initLogWithIds), the bridge that carries the shared classes'
// log lines (KRVLogging of shared/settings/logging_hook.h) into the same
// path, and the blocks the extension installs, which write category-199
// records into the engine's event log.
//
// The blocks are installed once at start-up, before anything logs; the
// installed blocks accept calls from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/logging/logger.h"

namespace krv::reporting {

enum class KRVLoggingLevel : int32_t {
  verbose = 1,
  info = 2,
  error = 3,
  warning = 4,
  debug = 5,
};

// The level of a raw value; nothing outside 1 to 5.
std::optional<KRVLoggingLevel> krvLoggingLevelFromRawValue(int64_t rawValue);

// Replaces the text block (an empty one removes it), then installs the
// bridge of the shared classes (setLoggingBlockForLegacyLogger).
void initLogging(support::Logger::LoggingBlock block);
// Replaces the numbered-message block (an empty one removes it).
void initLogWithIds(support::Logger::LogWithIdBlock block);
// Installs into KRVLogging the block that forwards each line to
// forwardLegacyLogMessage.
void setLoggingBlockForLegacyLogger();
// A shared-class line into the logger: a level outside 1 to 5 gives the debug
// text "Unknown logging level." (the line is dropped), an absent text
// "Trying to log NIL message."; otherwise the text goes out at its level,
// verbose lines dropped.
void forwardLegacyLogMessage(int64_t level, const std::optional<std::string>& text);

// The event-log level of a logger level: info 4, error 1, warning 2, any
// other number (verbose, debug, unknown) 8 (Debug).
uint32_t eventLogLevelForLoggerLevel(int32_t level);

// The blocks the extension installs: a text becomes event 36535 with the text
// as its one argument, a numbered message the event of that number with the
// argument texts, both in category 199 at the mapped level, written only when
// the event log records that category and level.
support::Logger::LoggingBlock eventLogTextBlock();
support::Logger::LogWithIdBlock eventLogWithIdBlock();

}  // namespace krv::reporting
