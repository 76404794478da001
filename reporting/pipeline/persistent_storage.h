// PersistentStorage: the folder of unsent analytics samples, one JSON file
// per sample in the app group's "Samples" folder (0700, files 0600: they
// hold personal data), named by the sample's UTC start second
// ("2024-03-05_14-07-09", no extension). Completion saves each sample that
// holds events; the dispatcher delivers the oldest, removes a sample once the
// server took it (200, 204) or refused it for good (400), and purges files
// dated before local midnight seven days back. Samples survive a restart and
// leave oldest first.
//
// Files are outside input when read back. The folder's entries are looked
// at with lstat: only regular files are read, purged or wiped; a folder or
// symlink named like a sample is left and logged once, and no link is ever
// followed. Names parse strictly (the one canonical form), so a temporary
// file of the atomic write ("<name>.tmp.<pid>.<tid>") never reads as a
// sample and the next purge deletes one left by a crash. A file that cannot
// be read or decoded is logged once (EV_DATAPIPE_CANNOT_DECODE_SAMPLE) and
// skipped for the life of the process, so it never holds back newer
// samples; it stays until its purge date. Two samples starting in one UTC
// second do not overwrite each other: the later moves to the next free
// second.
//
// A sample the server took (or refused for good) whose file cannot be
// deleted (an immutable file, a read-only folder) is never delivered again:
// it is noted in the record of delivered samples beside the folder
// ("Samples.delivered": one line per file, its name, size and modification
// time), which outlives the process, and in memory when the record cannot
// be written. Noted files are skipped as the oldest; the purge deletes them
// by their date like any other and forgets the ones that are gone.
//
// Every operation asks for the folder again, so a deleted folder comes back.
// Operations run on the dispatcher's serial queue; nothing here locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "reporting/model/reporting_sample.h"

namespace krv::reporting {

class PersistentStorage {
 public:
  PersistentStorage() = delete;

  // Writes the sample's file atomically (temporary file, fsync, rename,
  // fsync of the folder). False, with the failure logged and `error` set to
  // the write's errno (0 for failures that are not the write's), when no
  // file was written; an earlier file of that name is then left as it was.
  static bool saveSample(const ReportingSample& sample, int* error = nullptr);
  // Removes the sample's file (the one named by its start second): true
  // once it is gone (or was not there). A file that cannot be deleted is
  // noted as delivered, and false.
  static bool removeSample(const ReportingSample& sample);
  // The stored sample with the earliest start, or nothing. Delta values of
  // "lat", "lon" and "accm" held as decimals come back rounded to 7, 7 and 2
  // places.
  static std::optional<ReportingSample> oldestSample();
  // Purges files dated before local midnight of today minus 604,800 s.
  static void cleanUpSamples();
  // Wipes the folder: every regular file, then the folder itself.
  static void deleteUnsentSamples();

  // The path of the oldest regular sample file in `directory` that has
  // neither been skipped nor delivered, or nothing.
  static std::optional<std::string> findOldestSampleFile(const std::string& directory);
  // Deletes the regular files of `directory` whose name (its extension
  // removed) is a date before `cutOff` or no date at all.
  static void purgeSamples(const std::string& directory, support::Date cutOff);

  // The file name of a start time, and the start time of a file name: exactly
  // "yyyy-MM-dd_HH-mm-ss" in UTC, every field in range; nothing otherwise.
  static std::string sampleFileName(support::Date startTime);
  static std::optional<support::Date> dateFromSampleFileName(std::string_view name);

  // ENOSPC, EDQUOT and EFBIG: the write failed for room, and will succeed
  // once there is some.
  static bool isDiskFull(int error);
};

}  // namespace krv::reporting
