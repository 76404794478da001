// Names in the samples folder are outside input: a name parses only in its
// one canonical form, so every parsed name formats back to itself.
#include <cstdlib>
#include <cstring>
#include <string>

#include "reporting/pipeline/persistent_storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  using krv::reporting::PersistentStorage;
  if (const auto date = PersistentStorage::dateFromSampleFileName(name)) {
    if (PersistentStorage::sampleFileName(*date) != name) abort();
  }
  // Any time at all formats to a name without a path separator.
  if (size >= sizeof(double)) {
    double seconds = 0;
    std::memcpy(&seconds, data, sizeof seconds);
    if (PersistentStorage::sampleFileName(krv::support::Date{seconds}).find('/') != std::string::npos) abort();
  }
  return 0;
}
