// login.defs is a file of the system read back from disk. Whatever it holds,
// a lower bound comes only from a UID_MIN line and is never the reserved id.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/session/logind_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto uidMin = krv::platform::parseLoginDefsUidMin(text);
  if (uidMin && (*uidMin == 0xFFFFFFFFu || text.find("UID_MIN") == std::string::npos)) std::abort();
  const auto uid = krv::platform::parseUserIdText(text);
  if (uid && (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)) std::abort();
  return 0;
}
