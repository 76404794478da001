#include "platform/sysinfo/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <memory>

namespace krv::platform {
namespace {

// Bounds of what is read of a process's files: the command name is 15
// bytes and a newline; the "Uid:" line comes within the first lines of the
// status text.
constexpr size_t kMaxCommandFileBytes = 64;
constexpr size_t kMaxStatusFileBytes = 4096;
constexpr size_t kMaxExecutablePathBytes = 4096;
// The stat text is one line of a few hundred bytes.
constexpr size_t kMaxStatFileBytes = 4096;

std::optional<std::string> readProcFile(const std::string& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(limit, '\0');
  size_t used = 0;
  while (used < limit) {
    const ssize_t n = ::read(fd, text.data() + used, limit - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;  // ESRCH: the process ended while being read
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(used);
  return text;
}

std::optional<int32_t> parseProcPid(std::string_view name) {
  if (name.empty() || name.front() == '0') return std::nullopt;
  int32_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (error != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

bool isStatusSpace(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::optional<uint32_t> parseProcStatusEffectiveUid(std::string_view status) {
  while (!status.empty()) {
    const size_t end = status.find('\n');
    std::string_view line = status.substr(0, end);
    status = end == std::string_view::npos ? std::string_view() : status.substr(end + 1);
    if (line.substr(0, 4) != "Uid:") continue;
    line.remove_prefix(4);
    // Real, effective, saved and file-system user: the second field.
    for (int field = 0; field < 2; ++field) {
      while (!line.empty() && isStatusSpace(line.front())) line.remove_prefix(1);
      size_t length = 0;
      while (length < line.size() && !isStatusSpace(line[length])) ++length;
      if (length == 0) return std::nullopt;
      if (field == 1) {
        uint32_t uid = 0;
        const auto [p, error] = std::from_chars(line.data(), line.data() + length, uid);
        if (error != std::errc() || p != line.data() + length) return std::nullopt;
        return uid;
      }
      line.remove_prefix(length);
    }
  }
  return std::nullopt;
}

std::vector<ProcessRecord> getProcessTable(const std::string& procRoot) {
  std::vector<ProcessRecord> table;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(procRoot.c_str()), ::closedir);
  if (!dir) return table;
  while (const dirent* entry = ::readdir(dir.get())) {
    const auto pid = parseProcPid(entry->d_name);
    if (!pid) continue;
    const std::string base = procRoot + "/" + entry->d_name;
    auto command = readProcFile(base + "/comm", kMaxCommandFileBytes);
    const auto status = readProcFile(base + "/status", kMaxStatusFileBytes);
    if (!command || !status) continue;
    const auto euid = parseProcStatusEffectiveUid(*status);
    if (!euid) continue;
    if (!command->empty() && command->back() == '\n') command->pop_back();
    table.push_back(ProcessRecord{*pid, *euid, std::move(*command)});
  }
  return table;
}

std::optional<std::string> processExecutablePath(int32_t pid, const std::string& procRoot) {
  if (pid <= 0) return std::nullopt;
  const std::string link = procRoot + "/" + std::to_string(pid) + "/exe";
  std::array<char, kMaxExecutablePathBytes + 1> buffer{};
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<size_t>(n) > kMaxExecutablePathBytes) return std::nullopt;
  return std::string(buffer.data(), static_cast<size_t>(n));
}

std::optional<uint64_t> parseProcStatStartTime(std::string_view stat) {
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // After the command: state (field 3) ... start time (field 22).
  size_t at = close + 1;
  for (int field = 3; field <= 22; ++field) {
    while (at < stat.size() && stat[at] == ' ') ++at;
    const size_t begin = at;
    while (at < stat.size() && stat[at] != ' ' && stat[at] != '\n') ++at;
    if (begin == at) return std::nullopt;
    if (field == 22) {
      uint64_t value = 0;
      for (size_t i = begin; i < at; ++i) {
        if (stat[i] < '0' || stat[i] > '9') return std::nullopt;
        if (value > (UINT64_MAX - 9) / 10) return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(stat[i] - '0');
      }
      return value;
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> processStartTime(int32_t pid, const std::string& procRoot) {
  if (pid <= 0) return std::nullopt;
  const auto stat = readProcFile(procRoot + "/" + std::to_string(pid) + "/stat", kMaxStatFileBytes);
  if (!stat) return std::nullopt;
  return parseProcStatStartTime(*stat);
}

}  // namespace krv::platform
