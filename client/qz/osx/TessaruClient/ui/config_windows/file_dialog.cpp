#include "client/qz/osx/TessaruClient/ui/config_windows/file_dialog.h"

#include <QFileDialog>

namespace krv::app {

std::optional<std::string> QtFileDialog::saveFileName(QWidget* parent, const std::string& proposedName) {
  QFileDialog panel(parent);
  panel.setAcceptMode(QFileDialog::AcceptSave);
  panel.setFileMode(QFileDialog::AnyFile);
  // The tab replaces an existing file itself once the user has chosen it.
  panel.setOption(QFileDialog::DontConfirmOverwrite, false);
  panel.selectFile(QString::fromStdString(proposedName));
  if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty()) return std::nullopt;
  return panel.selectedFiles().first().toStdString();
}

}  // namespace krv::app
