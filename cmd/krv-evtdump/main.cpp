// Converts event log files to text lines on standard output, using the
// message catalogue of the program's resources.
//
// Usage: krv-evtdump <file or log folder>...
// A folder stands for its log files ("evt" followed by 16 hexadecimal digits
// and ".bin", oldest first, then the open file "evt.tmp"); the files are only
// read. The exit status is 1 when a file cannot be opened or is damaged (the
// lines of its whole records before the damage are written), 2 for a usage
// error.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "eventlog/event_catalogue.h"

namespace {

uint32_t printLine(void*, const char* text, uint32_t length) {
  if (std::fwrite(text, 1, length, stdout) != length || std::fputc('\n', stdout) == EOF) return 0;
  return length;
}

bool isLogFileName(const std::string& name) {
  if (name.size() != 23 || name.compare(0, 3, "evt") != 0 || name.compare(19, 4, ".bin") != 0) return false;
  return std::all_of(name.begin() + 3, name.begin() + 19, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

std::vector<std::string> filesOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {path};
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      if (isLogFileName(e->d_name)) names.emplace_back(e->d_name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());  // fixed-width numbers: text order is number order
  std::vector<std::string> files;
  for (const std::string& n : names) files.push_back(path + "/" + n);
  const std::string open = path + "/evt.tmp";
  if (::stat(open.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(open);
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <log file or folder>...\n", argv[0]);
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    for (const std::string& file : filesOf(argv[i])) {
      FILE* f = std::fopen(file.c_str(), "rb");
      if (!f) {
        std::fprintf(stderr, "krv-evtdump: cannot open %s\n", file.c_str());
        status = 1;
        continue;
      }
      if (evtConvertLogFile(f, printLine, nullptr) != 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "krv-evtdump: %s is damaged or could not be written out\n", file.c_str());
        status = 1;
      }
      std::fclose(f);
    }
  }
  std::fflush(stdout);
  return status;
}
