#include "app/diagnostics/diagnostics_archive.h"

#include <fcntl.h>
#include <minizip/zip.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "app/log/event_log.h"
#include "platform/plist/old_style_text.h"
#include "platform/xpc/xpc_connection.h"
#include "platform/xpc/xpc_frame.h"
#include "eventlog/event_catalogue.h"
#include "util/log_archive/zip_log_lines.h"
#include "shared/string_utils.h"
#include "config/legacy_setting_blob.h"
#include "config/server_setting_table.h"

extern char** environ;

namespace krv::app {

namespace x = platform::xpc;
using platform::PlistValue;

namespace {

KRVEventLog& appLog() { return KRVEventLog::instance(); }

// Closes `fd` when the scope ends.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Copies what `fd` yields from its offset into the open entry, a chunk at a
// time: 0, -1 for a read error, or the failed write's status.
int copyIntoEntry(zipFile zip, int fd, const std::string& entryName) {
  std::vector<char> chunk(kDiagnosticsChunkBytes);
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return ZIP_OK;
    if (n < 0) {
      appLog().error(std::string("Error reading file: ") + std::strerror(errno));
      return -1;
    }
    const int status = zipWriteInFileInZip(zip, chunk.data(), static_cast<unsigned>(n));
    if (status != ZIP_OK) {
      appLog().error("Error writing chunk to zip for file: " + entryName);
      return status;
    }
  }
}

// The value's description as the platform writes a dictionary's value.
PlistValue redacted(const PlistValue& value) {
  if (value.is<PlistValue::Data>()) {
    return PlistValue("<redacted " + std::to_string(value.as<PlistValue::Data>()->size()) + " bytes>");
  }
  if (value.is<PlistValue::Array>()) {
    PlistValue::Array out;
    for (const PlistValue& item : *value.as<PlistValue::Array>()) out.push_back(redacted(item));
    return PlistValue(std::move(out));
  }
  if (value.is<PlistValue::Dictionary>()) {
    PlistValue::Dictionary out;
    for (const auto& [key, item] : *value.as<PlistValue::Dictionary>()) out.emplace(key, redacted(item));
    return PlistValue(std::move(out));
  }
  return value;
}

std::string scalarDescription(const PlistValue& value) {
  if (value.is<std::string>()) return *value.as<std::string>();
  if (value.is<bool>()) return *value.as<bool>() ? "1" : "0";
  if (value.is<int64_t>()) return std::to_string(*value.as<int64_t>());
  // Doubles, dates and containers: their property-list text without the last line feed.
  std::string text = withCrlf(platform::plistToOldStyleText(value));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The figure "<name>: <n> kB" of a /proc text, in bytes.
std::optional<uint64_t> kilobyteField(std::string_view text, std::string_view name) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ':') continue;
    uint64_t value = 0;
    bool digits = false;
    for (size_t i = name.size() + 1; i < line.size(); ++i) {
      const char c = line[i];
      if (c == ' ' || c == '\t') {
        if (digits) break;
        continue;
      }
      if (c < '0' || c > '9') break;
      if (value > (UINT64_MAX - 9) / 10 / 1024) return std::nullopt;
      value = value * 10 + static_cast<uint64_t>(c - '0');
      digits = true;
    }
    if (!digits) return std::nullopt;
    return value * 1024;
  }
  return std::nullopt;
}

}  // namespace

DiagnosticsBounds& diagnosticsBounds() {
  static DiagnosticsBounds bounds;
  return bounds;
}

std::string diagnosticsArchiveName(std::time_t now) {
  struct tm local {};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
  return std::string(kLogArchivePrefix) + stamp + ".zip";
}

void* createDiagnosticsArchive(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  ::close(fd);
  zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
  if (!zip) ::unlink(path.c_str());
  return zip;
}

void* reopenDiagnosticsArchive(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  return zipOpen(path.c_str(), APPEND_STATUS_ADDINZIP);
}

int closeDiagnosticsArchive(void* archive) {
  if (!archive) return ZIP_PARAMERROR;
  return zipClose(static_cast<zipFile>(archive), kLogArchiveComment);
}

