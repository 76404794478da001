// Free-text traces of the extension services: a C format and its arguments
// become the text of event 36535 in the caller's category and level. The
// extension's own traces use category 173. Nothing is formatted unless the
// event log records that category and level; texts longer than 1023 bytes
// are cut. No state: any thread may call these.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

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

}  // namespace krv
