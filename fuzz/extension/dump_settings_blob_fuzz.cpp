// Settings blobs as the configuration store may hold them (the app can write
// them): both passes of the settings dump over the input, the second also
// against the input's first half as its base.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "extension/dump/engine/stat_printers.h"

namespace {
bool settingsBlobSink(const char* text, void* context) {
  *static_cast<size_t*>(context) += std::char_traits<char>::length(text);
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  size_t written = 0;
  const std::span<const uint8_t> blob(data, size);
  dumpSettingBlob(settingsBlobSink, &written, blob, {}, false, "RPC_Setting");
  dumpSettingBlob(settingsBlobSink, &written, blob, blob.first(size / 2), true, "RPC_User_Setting_Override");
  return 0;
}
