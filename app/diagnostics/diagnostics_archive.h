// The support archive's building blocks, without Qt and without the models:
// opening and closing the archive (always with the comment "Korvalis
// Diagnostic Archive"), one entry from bytes, from a file in chunks or from a
// descriptor, the text forms of its entries (dictionaries as old-style
// property-list text with CR LF, the settings and shared-keychain lines),
// the memory figures read from /proc, a system command's output under a time
// bound, and the extension's reply to SaveDiagnosticsToZipWithReply: (its
// dump files and event-log files) written into the archive.
//
// KRVDiagnostics (diagnostics.h) strings these together with the models.
// Everything here runs on whichever queue the archive's step runs on; the
// archive is opened and closed by each step, so only one step touches it.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/defaults/shared_defaults.h"
#include "platform/plist/property_list.h"
#include "util/log_archive/log_archive_name.h"

namespace krv::platform::xpc {
class Descriptor;
}

namespace krv::app {

inline constexpr size_t kDiagnosticsChunkBytes = 65536;

// The bounds that the archive adds where the platform's own had none; tests
// shorten them.
struct DiagnosticsBounds {
  std::chrono::milliseconds commandBound{10000};  // then SIGKILL, keeping the output so far
  std::chrono::milliseconds replyBound{60000};    // the extension's reply, then "no reply"
};
DiagnosticsBounds& diagnosticsBounds();

// kLogArchivePrefix + yyyyMMddHHmmss of `now` in local time + ".zip".
std::string diagnosticsArchiveName(std::time_t now);

// Creates a new archive file (0600, refused when anything exists at the
// path, links included) and opens it; null on failure.
void* createDiagnosticsArchive(const std::string& path);
// Opens the archive to add entries; null when it is missing, not a regular
// file (a link is refused) or not a zip archive.
void* reopenDiagnosticsArchive(const std::string& path);
// Closes the archive with the global comment; the zip library's status.
int closeDiagnosticsArchive(void* archive);

// One entry holding `bytes` (zipOpenEntryNow, write, close). 0 on success,
// the failing step's status otherwise (nothing written when the open fails).
int zipDataToFile(void* archive, const std::string& name, std::string_view bytes);
// One entry copied from a file in chunks of 65,536 bytes; the file is opened
// O_NOFOLLOW and closed on every path. -1 when it cannot be opened or read.
int zipDataToFileInChunks(void* archive, const std::string& filePath, const std::string& entryName);
// One entry holding everything `fd` yields from its current offset (the
// descriptor stays the caller's). 0 on success.
int copyHandleToZip(void* archive, int fd, const std::string& name);

// Every line feed replaced by CR LF.
std::string withCrlf(std::string_view text);
// The dictionary as old-style property-list text, lines ending in CR LF.
std::string dictionaryDescription(const platform::PlistValue::Dictionary& dictionary);
// settings.txt: "key=value" CR LF for each key that begins with "krv", keys
// ascending; raw bytes through stringValueForData, other values as their
// description (booleans 1 and 0). Secrets stay out: a "Cookie" value (the
// gateway's session cookie) is written "<redacted N bytes>", and in the
// pushed-settings blobs ("RpcSettings", "RpcUserSettings") the data of every
// setting the store keeps encrypted is blanked.
std::string settingsLines(const platform::DefaultsDictionary& store);
// settingsGroup.txt: "key=value" CR LF for every key, ascending; the
// dictionary holds the settings' encryption key, so every data value
// (nested ones too) is written "<redacted N bytes>".
std::string keychainLines(const platform::PlistValue::Dictionary& keychain);

// Memory figures in bytes. System: used = Active + Inactive + Unevictable,
// free = MemFree, total = MemTotal, from /proc/meminfo's text. Task: VmHWM,
// VmRSS and VmSize from /proc/self/status's text. None when a figure is missing.
struct SystemMemoryFigures {
  uint64_t used = 0;
  uint64_t free = 0;
  uint64_t physical = 0;
};
struct TaskMemoryFigures {
  uint64_t residentMax = 0;
  uint64_t resident = 0;
  uint64_t virtualSize = 0;
};
std::optional<SystemMemoryFigures> parseMeminfo(std::string_view text);
std::optional<TaskMemoryFigures> parseTaskStatus(std::string_view text);
// The whole (small) file at `path`, or nothing.
std::optional<std::string> readSmallFile(const std::string& path);

// Runs `executable` with `arguments` in the folder "/" (standard error to
// /dev/null) and returns its standard output, read while it runs. A command
// still running after `bound` is killed (SIGKILL) and what it wrote so far is
// kept. Nothing when it cannot be started.
std::optional<std::string> runCommandOutput(const std::string& executable, const std::vector<std::string>& arguments,
                                            std::chrono::milliseconds bound);

// A dump file's name as the archive takes it: 1 to 64 of [A-Za-z0-9._-], and
// not only dots.
bool isPlainEntryName(std::string_view name);

// What the extension's reply gave the archive.
struct ExtensionReplyOutcome {
  size_t filesWritten = 0;
  size_t filesSkipped = 0;  // refused names, missing or invalid descriptors, failed writes
  size_t eventLogFiles = 0;
  bool archiveOpened = false;
  bool hasEventLog = false;  // the reply carried "eventLog"
};

// Writes the reply {"fileList": [{fileName, fileHandle}], "eventLog": [handle]}
// into the archive at `archivePath`: each dump file under its name (a name
// that is not plain is skipped with a warning), then eventLog.txt from the
// event-log files, lines numbered from 1 across the files. Every descriptor
// of `descriptors` is closed before this returns, on every path.
ExtensionReplyOutcome writeExtensionReply(const std::string& archivePath, const nlohmann::json& reply,
                                          std::vector<platform::xpc::Descriptor>& descriptors);

// eventLog.txt from the event-log files (read-only descriptors, closed
// here); nothing when the archive does not open. The number of files read.
size_t FormatEventLog(const std::string& archivePath, std::vector<int> fileHandles);

}  // namespace krv::app
