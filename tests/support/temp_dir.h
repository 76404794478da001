// A private temporary directory that is removed with everything in it when
// the object goes away.
#pragma once

#include <string>

namespace krv::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes a file (creating missing folders); fails the test on error.
void writeTextFile(const std::string& path, const std::string& text);
// Permission bits of a file or folder (-1 when it does not exist).
int fileMode(const std::string& path);

}  // namespace krv::testing
