// Suite files of the defaults layer are read back from disk: a decoded file
// must encode back to exactly the same bytes.
#include <cstdlib>

#include "platform/defaults/defaults_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  krv::platform::DefaultsDictionary values;
  if (succeeded(krv::platform::decodeDefaultsFile(std::span(data, size), &values))) {
    const auto again = krv::platform::encodeDefaultsFile(values);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  }
  return 0;
}
