// A line of the application's control socket into the request parser: it is
// refused or read; what it reads is written back and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/control/app_control.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  krv::app::AppControlRequest request;
  if (krv::app::parseAppControlRequest(line, &request) != kStatusSuccess) return 0;
  krv::app::AppControlRequest again;
  if (krv::app::parseAppControlRequest(krv::app::appControlRequestToJson(request), &again) != kStatusSuccess ||
      !(again == request)) {
    __builtin_trap();
  }
  krv::app::AppControlAnswer answer;
  (void)krv::app::parseAppControlAnswer(line, &answer);
  return 0;
}