int zipDataToFile(void* archive, const std::string& name, std::string_view bytes) {
  const int open = zipOpenEntryNow(archive, name.c_str());
  if (open != ZIP_OK) return open;
  auto* zip = static_cast<zipFile>(archive);
  int status = ZIP_OK;
  if (!bytes.empty()) status = zipWriteInFileInZip(zip, bytes.data(), static_cast<unsigned>(bytes.size()));
  const int close = zipCloseFileInZip(zip);
  return status != ZIP_OK ? status : close;
}

int zipDataToFileInChunks(void* archive, const std::string& filePath, const std::string& entryName) {
  const int fd = ::open(filePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    appLog().error("Could not open file for reading: " + filePath);
    return -1;
  }
  FdCloser closer{fd};
  const int open = zipOpenEntryNow(archive, entryName.c_str());
  if (open != ZIP_OK) {
    appLog().error("Could not create zip entry for: " + entryName);
    return open;
  }
  auto* zip = static_cast<zipFile>(archive);
  int status = copyIntoEntry(zip, fd, entryName);
  const int close = zipCloseFileInZip(zip);
  if (status == ZIP_OK) status = close;
  if (status != ZIP_OK) {
    appLog().error("Failed to add file to zip: " + entryName);
  } else {
    appLog().debug("Successfully added file to zip: " + entryName);
  }
  return status;
}

int copyHandleToZip(void* archive, int fd, const std::string& name) {
  appLog().debug("file: " + name);
  const int open = zipOpenEntryNow(archive, name.c_str());
  if (open != ZIP_OK) return open;
  auto* zip = static_cast<zipFile>(archive);
  const int status = copyIntoEntry(zip, fd, name);
  const int close = zipCloseFileInZip(zip);
  return status != ZIP_OK ? status : close;
}

std::string withCrlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (const char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

std::string dictionaryDescription(const PlistValue::Dictionary& dictionary) {
  return withCrlf(platform::plistToOldStyleText(PlistValue(dictionary)));
}

namespace {

// The last component of a key path ("krv\\...\\Settings\\Cookie": "Cookie").
std::string_view valueNameOf(std::string_view key) {
  const size_t slash = key.rfind('\\');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

bool sameNameNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A data value as settings.txt shows it: the gateway's session cookie is a
// credential and is left out; the pushed-settings blobs hold every setting
// in clear, so the data of those the store keeps encrypted (the diagnostics
// token among them) is left out of them; everything else as its text.
std::string settingDataText(std::string_view key, const platform::DefaultsData& data) {
  const std::string_view name = valueNameOf(key);
  if (sameNameNoCase(name, "Cookie")) return "<redacted " + std::to_string(data.size()) + " bytes>";
  if (sameNameNoCase(name, "RpcSettings") || sameNameNoCase(name, "RpcUserSettings")) {
    const std::vector<uint8_t> kept = legacySettingBlobRedacted(data, [](uint32_t id) { return settingIsEncrypted(id); });
    if (kept.empty() && !data.empty()) return "<redacted " + std::to_string(data.size()) + " bytes>";
    return KRVStringUtils::stringValueForData(kept);
  }
  return KRVStringUtils::stringValueForData(data);
}

}  // namespace

std::string settingsLines(const platform::DefaultsDictionary& store) {
  std::string out;
  for (const auto& [key, value] : store) {
    if (key.rfind("krv", 0) != 0) continue;
    std::string text;
    if (const auto* data = std::get_if<platform::DefaultsData>(&value)) {
      text = settingDataText(key, *data);
    } else if (const auto* b = std::get_if<bool>(&value)) {
      text = *b ? "1" : "0";
    } else if (const auto* n = std::get_if<int64_t>(&value)) {
      text = std::to_string(*n);
    } else {
      text = std::get<std::string>(value);
    }
    out += key + "=" + text + "\r\n";
  }
  return out;
}

std::string keychainLines(const PlistValue::Dictionary& keychain) {
  std::string out;
  for (const auto& [key, value] : keychain) out += key + "=" + scalarDescription(redacted(value)) + "\r\n";
  return out;
}

std::optional<SystemMemoryFigures> parseMeminfo(std::string_view text) {
  const auto active = kilobyteField(text, "Active");
  const auto inactive = kilobyteField(text, "Inactive");
  const auto unevictable = kilobyteField(text, "Unevictable");
  const auto free = kilobyteField(text, "MemFree");
  const auto total = kilobyteField(text, "MemTotal");
  if (!active || !inactive || !unevictable || !free) return std::nullopt;
  return SystemMemoryFigures{*active + *inactive + *unevictable, *free, total.value_or(0)};
}

std::optional<TaskMemoryFigures> parseTaskStatus(std::string_view text) {
  const auto hwm = kilobyteField(text, "VmHWM");
  const auto rss = kilobyteField(text, "VmRSS");
  const auto size = kilobyteField(text, "VmSize");
  if (!hwm || !rss || !size) return std::nullopt;
  return TaskMemoryFigures{*hwm, *rss, *size};
}

std::optional<std::string> readSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  FdCloser closer{fd};
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
    if (out.size() > (1u << 20)) return out;
  }
}

