#include "shared/settings/stored_text.h"

namespace krv {

std::optional<std::string> readStoredText(const char* valueName, ConfigScope scope) {
  SecureString text;
  if (failed(configGetUtf8String(text, valueName, nullptr, scope))) return std::nullopt;
  return std::string(text.data(), text.size());
}

void writeStoredText(const char* valueName, ConfigScope scope, const std::optional<std::string>& text) {
  if (!text) return;
  configSetUtf8String(text->data(), static_cast<uint32_t>(text->size()), valueName, nullptr, scope);
}

}  // namespace krv
