// Free-text traces of the extension services: a C format and its arguments
// become the text of event 36535 in the caller's category and level. The
// extension's own traces use category 173. Nothing is formatted unless the
// event log records that category and level; texts longer than 1023 bytes
// are cut. No state: any thread may call these.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace krv {

// The category of the extension services' own text traces.
constexpr uint32_t kExtensionTraceCategory = 173;
// The size of the text buffer, terminator included.
constexpr size_t kLogPrintfBufferSize = 1024;

// A null format writes nothing. Outside text goes in as an argument ("%s"),
// never as the format.
void logPrintf(uint32_t category, uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The same with an already started argument list.
void logVPrintf(uint32_t category, uint32_t level, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// Logs an outside text as it stands (through "%s", never as a format); a text holding a character
// outside ASCII writes nothing.
void logCFString(uint32_t category, uint32_t level, const std::string& text);

// The event-log directory: the app group's "LogCache" folder, taken once (under a one-time guard) and
// kept; nothing while no ASCII path shorter than 1023 characters could be had (a later call tries again).
std::optional<std::string> logDirectoryOnce();

}  // namespace krv
