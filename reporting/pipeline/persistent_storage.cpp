// The samples folder on disk. Entries are examined with lstat and read with
// O_NOFOLLOW; writes go through the platform's atomic file replacement.
#include "reporting/pipeline/persistent_storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>
#include <vector>

#include "platform/defaults/app_group.h"
#include "platform/files/private_files.h"
#include "reporting/model/continuous_fields.h"
#include "reporting/model/krv_system_info.h"
#include "support/logging/logger.h"
#include "support/text/decimal_round.h"
#include "support/text/krv_date_formatter.h"
#include "base/text/utf.h"

namespace krv::reporting {
namespace {

using support::AnyCodable;
using support::Date;
using support::ErrorMessage;
using support::Logger;

// Seven days, the age after which the purge deletes a sample.
constexpr int64_t kSampleRetentionSeconds = 604800;
// The largest sample file that is read back.
constexpr size_t kMaxSampleFileBytes = 64u << 20;
// How far a sample's start may move to find a free second.
constexpr int kMaxStartMoves = 3600;

// One directory entry as lstat saw it.
struct EntryIdentity {
  std::string name;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modifiedNs = 0;
  auto key() const { return std::tie(name, device, inode, size, modifiedNs); }
  bool operator<(const EntryIdentity& other) const { return key() < other.key(); }
};

EntryIdentity identityOf(const std::string& name, const struct stat& st) {
  return {name, st.st_dev, st.st_ino, st.st_size,
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Files that could not be read or decoded, skipped for the life of the
// process; and entries that are not regular files, noted once.
std::set<EntryIdentity>& skippedSampleFiles() {
  static std::set<EntryIdentity> files;
  return files;
}

// A delivered file as its record line names it: name, size and
// modification time (a file written anew under the name is another).
struct DeliveredFile {
  std::string name;
  int64_t size = 0;
  int64_t modifiedNs = 0;
  auto key() const { return std::tie(name, size, modifiedNs); }
  bool operator<(const DeliveredFile& other) const { return key() < other.key(); }
};

DeliveredFile deliveredOf(const std::string& name, const struct stat& st) {
  return {name, static_cast<int64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Delivered files noted while the record could not be written.
std::set<DeliveredFile>& deliveredInMemory() {
  static std::set<DeliveredFile> files;
  return files;
}

std::string deliveredRecordPath(const std::string& directory) { return directory + ".delivered"; }

// The record's entries; lines that do not read are left out (the record is
// read back from disk: outside input).
std::set<DeliveredFile> readDeliveredRecord(const std::string& directory) {
  std::set<DeliveredFile> files = deliveredInMemory();
  const int fd = ::open(deliveredRecordPath(directory).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return files;
  std::string text;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0 && text.size() < (1u << 20)) text.append(chunk, chunk + n);
  ::close(fd);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const size_t a = line.find(' ');
    const size_t b = a == std::string::npos ? std::string::npos : line.find(' ', a + 1);
    if (b == std::string::npos) continue;
    DeliveredFile file;
    file.name = line.substr(0, a);
    const std::string size = line.substr(a + 1, b - a - 1);
    const std::string modified = line.substr(b + 1);
    const auto digits = [](const std::string& s) {
      return !s.empty() && s.size() <= 19 && s.find_first_not_of("0123456789") == std::string::npos;
    };
    if (file.name.empty() || !digits(size) || !digits(modified)) continue;
    file.size = std::stoll(size);
    file.modifiedNs = std::stoll(modified);
    files.insert(std::move(file));
  }
  return files;
}

// Writes the record anew with `files` (those of the in-memory set
// included); the set keeps what cannot be written.
void writeDeliveredRecord(const std::string& directory, const std::set<DeliveredFile>& files) {
  std::string text;
  for (const DeliveredFile& f : files) {
    text += f.name + " " + std::to_string(f.size) + " " + std::to_string(f.modifiedNs) + "\n";
  }
  const std::string path = deliveredRecordPath(directory);
  int error = 0;
  if (files.empty()) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
      deliveredInMemory().clear();
      return;
    }
  } else if (succeeded(platform::writeFileAtomically(
                 path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                 &error))) {
    deliveredInMemory().clear();
    return;
  }
  deliveredInMemory() = files;
}

void noteNonRegularEntry(const std::string& name, const struct stat& st) {
  static std::set<EntryIdentity> noted;
  if (!noted.insert(identityOf(name, st)).second) return;
  Logger::warning("Not a regular file, left in the samples folder: " + name);
}

std::string describeErrno(const std::string& what, int error) {
  return what + ": " + std::strerror(error) + " (errno " + std::to_string(error) + ")";
}

std::string joinPath(const std::string& directory, const std::string& name) { return directory + "/" + name; }

// The names in a folder; nothing (errno set) when it cannot be listed.
std::optional<std::vector<std::string>> listNames(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) {
    errno = error;
    return std::nullopt;
  }
  return names;
}

// The whole content of a regular file, never through a link; nothing (with
// the reason) otherwise.
std::optional<std::vector<uint8_t>> readSampleFile(const std::string& path, std::string* reason) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *reason = describeErrno("Could not open " + path, errno);
    return std::nullopt;
  }
  std::vector<uint8_t> bytes;
  struct stat st{};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kMaxSampleFileBytes;
  if (!ok) *reason = "Not a regular sample file within " + std::to_string(kMaxSampleFileBytes) + " bytes: " + path;
  uint8_t chunk[65536];
  while (ok) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *reason = describeErrno("Could not read " + path, errno);
      ok = false;
    } else if (n == 0) {
      break;
    } else if (bytes.size() + static_cast<size_t>(n) > kMaxSampleFileBytes) {
      *reason = "Sample file grew beyond " + std::to_string(kMaxSampleFileBytes) + " bytes: " + path;
      ok = false;
    } else {
      bytes.insert(bytes.end(), chunk, chunk + n);
    }
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return bytes;
}

