// The backtrace printer: the call stack of the calling thread as text lines,
// one per frame ("Backtrace #NN: [0xaddress] module+0xoffset(symbol+0xoffset)"),
// written to the break-output hook (category 173) and the debug output. The
// walk follows the frame-pointer chain from the printer's own frame; it stops
// at a null link or return address, at a link that does not lead up the
// calling thread's stack, and after kBacktraceMaxFrames frames.
//
// With a skip marker, the lines up to and including the first one that
// contains the marker are replaced by one notice line. Also logDebugText and
// logText, the engine's generic text event. Owned by the core utilities.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr unsigned kBacktraceMaxFrames = 256;

void printBacktrace(const char* skipMarker);

// The line of frame k for a return address.
std::string backtraceFrameLine(unsigned k, const void* returnAddress);
// What printBacktrace writes for these frame lines and skip marker.
std::vector<std::string> backtraceOutput(const std::vector<std::string>& lines, const char* skipMarker);

// Event 36535 at Debug with the text, when the category records Debug.
void logDebugText(uint32_t category, const char* text);
// Event 36535 at `level` with the text, when the category records that level.
void logText(uint32_t category, uint32_t level, const char* text);
