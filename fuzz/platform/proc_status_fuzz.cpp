// A process's status text is read from /proc, where the process itself sets
// part of it (its name). Whatever it holds, the effective user comes only
// from a "Uid:" line.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/sysinfo/process_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto euid = krv::platform::parseProcStatusEffectiveUid(text);
  if (euid && text.find("Uid:") == std::string::npos) std::abort();
  return 0;
}
