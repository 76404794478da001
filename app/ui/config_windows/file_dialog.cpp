#include "app/ui/config_windows/file_dialog.h"

#include <QAbstractFileIconProvider>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>
#include <QStyle>

namespace krv::app {

namespace {

// A folder or a file icon from the style, made once, nothing looked up per
// file: the desktop theme's per-type icons (and a desktop's portal dialog)
// kept the panel blank for seconds before it drew its list.
class PlainIconProvider final : public QAbstractFileIconProvider {
 public:
  QIcon icon(IconType type) const override { return type == Folder ? folder_ : file_; }
  QIcon icon(const QFileInfo& info) const override { return info.isDir() ? folder_ : file_; }

 private:
  const QIcon folder_ = QApplication::style()->standardIcon(QStyle::SP_DirIcon);
  const QIcon file_ = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
};

// Keeps the icons as long as the panel (a child, gone after the panel's list).
class PlainIcons final : public QObject {
 public:
  using QObject::QObject;
  PlainIconProvider provider;
};

}  // namespace

void QtFileDialog::prepareSavePanel(QFileDialog& panel, const std::string& proposedName) {
  panel.setOption(QFileDialog::DontUseNativeDialog, true);
  panel.setOption(QFileDialog::DontUseCustomDirectoryIcons, true);
  panel.setIconProvider(&(new PlainIcons(&panel))->provider);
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
