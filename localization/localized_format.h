// The formatter of the catalogue's format texts. A format text holds literal
// text and placeholders, and knows exactly these:
//
//   %@          the next argument, a text, unchanged
//   %d, %ld     the next argument, an integer, in signed decimal
//   %n$@        the text argument at position n (1 to 9)
//   %n$ld       the integer argument at position n (1 to 9)
//   %%          one percent sign
//
// A format uses either the sequential or the positional forms, not both. Any
// other percent sign makes the format unusable. A translated format comes
// from a file on disk, so it is used only when its placeholders take exactly
// the arguments the English format takes, with the same kinds (in any order,
// none missing, none extra); otherwise the English format is used. Argument
// values are only ever inserted, never read as format text.
//
// The checks are constexpr: the catalogue checks its English formats against
// their argument lists when it is compiled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace krv::localization {

enum class FormatArgKind : uint8_t { Text, Int64 };

// The most arguments a placeholder can name (positions 1 to 9).
inline constexpr size_t kMaxFormatArguments = 9;

// One value for a format's placeholders.
struct FormatArgument {
  constexpr FormatArgument(std::string_view value) : kind(FormatArgKind::Text), text(value) {}
  constexpr FormatArgument(int64_t value) : kind(FormatArgKind::Int64), number(value) {}

  FormatArgKind kind;
  std::string_view text;  // a Text argument
  int64_t number = 0;     // an Int64 argument
};

// Walks `format`, calling literal(std::string_view) for each run of literal
// text (a "%%" gives "%") and placeholder(size_t index, FormatArgKind kind)
// for each placeholder, with the index of the argument it takes (from 0).
// False, possibly after some calls, when a percent sign starts nothing known
// or the format mixes the sequential and the positional forms.
template <class OnLiteral, class OnPlaceholder>
constexpr bool walkFormat(std::string_view format, OnLiteral&& literal, OnPlaceholder&& placeholder) {
  enum class Form { Unknown, Sequential, Positional };
  Form form = Form::Unknown;
  size_t next = 0;
  size_t run = 0;  // start of the current literal run
  size_t i = 0;
  while (i < format.size()) {
    if (format[i] != '%') {
      ++i;
      continue;
    }
    if (i > run) literal(format.substr(run, i - run));
    const std::string_view rest = format.substr(i + 1);
    if (rest.empty()) return false;
    if (rest[0] == '%') {
      literal(format.substr(i, 1));
      i += 2;
      run = i;
      continue;
    }
    size_t index = 0;
    size_t at = 0;  // offset in `rest` of the conversion
    Form used = Form::Sequential;
    if (rest[0] >= '1' && rest[0] <= '9') {
      if (rest.size() < 2 || rest[1] != '$') return false;  // also refuses "%0$", "%10$" and longer
      index = static_cast<size_t>(rest[0] - '1');
      at = 2;
      used = Form::Positional;
    } else {
      index = next++;
    }
    if (form != Form::Unknown && form != used) return false;
    form = used;
    const std::string_view conversion = rest.substr(at);
    size_t length = 0;
    FormatArgKind kind = FormatArgKind::Text;
    if (conversion.starts_with("@")) {
      length = 1;
    } else if (conversion.starts_with("ld")) {
      kind = FormatArgKind::Int64;
      length = 2;
    } else if (used == Form::Sequential && conversion.starts_with("d")) {
      kind = FormatArgKind::Int64;
      length = 1;
    } else {
      return false;
    }
    placeholder(index, kind);
    i += 1 + at + length;
    run = i;
  }
  if (format.size() > run) literal(format.substr(run));
  return true;
}

// Whether the placeholders of `format` take exactly the arguments of `kinds`:
// each names an argument that exists and has its kind, and each argument is
// named at least once.
constexpr bool formatFits(std::string_view format, std::span<const FormatArgKind> kinds) {
  if (kinds.size() > kMaxFormatArguments) return false;
  bool fits = true;
  uint32_t named = 0;
  const bool known = walkFormat(
      format, [](std::string_view) {},
      [&](size_t index, FormatArgKind kind) {
        if (index >= kinds.size() || kinds[index] != kind) {
          fits = false;
          return;
        }
        named |= 1u << index;
      });
  return known && fits && named == (1u << kinds.size()) - 1;
}

// The arguments' kinds fit `format` (formatFits).
bool formatFitsArguments(std::string_view format, std::span<const FormatArgument> arguments);

// `format` filled with `arguments`; the caller has checked that they fit
// (a placeholder that does not fit inserts nothing).
std::string formatWithArguments(std::string_view format, std::span<const FormatArgument> arguments);

// `translation` filled with `arguments` when they fit it, else `english`
// filled with them.
std::string localizedFormat(std::string_view translation, std::string_view english,
                            std::span<const FormatArgument> arguments);

}  // namespace krv::localization
