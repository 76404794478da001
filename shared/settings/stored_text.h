// Text values of the settings classes in the configuration store, as the
// classes hand them around: UTF-8 text, or nothing.
#pragma once

#include <optional>
#include <string>

#include "config/config_store.h"

namespace krv {

// The string value, or nothing when it cannot be read.
std::optional<std::string> readStoredText(const char* valueName, ConfigScope scope);
// Stores the text; nothing writes nothing. Failures are dropped.
void writeStoredText(const char* valueName, ConfigScope scope, const std::optional<std::string>& text);

}  // namespace krv