// The sequence number of the sample stored at `path`; nothing when the file
// cannot be read as a sample's JSON.
std::optional<uint32_t> storedSequence(const std::string& path) {
  std::string reason;
  const auto bytes = readSampleFile(path, &reason);
  if (!bytes) return std::nullopt;
  const auto document = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (!document.is_object()) return std::nullopt;
  const auto sequence = document.find("sequence");
  if (sequence == document.end() || !sequence->is_number_unsigned() || sequence->get<uint64_t>() > 4294967295u) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(sequence->get<uint64_t>());
}

// The name under which `sample` is saved: its start second, unless another
// sample (another sequence number, or anything that is not a readable
// sample) holds that second; then the first free second after it.
std::optional<Date> freeStartSecond(const std::string& directory, const ReportingSample& sample) {
  Date start = sample.startTime;
  for (int move = 0; move <= kMaxStartMoves; ++move, start = start.addSeconds(1)) {
    const std::string path = joinPath(directory, PersistentStorage::sampleFileName(start));
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return start;
    if (S_ISREG(st.st_mode) && storedSequence(path) == sample.sequence) return start;
  }
  return std::nullopt;
}

// Rounds the location values of the deltas that are held as decimals.
void roundLocationValues(ReportingSample& sample) {
  static const std::pair<const char*, int> kScales[] = {
      {"lat", ContinuousLocationFields::coordinateDecimalPlaces},
      {"lon", ContinuousLocationFields::coordinateDecimalPlaces},
      {"accm", ContinuousLocationFields::accuracyDecimalPlaces},
  };
  for (const ReportingEventPtr& event : sample.deltas) {
    for (const auto& [key, places] : kScales) {
      const auto it = event->fieldsDictionary.find(key);
      if (it == event->fieldsDictionary.end()) continue;
      const auto* decimal = std::get_if<support::Decimal>(&it->second.value);
      if (!decimal) continue;
      it->second = AnyCodable(support::Decimal{support::decimalRound(decimal->value, places)},
                              support::CodableType::Decimal);
    }
  }
}

// Unlinks a regular file; false (logged) when that fails.
bool removeRegularFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  Logger::error(ErrorMessage::EV_DATAPIPE_ERROR_DELETING_FILE, describeErrno("Could not delete " + path, errno));
  return false;
}

}  // namespace

std::string PersistentStorage::sampleFileName(Date startTime) {
  std::string name = support::KRVDateFormatter().stringFrom(startTime);  // yyyy-MM-ddTHH:mm:ssZ
  if (!name.empty() && name.back() == 'Z') name.pop_back();
  for (char& c : name) {
    if (c == 'T') c = '_';
    if (c == ':') c = '-';
  }
  return name;
}

std::optional<Date> PersistentStorage::dateFromSampleFileName(std::string_view name) {
  // 0123456789012345678
  // yyyy-MM-dd_HH-mm-ss
  if (name.size() != 19 || name[10] != '_' || name[13] != '-' || name[16] != '-') return std::nullopt;
  std::string serviceForm(name);
  serviceForm[10] = 'T';
  serviceForm[13] = ':';
  serviceForm[16] = ':';
  serviceForm += 'Z';
  return support::KRVDateFormatter().dateFrom(serviceForm);
}

