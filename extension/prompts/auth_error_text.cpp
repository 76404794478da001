#include "extension/prompts/auth_error_text.h"

#include <cstdio>
#include <initializer_list>
#include <vector>

#include "extension/notifications/notifications.h"
#include "shared/resource_strings.h"

namespace krv {

namespace auth_error_text {

struct StatusText {
  uint32_t status;
  int32_t id;
};

// Single statuses and their texts; the two runs are handled in code.
constexpr StatusText kStatusTexts[] = {
    {0x51F, 11311},      {0x520, 11312},      {0x521, 11313},      {0x522, 11314},      {0x523, 11315},
    {0x524, 11316},      {0x525, 11317},      {0x526, 11318},      {0x527, 11319},      {0x528, 11320},
    {0x529, 11321},      {0x52A, 11322},      {0x52B, 11323},      {0x52C, 11324},      {0x52D, 11325},
    {0x52E, 11326},      {0x52F, 11327},      {0x530, 11328},      {0x531, 11329},      {0x532, 11330},
    {0x533, 11331},      {0x547, 11351},      {0x548, 22206},      {0x54B, 11355},      {0x54F, 11359},
    {0x553, 11363},      {0x555, 11365},      {0x556, 11366},      {0x557, 11367},      {0x564, 11380},
    {0x569, 11385},      {0x576, 11398},      {0x577, 11399},      {0x5B4, 11460},      {0x6FA, 11786},
    {0x6FB, 11787},      {0x6FC, 11788},      {0x6FD, 11789},      {0x6FE, 11790},      {0x700, 11792},
    {0x701, 11793},      {0x773, 11907},      {0x774, 11908},      {0x775, 11909},      {0x78C, 22202},
    {0x78D, 22203},      {0x78E, 22204},      {0x1B80, 22200},     {0x1B8E, 22207},     {0x1B90, 22208},
    {0x5, 22201},        {0xEA, 22205},       {0x80090311, 22000}, {0x8007001C, 22050}, {0x8007001D, 22051},
    {0x80070003, 22052}, {0x80070026, 22053}, {0x80070029, 22054}, {0x80070021, 22057}, {0x8007001E, 11311},
    {0x8007002F, 11400}, {0x80130008, 22008}, {0x8013000B, 22012}, {0x8013000C, 22013}, {0x8013000D, 22009},
    {0x8013000E, 22010}, {0x8013000F, 22011},
};

std::string hexStatus(uint32_t status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", status);
  return text;
}

// The resource's text with each "%s" replaced by the next argument ("%%" is a
// percent sign); missing arguments become empty.
std::optional<std::string> resourceText(const char* table, int32_t id, std::initializer_list<std::string> args = {}) {
  const auto value = resourceStringForId(table, id, true);
  const std::string* text = value ? value->as<std::string>() : nullptr;
  if (text == nullptr) return std::nullopt;
  std::vector<std::string> a(args);
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < text->size(); ++i) {
    if ((*text)[i] == '%' && i + 1 < text->size()) {
      if ((*text)[i + 1] == 's') {
        if (next < a.size()) out += a[next];
        ++next;
        ++i;
        continue;
      }
      if ((*text)[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += (*text)[i];
  }
  return out;
}

}  // namespace auth_error_text

std::optional<int32_t> authenticationErrorResourceId(uint32_t status) {
  using namespace auth_error_text;
  if (status >= 0x80120001u && status <= 0x80120006u) return static_cast<int32_t>(22100 + (status - 0x80120001u));
  if (status >= 0x80130000u && status <= 0x80130006u) return static_cast<int32_t>(22001 + (status - 0x80130000u));
  for (const StatusText& s : kStatusTexts)
    if (s.status == status) return s.id;
  return std::nullopt;
}

std::optional<std::string> authenticationErrorText(uint32_t status, const std::string& qualifiedName) {
  using namespace auth_error_text;
  std::optional<int32_t> candidate;
  switch (status) {
    case 0x80090311u: candidate = 22000; break;
    case 1317: candidate = 11317; break;
    case 0x8007002Bu: candidate = 22055; break;
    case 0x8007002Cu: candidate = 22056; break;
    default: break;
  }
  const std::optional<int32_t> listed = authenticationErrorResourceId(status);
  const std::optional<int32_t> id = listed ? listed : candidate;
  if (id) {
    if (auto text = resourceText(kAuthenticationErrorTable, *id)) return text;
  }
  return resourceText(kPromptStringsTable, 4289, {qualifiedName, hexStatus(status)});
}

std::optional<std::string> promptErrorText(uint32_t promptType, uint32_t primary, uint32_t secondary,
                                           const char* userName, const char* domain) {
  using namespace auth_error_text;
  if (primary == 0x00070030u) return resourceText(kPromptStringsTable, 4338);
  if (primary == 0x0007002Au) return resourceText(kPromptStringsTable, 4334);
  const bool negative = (primary & 0x80000000u) != 0;
  if ((secondary == 0 && !negative) || userName == nullptr) return std::nullopt;
  const std::string name = formatQualifiedUserName(userName, domain).value_or(std::string());

  std::optional<std::string> text;
  if (promptType == 1 || promptType == 2) {
    switch (primary) {
      case 0x80070014u: text = resourceText(kPromptStringsTable, 4269); break;
      case 0x80070016u: text = resourceText(kPromptStringsTable, 4275); break;
      case 0x80070017u: text = resourceText(kPromptStringsTable, 4274); break;
      case 0x80070018u: text = resourceText(kPromptStringsTable, 4273); break;
      default: break;
    }
  } else if (primary == 0x80070001u || primary == 0x80070006u || primary == 0x8007000Fu) {
    if (secondary != 0 && secondary != 0x80130002u) {
      uint32_t status = secondary;
      if (status == 0xC000006Du && primary != 0x8007000Fu) status = 1326;
      text = authenticationErrorText(status, name);
    } else if (primary == 0x80070001u) {
      int32_t id = 4261;
      switch (promptType) {
        case 22: case 25: case 27: case 28: id = 4307; break;
        default: break;
      }
      text = resourceText(kPromptStringsTable, id, {name});
    } else {
      text = resourceText(kPromptStringsTable, 4298, {name});
    }
  }
  if (text) return text;
  return resourceText(kPromptStringsTable, negative ? 4329 : 4276,
                      {hexStatus(primary), "No string match for reason code."});
}

}  // namespace krv
