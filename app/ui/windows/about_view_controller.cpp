#include "app/ui/windows/about_view_controller.h"

#include <QLabel>
#include <QPlainTextEdit>

#include "localization/localizations.h"
#include "shared/settings/datapipe_settings.h"
#include "shared/string_utils.h"
#include "ui_about_window.h"

namespace krv::app {

KRVMacAboutViewController::KRVMacAboutViewController(DeviceIdSource deviceId, QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::AboutWindow>()), deviceId_(std::move(deviceId)) {
  ui_->setupUi(this);
  if (!deviceId_) deviceId_ = [] { return KRVDatapipeSettings::getPid(); };
  setWindowTitle(QString::fromStdString(Localizations::AboutTitle()));
  ui_->textProductName->setText(QString::fromLatin1(kProductName));
  ui_->textVersion->setText(QString::fromStdString(KRVStringUtils::versionString()));
}

KRVMacAboutViewController::~KRVMacAboutViewController() = default;

QString KRVMacAboutViewController::aboutText() const { return ui_->textContent->toPlainText(); }

void KRVMacAboutViewController::showEvent(QShowEvent* event) {
  std::optional<std::string> id = deviceId_();
  if (id && id->empty()) id.reset();
  ui_->textContent->setPlainText(QString::fromStdString(KRVStringUtils::aboutText(id)));
  QWidget::showEvent(event);
}

}  // namespace krv::app
