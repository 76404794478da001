// Tables of the message identifiers by position, and the reverse lookup by
// number (a sorted copy searched by bisection: the numbers rise by position
// except at one pair).
#include "support/logging/error_message.h"

#include <algorithm>
#include <array>
#include <utility>

namespace krv::support {
namespace {

constexpr ErrorMessage kMessageByIndex[] = {
#define KRV_ERROR_MESSAGE(name, number) ErrorMessage::name,
#include "support/logging/error_message.def"
#undef KRV_ERROR_MESSAGE
};

constexpr std::string_view kNameByIndex[] = {
#define KRV_ERROR_MESSAGE(name, number) #name,
#include "support/logging/error_message.def"
#undef KRV_ERROR_MESSAGE
};

static_assert(std::size(kMessageByIndex) == kErrorMessageCount);
static_assert(std::size(kNameByIndex) == kErrorMessageCount);

// (number, index), sorted by number.
using NumberIndex = std::array<std::pair<int32_t, uint16_t>, kErrorMessageCount>;

constexpr NumberIndex makeNumberIndex() {
  NumberIndex table{};
  for (size_t i = 0; i < kErrorMessageCount; ++i) {
    table[i] = {errorMessageNumber(kMessageByIndex[i]), static_cast<uint16_t>(i)};
  }
  std::sort(table.begin(), table.end());
  return table;
}

constexpr NumberIndex kByNumber = makeNumberIndex();

constexpr bool numbersUnique() {
  for (size_t i = 1; i < kErrorMessageCount; ++i) {
    if (kByNumber[i - 1].first == kByNumber[i].first) return false;
  }
  return true;
}
static_assert(numbersUnique(), "two message identifiers share a number");

std::optional<size_t> indexOfNumber(int64_t number) {
  const auto it = std::lower_bound(kByNumber.begin(), kByNumber.end(), number,
                                   [](const auto& entry, int64_t n) { return entry.first < n; });
  if (it == kByNumber.end() || it->first != number) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<ErrorMessage> errorMessageFromNumber(int64_t number) {
  const auto index = indexOfNumber(number);
  if (!index) return std::nullopt;
  return kMessageByIndex[*index];
}

std::optional<ErrorMessage> errorMessageAt(size_t index) {
  if (index >= kErrorMessageCount) return std::nullopt;
  return kMessageByIndex[index];
}

size_t errorMessageIndex(ErrorMessage message) {
  return indexOfNumber(errorMessageNumber(message)).value_or(kErrorMessageCount);
}

std::string_view errorMessageName(ErrorMessage message) {
  const size_t index = errorMessageIndex(message);
  return index < kErrorMessageCount ? kNameByIndex[index] : std::string_view();
}

bool serviceEventNameMatches(uint32_t eventId, std::string_view eventName) {
  if (!isServiceMessageNumber(eventId)) return true;
  const auto index = indexOfNumber(eventId);
  return index && kNameByIndex[*index] == eventName;
}

}  // namespace krv::support
