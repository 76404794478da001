#include "app/ui/windows/popup_menu.h"

#include <QAction>
#include <QApplication>
#include <QMenu>

#include <cctype>

#include "app/alerts/alerts.h"
#include "app/ipc/app_ipc.h"
#include "app/log/event_log.h"
#include "app/model/app_settings.h"
#include "app/model/vpn_config.h"
#include "app/model/vpn_connection.h"
#include "app/status/display_status.h"
#include "app/ui/qt/icons.h"
#include "localization/localizations.h"

namespace krv::app {

namespace {

constexpr char kMenuTagProperty[] = "krvTag";

std::string lowered(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

}  // namespace

KRVPopupMenu::Collaborators KRVPopupMenu::defaultCollaborators() {
  Collaborators c;
  c.isConnectionActive = [] { return KRVVPNConnection::instance()->isConnectionActive(); };
  c.isDisconnecting = [] { return KRVVPNConnection::instance()->isDisconnecting(); };
  c.displayState = [] { return KRVVPNConnection::instance()->connectionDisplayState(); };
  c.configurationName = []() -> std::optional<std::string> {
    const auto config = KRVVPNConnection::instance()->activeConfiguration();
    if (!config) return std::nullopt;
    return config->name.value_or("");
  };
  c.canCollectLogs = [] { return KRVAppSettings::canCollectLogs(); };
  c.connect = [] { return KRVVPNConnection::instance()->connect(); };
  c.disconnect = [] { KRVVPNConnection::instance()->disconnect(); };
  c.disconnectNow = [] { KRVVPNConnection::instance()->disconnectNow(); };
  c.canStartNetworkTests = [](std::function<void(bool, bool)> handler) {
    KRVAppIpc::canStartNetworkTests(std::move(handler));
  };
  c.quit = [] { QApplication::quit(); };
  return c;
}

KRVPopupMenu::KRVPopupMenu(bool isOptionMenu, Collaborators collaborators, QObject* parent)
    : QObject(parent), isOptionMenu_(isOptionMenu), c_(std::move(collaborators)), menu_(std::make_unique<QMenu>()) {
  menu_->setObjectName(isOptionMenu ? QStringLiteral("altMenu") : QStringLiteral("mainMenu"));
  if (isOptionMenu) buildOptionMenu();
  buildStandardMenu();
  QObject::connect(menu_.get(), &QMenu::aboutToShow, this, [this] {
    menuNeedsUpdate();
    emit popupMenuWillOpen();
  });
  QObject::connect(menu_.get(), &QMenu::aboutToHide, this, [this] { emit popupMenuDidClose(); });
}

KRVPopupMenu::~KRVPopupMenu() = default;

QAction* KRVPopupMenu::add(const std::string& title, const char* image, void (KRVPopupMenu::*action)(), int tag) {
  QAction* item = menu_->addAction(QString::fromStdString(title));
  if (image) item->setIcon(namedIcon(image));
  if (tag) item->setProperty(kMenuTagProperty, tag);
  if (action) QObject::connect(item, &QAction::triggered, this, action);
  return item;
}

QAction* KRVPopupMenu::itemWithTag(int tag) const {
  for (QAction* a : menu_->actions())
    if (a->property(kMenuTagProperty).toInt() == tag) return a;
  return nullptr;
}

void KRVPopupMenu::buildOptionMenu() {
  QAction* status = add("status", nullptr, nullptr, kTagStatus);
  status->setEnabled(false);
  add("connect", nullptr, &KRVPopupMenu::toggleConnectionState, kTagConnect);
  menu_->addSeparator();
}

void KRVPopupMenu::buildStandardMenu() {
  const auto tab = [this](int64_t t) {
    return [this, t] {
      if (c_.closeMainWindow) c_.closeMainWindow();
      if (c_.showConfigWindowWithTab) c_.showConfigWindowWithTab(t);
    };
  };
  QObject::connect(add(Localizations::MenuConfigurations(), nullptr, nullptr), &QAction::triggered, this, tab(0));
  QObject::connect(add(Localizations::MenuStatus(), nullptr, nullptr), &QAction::triggered, this, tab(1));
  QObject::connect(add(Localizations::MenuPreferences(), nullptr, nullptr), &QAction::triggered, this, tab(2));
  if (c_.canCollectLogs && c_.canCollectLogs())
    QObject::connect(add(Localizations::MenuLogging(), nullptr, nullptr), &QAction::triggered, this, tab(3));
  menu_->addSeparator();
  add(Localizations::DiagnoseNetworkProblems() + "...", "Diagnostic-BW", &KRVPopupMenu::runDiagnosticReport,
      kTagDiagnose)
      ->setEnabled(false);
  add(Localizations::RunBandwidthTest() + "...", "Bandwidth-BW", &KRVPopupMenu::runBandwidthTest, kTagBandwidth)
      ->setEnabled(false);
  menu_->addSeparator();
  QObject::connect(add(Localizations::AboutTitle(), nullptr, nullptr), &QAction::triggered, this, [this] {
    if (c_.closeMainWindow) c_.closeMainWindow();
    if (c_.showAbout) c_.showAbout();
  });
  add(Localizations::MenuQuit(), nullptr, &KRVPopupMenu::doQuit);
}

void KRVPopupMenu::menuNeedsUpdate() {
  const uint64_t refresh = ++refresh_;
  const bool active = c_.isConnectionActive && c_.isConnectionActive();
  QAction* diagnose = itemWithTag(kTagDiagnose);
  QAction* bandwidth = itemWithTag(kTagBandwidth);
  diagnose->setEnabled(false);
  bandwidth->setEnabled(false);
  if (active && c_.canStartNetworkTests) {
    QPointer<KRVPopupMenu> self(this);
    c_.canStartNetworkTests([self, refresh](bool diagnostics, bool bandwidthTest) {
      if (!self || self->refresh_ != refresh) return;
      self->itemWithTag(kTagDiagnose)->setEnabled(diagnostics);
      self->itemWithTag(kTagBandwidth)->setEnabled(bandwidthTest);
    });
  }
  if (!isOptionMenu_) return;
  const int32_t state = c_.displayState ? c_.displayState() : 7;
  const std::string stateText = state == 7 || state == 8 ? Localizations::NotConfigured()
                                                          : KRVDisplayStatus::displayStringForConnectionState(state).value_or("");
  itemWithTag(kTagStatus)->setText(QString::fromStdString(Localizations::MenuState(lowered(stateText))));
  QAction* connectItem = itemWithTag(kTagConnect);
  const std::optional<std::string> name = c_.configurationName ? c_.configurationName() : std::nullopt;
  if (name) {
    connectItem->setText(
        QString::fromStdString(active ? Localizations::MenuDisconnect(*name) : Localizations::MenuConnect(*name)));
    connectItem->setEnabled(!(c_.isDisconnecting && c_.isDisconnecting()));
  } else {
    connectItem->setText(QString::fromStdString(Localizations::NoConfigurations()));
    connectItem->setEnabled(false);
  }
}

void KRVPopupMenu::toggleConnectionState() {
  if (c_.isDisconnecting && c_.isDisconnecting()) return;
  if (c_.isConnectionActive && c_.isConnectionActive()) {
    if (c_.disconnect) c_.disconnect();
    return;
  }
  if (!(c_.connect && c_.connect()) && c_.updateMainWindow) c_.updateMainWindow();
}

void KRVPopupMenu::runDiagnosticReport() {
  if (c_.closeMainWindow) c_.closeMainWindow();
  if (c_.showCommentWindowForTest) c_.showCommentWindowForTest(0);
}

void KRVPopupMenu::runBandwidthTest() {
  if (c_.closeMainWindow) c_.closeMainWindow();
  if (c_.showCommentWindowForTest) c_.showCommentWindowForTest(1);
}

void KRVPopupMenu::doQuit() {
  if (c_.closeMainWindow) c_.closeMainWindow();
  if (!(c_.isConnectionActive && c_.isConnectionActive())) {
    if (c_.quit) c_.quit();
    return;
  }
  KRVAlert alert;
  alert.style = KRVAlert::Style::kWarning;
  alert.messageText = Localizations::QuitConfirmation();
  alert.buttons = {Localizations::DisconnectAndQuit(), Localizations::Cancel()};
  if (alertRunner()->runModal(alert) != kAlertFirstButtonReturn) return;
  KRVEventLog::instance().info("Disconnecting and quitting");
  if (c_.disconnectNow) c_.disconnectNow();
  if (c_.quit) c_.quit();
}

}  // namespace krv::app
