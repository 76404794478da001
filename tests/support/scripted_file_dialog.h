// The one test double of the windows' save panel (FileDialog): records each
// proposed name and answers with the scripted destination, or as a cancel
// when none is scripted. Header only; for the Qt suites.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/qz/osx/TessaruClient/ui/config_windows/file_dialog.h"

namespace krv::testing {

class ScriptedFileDialog final : public app::FileDialog {
 public:
  std::optional<std::string> saveFileName(QWidget*, const std::string& proposedName) override {
    proposed.push_back(proposedName);
    return destination;
  }
  std::optional<std::string> destination;  // none: the user cancels
  std::vector<std::string> proposed;
};

}  // namespace krv::testing
