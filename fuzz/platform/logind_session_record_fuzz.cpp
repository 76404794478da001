// A logind session record is a file of the system read back from disk.
// Whatever it holds, parsing keeps only values taken from its lines, and a
// record counts as a console session only with every field that says so.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/session/logind_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto session = krv::platform::parseLogindSessionRecord(text);
  for (const std::string* value : {&session.seat, &session.type, &session.state}) {
    if (!value->empty() && (text.find(*value) == std::string::npos || value->find('\n') != std::string::npos)) {
      std::abort();
    }
  }
  if (session.uid && (*session.uid == 0xFFFFFFFFu || text.find("UID=") == std::string::npos)) std::abort();
  if (krv::platform::isConsoleSession(session) &&
      (!session.uid || !session.active || session.seat.empty() || session.state == "closing" ||
       (session.type != "x11" && session.type != "wayland"))) {
    std::abort();
  }
  return 0;
}