bool PersistentStorage::isDiskFull(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

bool PersistentStorage::saveSample(const ReportingSample& sample, int* error) {
  if (error) *error = 0;
  Logger::verbose("Saving sample with ID: " + support::describing(sample.startTime));
  const auto directory = KRVSystemInfo::getUnsentSamplesDirectory();
  if (!directory) {
    Logger::error(ErrorMessage::EV_DATAPIPE_CANNOT_SAVE_REPORT);
    return false;
  }
  const auto bytes = ReportingSample::encode(sample);
  if (!bytes) {
    Logger::error(ErrorMessage::EV_DATAPIPE_CANNOT_ENCODE_SAMPLE_TO_JSON);
    return false;
  }
  if (!isValidUtf8(reinterpret_cast<const char*>(bytes->data()), bytes->size())) {
    Logger::error(ErrorMessage::EV_DATAPIPE_CANNOT_CONVERT_TO_JSON_STRING);
    return false;
  }
  const auto start = freeStartSecond(*directory, sample);
  if (!start) {
    Logger::error(ErrorMessage::EV_DATAPIPE_ERROR_SAVING_SAMPLE,
                  "No free second within an hour of " + support::describing(sample.startTime));
    return false;
  }
  const std::vector<uint8_t>* content = &*bytes;
  std::optional<std::vector<uint8_t>> moved;
  if (*start != sample.startTime) {
    // Another sample holds the second: this one moves on, so that removeSample
    // of the sample read back finds its file.
    ReportingSample copy = sample;
    copy.startTime = *start;
    moved = ReportingSample::encode(copy);
    if (!moved) {
      Logger::error(ErrorMessage::EV_DATAPIPE_CANNOT_ENCODE_SAMPLE_TO_JSON);
      return false;
    }
    content = &*moved;
    Logger::warning("Sample start moved from " + support::describing(sample.startTime) + " to " +
                    support::describing(*start) + ": another sample holds its second.");
  }
  const std::string path = joinPath(*directory, sampleFileName(*start));
  int writeError = 0;
  if (failed(platform::writeFileAtomically(path, *content, &writeError))) {
    if (error) *error = writeError;
    Logger::error(ErrorMessage::EV_DATAPIPE_ERROR_SAVING_SAMPLE, describeErrno("Could not write " + path, writeError));
    return false;
  }
  return true;
}

bool PersistentStorage::removeSample(const ReportingSample& sample) {
  const auto directory = KRVSystemInfo::getUnsentSamplesDirectory();
  if (!directory) {
    Logger::error(ErrorMessage::EV_DATAPIPE_ERROR_SAVING_REPORT_NO_DIRECTORY);
    return false;
  }
  const std::string name = sampleFileName(sample.startTime);
  const std::string path = joinPath(*directory, name);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    Logger::debug("Sample does not exist. Could not delete: " + name);
    return true;
  }
  if (!S_ISREG(st.st_mode)) {
    noteNonRegularEntry(name, st);
    return true;  // never read as a sample
  }
  if (removeRegularFile(path)) {
    Logger::verbose("Deleted sample from disk: " + name);
    return true;
  }
  // Delivered but still there: noted, so that it is not delivered again.
  std::set<DeliveredFile> delivered = readDeliveredRecord(*directory);
  delivered.insert(deliveredOf(name, st));
  writeDeliveredRecord(*directory, delivered);
  Logger::warning("Sample delivered but not deleted; noted as delivered: " + name);
  return false;
}

