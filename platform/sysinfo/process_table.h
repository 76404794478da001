// The kernel's process table and the executable path of a process, in place
// of the platform's process-information queries. Read from /proc: one
// record per process (not per thread) with its identifier, command name and
// effective user. The console-user watcher looks for the desktop-session
// program's users in it; the content filter's checks look up processes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krv::platform {

struct ProcessRecord {
  int32_t pid = 0;
  uint32_t euid = 0;
  std::string command;  // the kernel's command name: at most 15 bytes, as the process set it
  bool operator==(const ProcessRecord&) const = default;
};

// Every process of the table, in the order the kernel lists them. A process
// that ends while the table is read is left out; a table that cannot be read
// at all gives the empty result. `procRoot` is where the proc file system is
// mounted (tests use a folder of their own).
std::vector<ProcessRecord> getProcessTable(const std::string& procRoot = "/proc");

// The path of the process's executable as the kernel reports it (at most
// 4096 bytes; " (deleted)" follows it when the file was removed or replaced
// since the process started), or nothing when the process has ended or its
// executable may not be read.
std::optional<std::string> processExecutablePath(int32_t pid, const std::string& procRoot = "/proc");

// The start time of a process (field 22 of /proc/<pid>/stat, in clock ticks
// since boot): with the pid, it names one process even after the pid is
// reused. Nothing when the process has ended or its text does not parse.
std::optional<uint64_t> processStartTime(int32_t pid, const std::string& procRoot = "/proc");

// The start time (field 22) of a /proc/<pid>/stat text; nothing when it does
// not parse. The command name may hold blanks and parentheses.
std::optional<uint64_t> parseProcStatStartTime(std::string_view stat);

// The effective user identifier of a /proc/<pid>/status text (second field
// of its "Uid:" line), or nothing when the text has no such line that parses.
std::optional<uint32_t> parseProcStatusEffectiveUid(std::string_view status);

}  // namespace krv::platform
