// KRVSettingModel: one row of the credential prompt window, a caption, a
// text entry (plain or secure) or a check box, with its value and flags.
// KRVAuthPromptSettings builds the rows of a prompt; the window turns each
// into controls and reads the typed values back into it. Data only: it
// draws and validates nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace krv::app {

// Characters a row's text must not contain: either none, or every character
// but the decimal digits 0-9 (a PIN of digits only).
struct KRVCharacterSet {
  enum class Kind { kAllButDecimalDigits };
  Kind kind = Kind::kAllButDecimalDigits;
  static KRVCharacterSet allButDecimalDigits() { return {}; }
  bool contains(char32_t c) const { return !(c >= U'0' && c <= U'9'); }
};

class KRVSettingModel {
 public:
  enum Type : int32_t { kCaption = 0, kText = 1, kCheckBox = 2 };

  KRVSettingModel() = default;

  static KRVSettingModel labelSettingWithLabel(const std::string& label);
  static KRVSettingModel stringSettingWithLabel(const std::string& label, const std::optional<std::string>& value);
  static KRVSettingModel passwordSettingWithName(const std::string& name, const std::string& label);
  static KRVSettingModel boolSettingWithLabel(const std::string& label, bool value);

  // A caption's label; "label: value" for a text row (a secure row shows
  // "***" in place of its value, so a description never carries a secret);
  // "label: 0|1" for a check box.
  std::string description() const;

  int32_t settingType = kCaption;
  std::optional<std::string> name;
  std::optional<std::string> label;
  bool enabled = true;
  bool required = false;
  bool secure = false;
  bool selectable = false;
  bool boolValue = false;
  std::optional<std::string> stringValue;
  std::optional<KRVCharacterSet> disallowedCharacters;
  bool error = false;

  bool isEnabled() const { return enabled; }
  bool isRequired() const { return required; }
  bool isSecure() const { return secure; }
  bool isSelectable() const { return selectable; }
  bool isError() const { return error; }
};

}  // namespace krv::app