std::optional<std::string> runCommandOutput(const std::string& executable, const std::vector<std::string>& arguments,
                                            std::chrono::milliseconds bound) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
  FdCloser reader{pipeFds[0]};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawned != 0) return std::nullopt;

  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool killed = false;
  char buffer[8192];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{reader.fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = ::read(reader.fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // the command closed its output
    output.append(buffer, static_cast<size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) {
    appLog().warning("The command " + executable + " did not end in time and was stopped");
  }
  return output;
}

bool isPlainEntryName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  bool onlyDots = true;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
    if (c != '.') onlyDots = false;
  }
  return !onlyDots;
}

ExtensionReplyOutcome writeExtensionReply(const std::string& archivePath, const nlohmann::json& reply,
                                          std::vector<x::Descriptor>& descriptors) {
  ExtensionReplyOutcome outcome;
  // The descriptor of a handle value, taken out of the reply's list (each at most once).
  auto take = [&descriptors](const nlohmann::json& handle) -> int {
    const auto index = x::fileHandleIndex(handle);
    if (!index || *index >= descriptors.size()) return -1;
    return descriptors[*index].release();
  };
  if (reply.is_object()) {
    const auto list = reply.find("fileList");
    if (list != reply.end() && list->is_array()) {
      void* archive = reopenDiagnosticsArchive(archivePath);
      outcome.archiveOpened = archive != nullptr;
      for (const nlohmann::json& record : *list) {
        const nlohmann::json* nameValue = record.is_object() && record.contains("fileName") ? &record["fileName"] : nullptr;
        const nlohmann::json* handleValue =
            record.is_object() && record.contains("fileHandle") ? &record["fileHandle"] : nullptr;
        const int fd = handleValue ? take(*handleValue) : -1;
        FdCloser closer{fd};
        const std::string name = nameValue && nameValue->is_string() ? nameValue->get<std::string>() : std::string();
        if (!isPlainEntryName(name)) {
          appLog().warning("Skipping a diagnostic file whose name is not a plain file name");
          ++outcome.filesSkipped;
          continue;
        }
        if (fd < 0 || !archive || copyHandleToZip(archive, fd, name) != ZIP_OK) {
          ++outcome.filesSkipped;
          continue;
        }
        ++outcome.filesWritten;
      }
      if (archive) closeDiagnosticsArchive(archive);
    }
    const auto events = reply.find("eventLog");
    if (events != reply.end() && events->is_array()) {
      outcome.hasEventLog = true;
      std::vector<int> handles;
      for (const nlohmann::json& handle : *events) {
        const int fd = take(handle);
        if (fd >= 0) handles.push_back(fd);
      }
      outcome.eventLogFiles = FormatEventLog(archivePath, std::move(handles));
    }
  }
  descriptors.clear();  // whatever the reply did not name, or named twice
  return outcome;
}

size_t FormatEventLog(const std::string& archivePath, std::vector<int> fileHandles) {
  size_t read = 0;
  void* archive = reopenDiagnosticsArchive(archivePath);
  if (archive && zipOpenEntryNow(archive, "eventLog.txt") == ZIP_OK) {
    ZipLogLineContext lines{archive, 0};
    for (int& fd : fileHandles) {
      if (fd < 0) continue;
      FILE* stream = ::fdopen(fd, "rb");
      if (!stream) continue;  // closed below
      fd = -1;
      evtConvertLogFile(stream, zipWriteNumberedLine, &lines);
      std::fclose(stream);
      ++read;
    }
    evtUnloadCatalogue();
    zipCloseFileInZip(static_cast<zipFile>(archive));
  }
  if (archive) closeDiagnosticsArchive(archive);
  for (const int fd : fileHandles) {
    if (fd >= 0) ::close(fd);
  }
  return read;
}

}  // namespace krv::app
