// The text catalogue: every user-visible text of both programs by name, with
// its English default (localization/catalogue.def lists them).
//
//   Localizations::TestTimedOut()             a plain text
//   Localizations::PercentageFormat(42)       a format text filled with values
//
// A text's key is "kKRLocalized" followed by its name; it is looked up in the
// string table "Tessaru" of the running program's main bundle
// (platform::Bundle::main()), and the English default is used where the
// table has none. A plain text is looked up once per process, on its first
// read from any thread, and keeps that value; a format text is looked up at
// each call and filled by the typed formatter (localized_format.h), which
// uses a translation only when its placeholders fit the arguments.
//
// The catalogue is read-only: nothing writes or changes a text. Its entries,
// the lookup and the test hooks are in localization/catalogue.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// ARGS(Text, Int64, ...) in catalogue.def: the kinds of a format's arguments.
#define KRV_LOCALIZATION_COUNT_(_1, _2, _3, n, ...) n
#define KRV_LOCALIZATION_JOIN2_(a, b) a##b
#define KRV_LOCALIZATION_JOIN_(a, b) KRV_LOCALIZATION_JOIN2_(a, b)
// Picks macro<count>(kinds...) for one to three kinds.
#define KRV_LOCALIZATION_PICK_(macro, ...) \
  KRV_LOCALIZATION_JOIN_(macro, KRV_LOCALIZATION_COUNT_(__VA_ARGS__, 3, 2, 1, 0))(__VA_ARGS__)
#define KRV_LOCALIZATION_TYPES_(...) __VA_ARGS__

namespace krv {

class Localizations {
 public:
  Localizations() = delete;

  // Kinds of format arguments: a text, and a signed integer (the English
  // formats' "integer" and "64-bit integer" alike).
  using Text = std::string_view;
  using Int64 = int64_t;

#define ARGS(...) (__VA_ARGS__)
#define KRV_TEXT(Name, English) static std::string Name();
#define KRV_FORMAT(Name, English, Comment, Kinds) static std::string Name(KRV_LOCALIZATION_TYPES_ Kinds);
#include "localization/catalogue.def"
#undef KRV_FORMAT
#undef KRV_TEXT
#undef ARGS
};

}  // namespace krv
