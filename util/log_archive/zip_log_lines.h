// Writing the event log's text into zip archives, shared by the extension's
// log collector and the application's own archives (no Qt, no engine):
// zipOpenEntryNow opens a deflated entry dated with the current local time,
// and zipWriteNumberedLine is the line writer that the event log's file
// converter (evtConvertLogFile) calls for each rendered record, writing
// "<running number>\t<text>\r\n" into the open entry.
#pragma once

#include <cstdint>

namespace krv {

// The writer's context: an archive (minizip zipFile) with an open entry and
// the running line number, which continues from file to file.
struct ZipLogLineContext {
  void* archive = nullptr;
  uint32_t lineNumber = 0;
};

// Opens the entry `name` in the archive: deflate at the default level, no
// extra fields, no comment, dated now (local time). The zip library's status
// (0 on success), or -1 for a missing archive, an empty name or a local time
// that cannot be read.
int zipOpenEntryNow(void* archive, const char* name);

// The line writer: counts the line and writes its number, a tab, the text
// and CR LF into the open entry. The text's length, or -1 (as the writer's
// unsigned result) for a missing context, a number text over 11 characters
// or a failed write.
uint32_t zipWriteNumberedLine(void* context, const char* text, uint32_t length);

}  // namespace krv
