#include "app/ui/qt/qt_alert_runner.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

#include <vector>

#include "app/ui/qt/main_queue_drain.h"
#include "localization/localizations.h"

namespace krv::app {

namespace {
std::function<void(QMessageBox*)> g_openedHook;
}

void QtAlertRunner::setOpenedHook(std::function<void(QMessageBox*)> hook) { g_openedHook = std::move(hook); }

int QtAlertRunner::runModal(const KRVAlert& alert) {
  QMessageBox box;
  switch (alert.style) {
    case KRVAlert::Style::kWarning: box.setIcon(QMessageBox::Warning); break;
    case KRVAlert::Style::kInformational: box.setIcon(QMessageBox::Information); break;
    case KRVAlert::Style::kCritical: box.setIcon(QMessageBox::Critical); break;
  }
  // The title names the application; the question is the box's text, whole.
  box.setWindowTitle(QString::fromStdString(Localizations::TessaruTitle()));
  box.setText(QString::fromStdString(alert.messageText));
  box.setInformativeText(QString::fromStdString(alert.informativeText));
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  std::vector<QAbstractButton*> buttons;
  const std::vector<std::string> titles = alert.buttons.empty() ? std::vector<std::string>{"OK"} : alert.buttons;
  for (size_t i = 0; i < titles.size(); ++i) {
    QPushButton* b = box.addButton(QString::fromStdString(titles[i]),
                                   i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
    b->setObjectName(QStringLiteral("alertButton%1").arg(i));
    buttons.push_back(b);
  }
  box.setDefaultButton(static_cast<QPushButton*>(buttons.front()));
  box.setEscapeButton(buttons.size() > 1 ? buttons[1] : buttons.front());
  QtMainQueueDrain::Pause pause;
  if (g_openedHook) g_openedHook(&box);
  box.exec();
  QAbstractButton* clicked = box.clickedButton();
  for (size_t i = 0; i < buttons.size(); ++i)
    if (buttons[i] == clicked) return kAlertFirstButtonReturn + static_cast<int>(i);
  return kAlertFirstButtonReturn + (buttons.size() > 1 ? 1 : 0);
}

}  // namespace krv::app
