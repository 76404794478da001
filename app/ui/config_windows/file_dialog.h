// FileDialog: the save panel the windows ask for a destination file.
// QtFileDialog is the real one (a QFileDialog); tests use the one scripted
// double of tests/support.
#pragma once

#include <optional>
#include <string>

class QFileDialog;
class QWidget;

namespace krv::app {

class FileDialog {
 public:
  virtual ~FileDialog() = default;
  // Asks where to save, proposing `proposedName`; none when the user cancels.
  virtual std::optional<std::string> saveFileName(QWidget* parent, const std::string& proposedName) = 0;
};

class QtFileDialog final : public FileDialog {
 public:
  std::optional<std::string> saveFileName(QWidget* parent, const std::string& proposedName) override;
  // Sets up `panel` to save `proposedName`, opening in the user's documents
  // folder (the home folder when there is none), never in the folder the
  // process happened to start in. The panel is Qt's own with plain icons,
  // which draws its list at once.
  static void prepareSavePanel(QFileDialog& panel, const std::string& proposedName);
};

}  // namespace krv::app
