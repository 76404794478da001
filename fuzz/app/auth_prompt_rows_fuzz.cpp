// A prompt dictionary from the extension (JSON) through the credential
// window's rules: its rows for every prompt type, then the answer built from
// rows filled with texts taken from the input. Every key may be missing or of
// any kind; nothing crashes, an answer holds only texts, a refused answer
// says why, and no row's description carries a secure value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/ui/prompts/auth_prompt_settings.h"
#include "fuzz/app/app_fuzz_store.h"

namespace {

constexpr int32_t kTypes[] = {1, 2, 3, 4, 5, 6, 7, 12, 23, 30, 9};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = (krv::app_fuzz::useFuzzAppStore(), true);
  (void)ready;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const nlohmann::json prompt = nlohmann::json::parse(text, nullptr, false);
  if (prompt.is_discarded()) return 0;
  using krv::app::KRVAuthPromptSettings;
  using krv::app::KRVSettingModel;
  // The values typed into the rows: the input's own texts, in turn.
  std::vector<std::string> typed;
  if (prompt.is_object()) {
    for (const auto& [key, value] : prompt.items()) {
      if (value.is_string()) typed.push_back(value.get<std::string>());
    }
  }
  const auto pinMin = static_cast<int32_t>(krv::app::promptInteger(prompt, "AuthNewPinMin").value_or(4) & 0xffff);
  const auto pinMax = static_cast<int32_t>(krv::app::promptInteger(prompt, "AuthNewPinMax").value_or(8) & 0xffff);
  for (int32_t type : kTypes) {
    std::vector<KRVSettingModel> rows = KRVAuthPromptSettings::settingsForPromptType(type, prompt);
    size_t next = 0;
    for (KRVSettingModel& row : rows) {
      if (row.settingType == KRVSettingModel::kText && !typed.empty()) row.stringValue = typed[next++ % typed.size()];
      if (row.settingType == KRVSettingModel::kCheckBox) row.boolValue = (next++ & 1) != 0;
      if (row.settingType == KRVSettingModel::kText && row.isSecure() &&
          row.description() != row.label.value_or("(null)") + ": ***") {
        __builtin_trap();
      }
    }
    for (bool systemPin : {false, true}) {
      std::string error;
      const auto answer = KRVAuthPromptSettings::authResponseDictionaryForPromptTypeAndSettings(
          type, rows, systemPin, krv::app::promptText(prompt, "AuthNewPin"), pinMin, pinMax,
          krv::app::promptHas(prompt, "AuthNewPinAlphanumeric"), &error);
      if (answer) {
        if (!answer->is_object()) __builtin_trap();
        for (const auto& [key, value] : answer->items()) {
          if (!value.is_string()) __builtin_trap();
        }
      } else if (error.empty()) {
        __builtin_trap();
      }
    }
  }
  (void)KRVAuthPromptSettings::domainInUserString(krv::app::promptText(prompt, "AuthName"));
  (void)krv::app::utf16Length(std::string(text));
  return 0;
}
