// ErrorMessage: the numeric message identifiers that the service code
// (reporting, the diagnostic tests, the HTTP client and the application)
// hands to its logger. A case's number is the event identifier of the
// message catalogue event of the same name, so the one catalogue renders the
// engine's events and the service code's messages. The cases and their order
// are data (error_message.def); a case's position in that list is its index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace krv::support {

enum class ErrorMessage : int32_t {
#define KRV_ERROR_MESSAGE(name, number) name = number,
#include "support/logging/error_message.def"
#undef KRV_ERROR_MESSAGE
};

// Number of cases (1536): indexes run from 0 to kErrorMessageCount - 1.
inline constexpr size_t kErrorMessageCount = 1536;

// The case's number (its raw value).
constexpr int32_t errorMessageNumber(ErrorMessage message) { return static_cast<int32_t>(message); }

// The case whose number is `number`; nothing for any other number, also for
// numbers in the gaps of a block.
std::optional<ErrorMessage> errorMessageFromNumber(int64_t number);

// The case at position `index` of the declaration order; nothing past the end.
std::optional<ErrorMessage> errorMessageAt(size_t index);
// The position of the case in the declaration order (kErrorMessageCount for
// a value that is no case).
size_t errorMessageIndex(ErrorMessage message);
// The case's name ("EV_DATAPIPE_HTTP_DATATASK_ERROR"; empty for no case).
std::string_view errorMessageName(ErrorMessage message);

// True for the numbers of the blocks the service code logs through its
// logger: reporting (38000 to 38212) and diagnostics (44000 to 44051).
constexpr bool isServiceMessageNumber(int64_t number) {
  return (number >= 38000 && number <= 38212) || (number >= 44000 && number <= 44051);
}

// For a declared catalogue event: true unless its identifier lies in a
// service block and the case with that number has another name (or there is
// no such case). The catalogue build refuses an event for which it is false,
// so an identifier always means the same message to the logger and the log.
bool serviceEventNameMatches(uint32_t eventId, std::string_view eventName);

}  // namespace krv::support
