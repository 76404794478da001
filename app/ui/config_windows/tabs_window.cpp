#include "app/ui/config_windows/tabs_window.h"

#include <QKeyEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

#include "app/model/app_settings.h"
#include "app/model/vpn_connection.h"
#include "app/ui/config_rules/window_rules.h"
#include "app/ui/qt/window_placement.h"
#include "localization/localizations.h"

namespace krv::app {

namespace {


uint32_t modifiersOf(Qt::KeyboardModifiers m) {
  uint32_t out = 0;
  if (m & Qt::ShiftModifier) out |= kModifierShift;
  if (m & Qt::ControlModifier) out |= kModifierControl;
  if (m & Qt::AltModifier) out |= kModifierAlt;
  if (m & Qt::MetaModifier) out |= kModifierMeta;
  if (m & Qt::KeypadModifier) out |= kModifierKeypad;
  return out;
}

}  // namespace

KRVMacConfigTabViewController::KRVMacConfigTabViewController(Pages pages, std::function<int32_t()> displayState,
                                                             QWidget* parent)
    : QTabWidget(parent), displayState_(std::move(displayState)) {
  const auto add = [this](QWidget* page, const std::string& label, const char* identifier) {
    if (!page) page = new QWidget;
    // A page taller or wider than a small screen leaves scroll bars instead
    // of running off the screen.
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setWidget(page);
    scroll->setProperty("tabIdentifier", QString::fromLatin1(identifier));
    addTab(scroll, QString::fromStdString(label));
  };
  add(pages.configurations, Localizations::Configurations(), kTabConfig);
  add(pages.status, Localizations::Status(), kTabStatus);
  add(pages.preferences, Localizations::Preferences(), kTabPrefs);
  if (KRVAppSettings::canCollectLogs()) {
    add(pages.logging, Localizations::Logging(), kTabLogging);
  } else {
    delete pages.logging;
  }
  connect(this, &QTabWidget::currentChanged, this, [this] { applySelectedTabHeight(); });
}

QString KRVMacConfigTabViewController::identifierAt(int index) const {
  const QWidget* page = widget(index);
  return page ? page->property("tabIdentifier").toString() : QString();
}

void KRVMacConfigTabViewController::applySelectedTabHeight() {
  const int index = currentIndex();
  const bool connected = (displayState_ ? displayState_() : KRVVPNConnection::instance()->connectionDisplayState()) ==
                         KRVConnectionDisplayStateConnected;
  // A tab of unknown height keeps the window's.
  if (const auto height = tabWindowHeight(identifierAt(index).toStdString(), connected)) setWindowHeight(*height);
}

void KRVMacConfigTabViewController::setWindowHeight(int height) {
  QWidget* top = window();
  if (!top) return;
  const QRect frame = top->geometry();
  const WindowFrame next = frameForHeight({frame.x(), frame.y(), frame.width(), frame.height()}, height);
  // Never past the screen's free area: the page scrolls instead.
  limitToScreen(top);
  top->setGeometry(next.x, next.y, std::min(next.width, top->maximumWidth()),
                   std::min(next.height, top->maximumHeight()));
  if (top->isVisible()) keepOnScreen(top);
}

void KRVMacConfigTabViewController::setStatusTabHeightExpanded(bool expanded) {
  if (const auto height = statusTabHeightOnChange(currentIndex(), expanded)) setWindowHeight(*height);
}

KRVMacTabsWindowController::KRVMacTabsWindowController(KRVMacConfigTabViewController::Pages pages,
                                                       std::function<int32_t()> connectionDisplayState)
    : tabs_(new KRVMacConfigTabViewController(pages, std::move(connectionDisplayState), this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(tabs_);
}

void KRVMacTabsWindowController::showWithTab(int index) {
  show();
  if (tabs_->currentIndex() == index) {
    tabs_->applySelectedTabHeight();  // already there: no selection change to resize on
  } else {
    tabs_->setCurrentIndex(index);
  }
}

void KRVMacTabsWindowController::keyPressEvent(QKeyEvent* event) {
  // Qt reports the key, not the character: W with or without Caps Lock.
  const char32_t key = event->key() == Qt::Key_W ? U'w' : 0;
  if (closesConfigWindow(modifiersOf(event->modifiers()), key)) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace krv::app
