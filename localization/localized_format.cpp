#include "localization/localized_format.h"

#include <array>
#include <charconv>

namespace krv::localization {

namespace {

void appendArgument(std::string& out, const FormatArgument& argument) {
  if (argument.kind == FormatArgKind::Text) {
    out += argument.text;
    return;
  }
  std::array<char, 24> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), argument.number).ptr;
  out.append(digits.data(), end);
}

}  // namespace

bool formatFitsArguments(std::string_view format, std::span<const FormatArgument> arguments) {
  if (arguments.size() > kMaxFormatArguments) return false;
  std::array<FormatArgKind, kMaxFormatArguments> kinds{};
  for (size_t i = 0; i < arguments.size(); ++i) kinds[i] = arguments[i].kind;
  return formatFits(format, std::span<const FormatArgKind>(kinds.data(), arguments.size()));
}

std::string formatWithArguments(std::string_view format, std::span<const FormatArgument> arguments) {
  std::string out;
  out.reserve(format.size() + 32);
  walkFormat(
      format, [&](std::string_view text) { out += text; },
      [&](size_t index, FormatArgKind kind) {
        if (index < arguments.size() && arguments[index].kind == kind) appendArgument(out, arguments[index]);
      });
  return out;
}

std::string localizedFormat(std::string_view translation, std::string_view english,
                            std::span<const FormatArgument> arguments) {
  return formatWithArguments(formatFitsArguments(translation, arguments) ? translation : english, arguments);
}

}  // namespace krv::localization
