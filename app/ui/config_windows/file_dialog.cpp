#include "app/ui/config_windows/file_dialog.h"

#include <QAbstractFileIconProvider>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>
#include <QStyle>

namespace krv::app {

namespace {

// A folder or a file icon from the style, nothing looked up per file: the
// desktop theme's per-type icons (and a desktop's portal dialog) kept the
// panel blank for seconds before it drew its list.
class PlainIconProvider final : public QAbstractFileIconProvider {
 public:
  QIcon icon(IconType type) const override {
    return QApplication::style()->standardIcon(type == Folder ? QStyle::SP_DirIcon : QStyle::SP_FileIcon);
  }
  QIcon icon(const QFileInfo& info) const override {
    return QApplication::style()->standardIcon(info.isDir() ? QStyle::SP_DirIcon : QStyle::SP_FileIcon);
  }
};

}  // namespace

void QtFileDialog::prepareSavePanel(QFileDialog& panel, const std::string& proposedName) {
  panel.setOption(QFileDialog::DontUseNativeDialog, true);
  panel.setOption(QFileDialog::DontUseCustomDirectoryIcons, true);
  static PlainIconProvider icons;
  panel.setIconProvider(&icons);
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
