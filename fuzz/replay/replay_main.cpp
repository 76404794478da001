// Replay driver of the fuzz targets in the test configuration: runs the target
// named by the first argument (one of the program's, replay_targets.h) and
// feeds every file named after it, or found in a folder named there, to the
// target's entry point once, in name order. The sanitizers of the test build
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

#include "fuzz/replay/replay_targets.h"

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

// The target named `name`, or null.
const KrvFuzzReplayTarget* findTarget(const std::string& name) {
  for (size_t i = 0; i < krvFuzzReplayTargetCount; ++i) {
    if (name == krvFuzzReplayTargets[i].name) {
      return &krvFuzzReplayTargets[i];
    }
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const KrvFuzzReplayTarget* target = argc > 1 ? findTarget(argv[1]) : nullptr;
  if (target == nullptr) {
    std::fprintf(stderr, "fuzz replay: usage: %s <target> [file or folder...]; targets:", argv[0]);
    for (size_t i = 0; i < krvFuzzReplayTargetCount; ++i) {
      std::fprintf(stderr, " %s", krvFuzzReplayTargets[i].name);
    }
    std::fprintf(stderr, "\n");
    return 2;
  }
  // The target sees the command line a libFuzzer program would: the program
  // and its inputs, without the target's name.
  std::vector<char*> args(argv, argv + argc);
  args.erase(args.begin() + 1);
  args.push_back(nullptr);
  argc -= 1;
  argv = args.data();
  if (target->initialize != nullptr) {
    target->initialize(&argc, &argv);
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
    target->testOneInput(&emptyInput, 0);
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
    target->testOneInput(exact.empty() ? &emptyInput : exact.data(), exact.size());
  }
  std::printf("fuzz replay: %zu inputs\n", inputs.size());
  return 0;
}
