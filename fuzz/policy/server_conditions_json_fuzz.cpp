// Arbitrary bytes as the two server-condition JSON documents (split at the
// first NUL): the list builds without throwing or over-reading, and every
// name of the input looks up safely in it.
#include <cstdint>
#include <string>
#include <string_view>

#include "policy/eval/server_conditions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const size_t cut = all.find('\0');
  const std::string first(all.substr(0, cut));
  const std::optional<std::string> second =
      cut == std::string_view::npos ? std::nullopt : std::optional<std::string>(std::string(all.substr(cut + 1)));
  const std::vector<uint8_t> list = serverConditionsBuild(first, second);
  std::u16string name;
  for (size_t i = 0; i < size && i < 64; ++i) {
    name.push_back(static_cast<char16_t>(data[i]));
    (void)serverConditionsLookup(list, name);
  }
  return 0;
}
