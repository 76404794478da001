// Replay driver of the fuzz targets in the test configuration: feeds every file
// named on the command line, or found in a folder named there, to the target's
// LLVMFuzzerTestOneInput once, in name order. The sanitizers of the test build
// turn any over-read or undefined behaviour into a failure, so the seed corpus
// and every input that once broke a parser run with each test pass.
//
// A folder that does not exist is an error (a renamed corpus must not turn the
// check into a no-op); an empty folder runs the empty input once.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool readWholeFile(const std::string& path, std::vector<uint8_t>& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    return false;
  }
  out.clear();
  uint8_t buffer[65536];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
    out.insert(out.end(), buffer, buffer + got);
  }
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

bool listFolder(const std::string& folder, std::vector<std::string>& files) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    return false;
  }
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      files.push_back(path);
    }
  }
  closedir(dir);
  std::sort(files.begin(), files.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) {
    LLVMFuzzerInitialize(&argc, &argv);
  }
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    struct stat st {};
    if (stat(arg.c_str(), &st) != 0) {
      std::fprintf(stderr, "fuzz replay: %s does not exist\n", arg.c_str());
      return 2;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!listFolder(arg, inputs)) {
        std::fprintf(stderr, "fuzz replay: cannot list %s\n", arg.c_str());
        return 2;
      }
    } else {
      inputs.push_back(arg);
    }
  }

  // libFuzzer never passes a null pointer, even for an empty input.
  static uint8_t emptyInput = 0;
  std::vector<uint8_t> data;
  if (inputs.empty()) {
    LLVMFuzzerTestOneInput(&emptyInput, 0);
    std::printf("fuzz replay: no inputs, ran the empty input\n");
    return 0;
  }
  for (const std::string& path : inputs) {
    if (!readWholeFile(path, data)) {
      std::fprintf(stderr, "fuzz replay: cannot read %s\n", path.c_str());
      return 2;
    }
    // A copy of exactly the file's size, so a read one byte past the input is
    // caught by the address sanitizer as in a libFuzzer run.
    std::vector<uint8_t> exact(data);
    LLVMFuzzerTestOneInput(exact.empty() ? &emptyInput : exact.data(), exact.size());
  }
  std::printf("fuzz replay: %zu inputs\n", inputs.size());
  return 0;
}
