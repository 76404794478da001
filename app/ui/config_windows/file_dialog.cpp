#include "app/ui/config_windows/file_dialog.h"

#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>

namespace krv::app {

void QtFileDialog::prepareSavePanel(QFileDialog& panel, const std::string& proposedName) {
  panel.setAcceptMode(QFileDialog::AcceptSave);
  panel.setFileMode(QFileDialog::AnyFile);
  // The tab replaces an existing file itself once the user has chosen it.
  panel.setOption(QFileDialog::DontConfirmOverwrite, false);
  QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (folder.isEmpty() || !QDir(folder).exists()) folder = QDir::homePath();
  panel.setDirectory(folder);
  panel.selectFile(QDir(folder).filePath(QString::fromStdString(proposedName)));
}

std::optional<std::string> QtFileDialog::saveFileName(QWidget* parent, const std::string& proposedName) {
  QFileDialog panel(parent);
  prepareSavePanel(panel, proposedName);
  if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty()) return std::nullopt;
  return panel.selectedFiles().first().toStdString();
}

}  // namespace krv::app
