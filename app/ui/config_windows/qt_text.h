// Texts of the models shown in the windows' Qt widgets: an optional UTF-8
// text as a QString, with the fallback the window shows for none.
#pragma once

#include <QString>

#include <optional>
#include <string>

namespace krv::app {

inline QString qtext(const std::optional<std::string>& text, const char* fallback = "") {
  return text ? QString::fromStdString(*text) : QString::fromUtf8(fallback);
}

}  // namespace krv::app
