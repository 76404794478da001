// A bundle of resources in a temporary folder, installed as the main bundle
// for the lifetime of the object, with helpers to write its files. Installing
// and removing it forgets the texts the catalogue has looked up, so each test
// reads its own bundle's texts. The bundle reads a string table once: write
// the tables before the first text is read.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace krv::testing {

class TestBundle {
 public:
  explicit TestBundle(std::vector<std::string> userLanguages = {"en"});
  ~TestBundle();

  // Writes "<relativePath>" as an XML property-list dictionary of strings.
  void writeStrings(const std::string& relativePath, const std::map<std::string, std::string>& entries);
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

}  // namespace krv::testing
