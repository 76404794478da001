// Reading back what a support archive under test holds: its entry names in
// order (each checked to be deflated) and its comment through minizip, a
// listing through Python's zipfile as an independent reader, and the number
// of open descriptors of this process that are not sockets (the scripted
// extension keeps its side of every connection it accepted, the probe's
// too); the descriptors the archive handles are files and pipes. Also the
// event-log file of a few records, written by the real event log. Header only.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <minizip/unzip.h>

#include "eventlog/event_call.h"
#include "eventlog/event_service.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace krv::diagnostics_test {

inline size_t openDescriptorCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[64] = {};
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string(target).rfind("socket:", 0) == 0) continue;
      ++n;
    }
    ::closedir(d);
  }
  return n;
}

// How many of this process's descriptors are open on `path` (a descriptor
// carried in a reply is a duplicate of the sender's, so it names the file).
inline size_t openDescriptorsOf(const std::string& path) {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[4096] = {};
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
      if (len > 0 && std::string(target, static_cast<size_t>(len)) == path) ++n;
    }
    ::closedir(d);
  }
  return n;
}

// The one file that the event log writes into the new folder `dir` for
// `records` records of event `id` (empty when there is none).
inline std::string eventLogFile(const std::string& dir, uint32_t id, int records) {
  EXPECT_EQ(evtStart(dir.c_str(), false), kStatusSuccess);
  for (int i = 0; i < records; ++i) evtReport(169, id, kEvtLevelInfo, kEvtArgEnd);
  evtStop();
  std::string file;
  if (DIR* h = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(h)) {
      if (e->d_name[0] != '.') file = dir + "/" + e->d_name;
    }
    ::closedir(h);
  }
  return file;
}

inline std::vector<std::string> entryNames(const std::string& archive, std::string* comment = nullptr) {
  std::vector<std::string> names;
  unzFile u = unzOpen(archive.c_str());
  if (!u) return names;
  if (comment) {
    char text[256] = {};
    unzGetGlobalComment(u, text, sizeof text);
    *comment = text;
  }
  for (int s = unzGoToFirstFile(u); s == UNZ_OK; s = unzGoToNextFile(u)) {
    char name[256] = {};
    unz_file_info info{};
    unzGetCurrentFileInfo(u, &info, name, sizeof name, nullptr, 0, nullptr, 0);
    EXPECT_EQ(info.compression_method, 8u) << name;
    names.push_back(name);
  }
  unzClose(u);
  return names;
}

// "<comment>\n<first bad entry or None>\n<names joined by blanks>\n".
inline std::string pythonListing(const std::string& archive) {
  const std::string command =
      "python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); print(z.comment.decode()); "
      "print(z.testzip()); print(' '.join(z.namelist()))\" " + archive;
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    if (::pclose(p) != 0) out += "<python failed>";
  }
  return out;
}

}  // namespace krv::diagnostics_test
