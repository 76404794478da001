// Reading back what an archive under test holds: the text of one entry,
// through minizip's reader ("<no archive>" or "<no entry>" when it is not
// there). Header only; the test links minizip.
#pragma once

#include <minizip/unzip.h>

#include <string>

namespace krv::testing {

inline std::string zipEntryText(const std::string& archive, const char* name) {
  unzFile u = unzOpen(archive.c_str());
  if (!u) return "<no archive>";
  std::string text = "<no entry>";
  if (unzLocateFile(u, name, 1) == UNZ_OK && unzOpenCurrentFile(u) == UNZ_OK) {
    text.clear();
    char buffer[4096];
    for (int n; (n = unzReadCurrentFile(u, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    unzCloseCurrentFile(u);
  }
  unzClose(u);
  return text;
}

}  // namespace krv::testing