std::optional<std::string> PersistentStorage::findOldestSampleFile(const std::string& directory) {
  const auto names = listNames(directory);
  if (!names) {
    Logger::error(ErrorMessage::EV_DATAPIPE_ERROR_FETCHING_OLDEST_SAMPLE,
                  describeErrno("Could not list " + directory, errno));
    return std::nullopt;
  }
  std::optional<Date> oldest;
  std::string oldestName;
  const std::set<DeliveredFile> delivered = readDeliveredRecord(directory);
  for (const std::string& name : *names) {
    const auto date = dateFromSampleFileName(name);
    if (!date || (oldest && !date->isLessThanDate(*oldest))) continue;
    struct stat st{};
    if (::lstat(joinPath(directory, name).c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) {
      noteNonRegularEntry(name, st);
      continue;
    }
    if (skippedSampleFiles().count(identityOf(name, st))) continue;
    if (delivered.count(deliveredOf(name, st))) continue;
    oldest = date;
    oldestName = name;
  }
  if (!oldest) return std::nullopt;
  const std::string path = joinPath(directory, oldestName);
  Logger::verbose("Found oldest sample at: " + path);
  return path;
}

std::optional<ReportingSample> PersistentStorage::oldestSample() {
  const auto directory = KRVSystemInfo::getUnsentSamplesDirectory();
  if (!directory) {
    Logger::error(ErrorMessage::EV_DATAPIPE_ERROR_SAVING_REPORT_NO_DIRECTORY);
    return std::nullopt;
  }
  // Each file that fails joins the skipped ones, so this ends.
  while (const auto path = findOldestSampleFile(*directory)) {
    const std::string name = path->substr(directory->size() + 1);
    struct stat st{};
    if (::lstat(path->c_str(), &st) != 0) continue;  // gone meanwhile: look again
    std::string reason;
    const auto bytes = readSampleFile(*path, &reason);
    std::optional<ReportingSample> sample;
    if (!bytes) {
      Logger::error(ErrorMessage::EV_DATAPIPE_CANNOT_DECODE_SAMPLE, reason);
    } else if (!isValidUtf8(reinterpret_cast<const char*>(bytes->data()), bytes->size())) {
      Logger::error(ErrorMessage::EV_DATAPIPE_CANNOT_DECODE_SAMPLE,
                    "The file " + *path + " couldn't be opened because the text encoding isn't UTF-8.");
    } else {
      sample = ReportingSample::decode(*bytes);  // logs its own failure
    }
    if (!sample) {
      skippedSampleFiles().insert(identityOf(name, st));
      continue;
    }
    roundLocationValues(*sample);
    return sample;
  }
  return std::nullopt;
}

void PersistentStorage::cleanUpSamples() {
  const auto directory = KRVSystemInfo::getUnsentSamplesDirectory();
  if (!directory) {
    Logger::error(ErrorMessage::EV_DATAPIPE_CANNOT_READ_SAMPLES_DIRECTORY);
    return;
  }
  purgeSamples(*directory, Date::now().startOfDay().addSeconds(-kSampleRetentionSeconds));
  // Delivered files that are gone (or were written anew) leave the record;
  // one that can be deleted now goes.
  const std::set<DeliveredFile> delivered = readDeliveredRecord(*directory);
  std::set<DeliveredFile> kept;
  for (const DeliveredFile& file : delivered) {
    const std::string path = joinPath(*directory, file.name);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || deliveredOf(file.name, st).key() != file.key()) {
      continue;
    }
    if (::unlink(path.c_str()) == 0) continue;
    kept.insert(file);
  }
  if (kept.size() != delivered.size()) writeDeliveredRecord(*directory, kept);
}

void PersistentStorage::purgeSamples(const std::string& directory, Date cutOff) {
  const auto names = listNames(directory);
  if (!names) {
    Logger::error(ErrorMessage::EV_DATAPIPE_ERROR_LOADING_FILES, describeErrno("Could not list " + directory, errno));
    return;
  }
  for (const std::string& name : *names) {
    const std::string path = joinPath(directory, name);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) {
      noteNonRegularEntry(name, st);
      continue;
    }
    // The platform's mark that keeps the folder out of backups.
    if (name == platform::kBackupExclusionTagFile) continue;
    const auto date = dateFromSampleFileName(std::string_view(name).substr(0, name.rfind('.')));
    if (date && !date->isLessThanDate(cutOff)) continue;
    if (!date) Logger::debug("Could not extract date from sample file name.");
    Logger::debug(ErrorMessage::EV_DATAPIPE_PURGE_SAMPLE_BY_AGE, path);
    removeRegularFile(path);
  }
}

void PersistentStorage::deleteUnsentSamples() {
  const auto directory = KRVSystemInfo::getUnsentSamplesDirectory();
  if (!directory) {
    Logger::error(ErrorMessage::EV_DATAPIPE_CANNOT_READ_SAMPLES_DIRECTORY);
    return;
  }
  const auto names = listNames(*directory);
  if (!names) {
    Logger::error(ErrorMessage::EV_DATAPIPE_ERROR_DELETING_FILE, describeErrno("Could not list " + *directory, errno));
    return;
  }
  for (const std::string& name : *names) {
    const std::string path = joinPath(*directory, name);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) {
      noteNonRegularEntry(name, st);
      continue;
    }
    removeRegularFile(path);
  }
  writeDeliveredRecord(*directory, {});  // the record goes with the samples
  if (::rmdir(directory->c_str()) != 0) {
    Logger::error(ErrorMessage::EV_DATAPIPE_ERROR_DELETING_FILE,
                  describeErrno("Could not delete " + *directory, errno));
  }
}

}  // namespace krv::reporting
