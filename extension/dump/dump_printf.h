// The diagnostic dumps' formatted output: each dump writes its lines through
// a writer callback and its context, which the diagnostics archive and the
// log collection supply (one file each). Outside texts are always passed as
// arguments, never as formats. Owned by the extension services; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct SilSockAddress;

// Receives one piece of text (not NUL-terminated).
using DumpWriter = void (*)(void* context, const char* text, size_t length);

// Formats and hands the text to the writer (texts beyond 4095 bytes are cut).
void dumpPrintf(DumpWriter writer, void* context, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The address's text form (nothing for family 0).
void dumpPrintAddress(DumpWriter writer, void* context, const SilSockAddress& address);
// Local calendar time "%04u-%02u-%02uT%02u:%02u:%02u%c%02u:%02u", or "never"
// when the seconds cannot be converted.
void dumpPrintTime(DumpWriter writer, void* context, uint64_t secondsSinceEpoch);
