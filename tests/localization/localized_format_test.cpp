#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "localization/localized_format.h"

namespace krv::localization {
namespace {

constexpr FormatArgKind T = FormatArgKind::Text;
constexpr FormatArgKind I = FormatArgKind::Int64;

// The English formats are checked when the catalogue compiles.
static_assert(formatFits("%@ [Reason %d]", std::array{T, I}));
static_assert(!formatFits("%@ [Reason %@]", std::array{T, I}));

TEST(LocalizedFormatTest, WhichFormatsFitWhichArguments) {
  const struct {
    const char* format;
    std::vector<FormatArgKind> kinds;
    bool fits;
  } cases[] = {
      {"plain", {}, true},
      {"100%% sure", {}, true},
      {"%@", {T}, true},
      {"%d and %ld", {I, I}, true},
      {"%2$@ before %1$@", {T, T}, true},
      {"%3$@ %1$ld %2$ld", {I, I, T}, true},
      {"%1$@ twice %1$@", {T}, true},
      {"%9$@%8$@%7$@%6$@%5$@%4$@%3$@%2$@%1$@", {T, T, T, T, T, T, T, T, T}, true},
      {"", {T}, false},                      // an argument missing
      {"%@ %@", {T}, false},                 // one extra
      {"%2$@", {T, T}, false},               // the first missing
      {"%@", {I}, false},                    // a text for an integer
      {"%d", {T}, false},                    // an integer for a text
      {"%1$ld", {T}, false},
      {"%0$@", {T}, false},
      {"%10$@", {T}, false},
      {"%12345678901234567890$@", {T}, false},
      {"%1$d", {I}, false},                  // positional integers are %n$ld
      {"%lld", {I}, false},
      {"%s", {T}, false},
      {"%i", {I}, false},
      {"%", {}, false},
      {"50%", {}, false},
      {"% @", {T}, false},
      {"%1", {T}, false},
      {"%1$", {T}, false},
      {"%1$l", {I}, false},
      {"%l", {I}, false},
      {"%1$@ %@", {T, T}, false},            // positional and sequential mixed
      {"%@ %2$@", {T, T}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(formatFits(c.format, c.kinds), c.fits) << c.format;
  // More arguments than positions exist never fit.
  EXPECT_FALSE(formatFits("%@%@%@%@%@%@%@%@%@%@", std::vector<FormatArgKind>(10, T)));
}

TEST(LocalizedFormatTest, FillsPlaceholdersWithTheArguments) {
  const std::vector<FormatArgument> reason{std::string_view("Lost"), int64_t{7}};
  EXPECT_EQ(formatWithArguments("%@ [Reason %d]", reason), "Lost [Reason 7]");
  EXPECT_EQ(formatWithArguments("#%2$ld: %1$@", reason), "#7: Lost");
  const std::vector<FormatArgument> two{std::string_view("a"), std::string_view("b")};
  EXPECT_EQ(formatWithArguments("%2$@ then %1$@ %%", two), "b then a %");
  const std::vector<FormatArgument> extremes{int64_t{INT64_MIN}, int64_t{INT64_MAX}, int64_t{0}};
  EXPECT_EQ(formatWithArguments("%ld|%ld|%d", extremes), "-9223372036854775808|9223372036854775807|0");
  // Values are inserted as they are, percent signs and line breaks included.
  const std::vector<FormatArgument> odd{std::string_view("%@%%\n%1$@")};
  EXPECT_EQ(formatWithArguments("<%@>", odd), "<%@%%\n%1$@>");
  // Bytes that are not UTF-8, and a NUL, pass through the literal text.
  EXPECT_EQ(formatWithArguments(std::string_view("\xFF\0%@", 4), odd), std::string("\xFF\0%@%%\n%1$@", 11));
}

TEST(LocalizedFormatTest, TheTranslationOnlyWhenItFits) {
  const std::vector<FormatArgument> args{std::string_view("h"), int64_t{2}, std::string_view("addresses")};
  const char* english = "Host name %1$@ resolved to %2$ld %3$@";
  EXPECT_EQ(localizedFormat("%3$@: %2$ld (%1$@)", english, args), "addresses: 2 (h)");
  EXPECT_EQ(localizedFormat("%@ %ld %@", english, args), "h 2 addresses");
  for (const char* unfit : {"%1$@ %2$ld", "%1$@ %2$@ %3$@", "%1$@ %2$ld %3$@ %4$@", "%1$@ %2$ld %3$@ 100%",
                            "%01$@ %2$ld %3$@", "", "%"}) {
    EXPECT_EQ(localizedFormat(unfit, english, args), "Host name h resolved to 2 addresses") << unfit;
  }
  EXPECT_TRUE(formatFitsArguments(english, args));
  EXPECT_FALSE(formatFitsArguments("%@", std::vector<FormatArgument>(10, FormatArgument(std::string_view("x")))));
}

}  // namespace
}  // namespace krv::localization
