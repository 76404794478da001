// Format texts: a translation read from a string table and an argument list
// into the formatter, against one of the catalogue's English formats.
// Nothing may crash or read out of bounds, and the output must be made only
// of the chosen format's literal text and the arguments: the translation when
// the arguments fit it, else the English format.
//
// Input: byte 0 picks the English format; then, for each of its arguments, a
// text (one length byte and that many bytes) or an integer (8 bytes, little
// endian); the rest is the translation.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "localization/catalogue.h"
#include "localization/localized_format.h"

using krv::localization::FormatArgKind;
using krv::localization::FormatArgument;

namespace {

// Consumes `expected` from the front of `rest`; aborts when it is not there.
void consume(std::string_view& rest, std::string_view expected) {
  if (rest.substr(0, expected.size()) != expected) abort();
  rest.remove_prefix(expected.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto texts = krv::localization::catalogueTexts();
  const auto formats = texts.subspan(krv::localization::kPlainTextCount);
  const auto& english = formats[data[0] % formats.size()];
  size_t at = 1;

  std::vector<FormatArgument> arguments;
  for (FormatArgKind kind : english.arguments) {
    if (kind == FormatArgKind::Text) {
      if (at >= size) return 0;
      const size_t length = data[at++];
      if (size - at < length) return 0;
      arguments.emplace_back(std::string_view(reinterpret_cast<const char*>(data + at), length));
      at += length;
    } else {
      if (size - at < 8) return 0;
      uint64_t bits = 0;
      for (int i = 7; i >= 0; --i) bits = bits << 8 | data[at + i];
      arguments.emplace_back(static_cast<int64_t>(bits));
      at += 8;
    }
  }
  const std::string_view translation(reinterpret_cast<const char*>(data + at), size - at);

  const std::string out = krv::localization::localizedFormat(translation, english.english, arguments);
  const bool fits = krv::localization::formatFitsArguments(translation, arguments);
  const std::string_view chosen = fits ? translation : english.english;

  // Walk the chosen format over the output: its literal text and the
  // arguments it names, in its order, and nothing else.
  std::string_view rest = out;
  const bool known = krv::localization::walkFormat(
      chosen, [&](std::string_view literal) { consume(rest, literal); },
      [&](size_t index, FormatArgKind kind) {
        if (index >= arguments.size() || arguments[index].kind != kind) abort();
        const std::string number = std::to_string(arguments[index].number);
        consume(rest, kind == FormatArgKind::Text ? arguments[index].text : std::string_view(number));
      });
  if (!known || !rest.empty()) abort();

  // The formatter alone over a format that may not fit: no crash.
  krv::localization::formatWithArguments(translation, arguments);
  return 0;
}
