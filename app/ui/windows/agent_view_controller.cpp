#include "app/ui/windows/agent_view_controller.h"

#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QToolButton>

#include "app/center/notification_center.h"
#include "app/log/event_log.h"
#include "app/model/vpn_config.h"
#include "app/model/vpn_connection.h"
#include "app/ui/hub/menu_bar_icon.h"
#include "app/ui/qt/icons.h"
#include "localization/localizations.h"
#include "ui_agent_view.h"

namespace krv::app {

namespace {

// The named colours.
constexpr char kColorError[] = "#c0392b";
constexpr char kColorText[] = "palette(window-text)";
constexpr char kColorLink[] = "#1f6fb2";

QString escaped(const std::string& text) { return QString::fromStdString(text).toHtmlEscaped(); }

}  // namespace

KRVAgentViewController::Collaborators KRVAgentViewController::defaultCollaborators() {
  Collaborators c;
  c.displayStatus = [] { return KRVDisplayStatus::currentDisplayStatus(); };
  c.configurationName = []() -> std::optional<std::string> {
    const auto config = KRVVPNConnection::instance()->activeConfiguration();
    if (!config || !config->name || config->name->empty()) return std::nullopt;
    return config->name;
  };
  c.connect = [] { return KRVVPNConnection::instance()->connect(); };
  c.disconnect = [] { KRVVPNConnection::instance()->disconnect(); };
  c.stopInProgress = [] {
    const auto model = KRVVPNConnection::instance();
    return model->isConnectionActive() || model->isAnyConfigDisconnecting();
  };
  c.stopRequests = [] { return KRVVPNConnection::instance()->activeStopRequests(); };
  c.appearing = [] {
    auto model = KRVVPNConnection::instance();
    model->useSelectedConfigurationWithCompletionHander(
        [](const auto&) { NotificationCenter::defaultCenter().post(KRVVPNNotificationConfigChange); });
    model->sendSessionStatusRequest();
  };
  return c;
}

KRVAgentViewController::KRVAgentViewController(Collaborators collaborators, QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::AgentViewController>()), collaborators_(std::move(collaborators)) {
  ui_->setupUi(this);
  ui_->gearButton->setIcon(namedIcon("Gear"));
  connect(ui_->gearButton, &QToolButton::pressed, this, [this] { ui_->gearButton->setIcon(namedIcon("Gear_Clicked")); });
  connect(ui_->gearButton, &QToolButton::released, this, &KRVAgentViewController::clickedGearButton);
  // clicked (not toggled): only the user's turns of the switch act.
  connect(ui_->connectButton, &QCheckBox::clicked, this, &KRVAgentViewController::doConnect);
  connect(ui_->connectButton, &QCheckBox::toggled, this, [this] {
    describeSwitch(collaborators_.configurationName ? collaborators_.configurationName() : std::nullopt);
  });
  connect(ui_->textConfigName, &QLabel::linkActivated, this, [this] { emit configurationLinkActivated(); });
  QPointer<KRVAgentViewController> self(this);
  configObserver_ = NotificationCenter::defaultCenter().addObserver(
      KRVVPNNotificationConfigChange, [self](const std::string&, const platform::xpc::Value&) {
        if (self) self->updateDisplay();
      });
  statusObserver_ = NotificationCenter::defaultCenter().addObserver(
      KRVVPNNotificationStatusChange, [self](const std::string&, const platform::xpc::Value&) {
        if (self) self->connectionStatusChanged();
      });
}

KRVAgentViewController::~KRVAgentViewController() {
  NotificationCenter::defaultCenter().removeObserver(configObserver_);
  NotificationCenter::defaultCenter().removeObserver(statusObserver_);
}

void KRVAgentViewController::showEvent(QShowEvent* event) {
  updateDisplay();
  if (collaborators_.appearing) collaborators_.appearing();
  QWidget::showEvent(event);
}

void KRVAgentViewController::updateDisplay() {
  const KRVDisplayStatus status = collaborators_.displayStatus ? collaborators_.displayStatus() : KRVDisplayStatus();
  ui_->statusText->setText(
      QString::fromStdString(KRVDisplayStatus::displayStringForConnectionState(status.connectionState).value_or("")));
  // The label's size hint counts its minimum width: the last text's is
  // dropped first, or a shorter text would keep a longer one's width.
  ui_->statusText->setMinimumWidth(0);
  ui_->statusText->setMinimumWidth(ui_->statusText->sizeHint().width());
  // A connect waiting for the stop keeps the switch on, and the user may
  // still turn it off.
  ui_->connectButton->setEnabled(status.connectSwitchEnabled || connectAfterStop_);
  setSwitch(status.connectSwitchOn || connectAfterStop_);
  const std::optional<std::string> name =
      collaborators_.configurationName ? collaborators_.configurationName() : std::nullopt;
  describeSwitch(name);
  const int32_t frame = status.connectionState == 1 && iconTimerFrame_ ? iconTimerFrame_() : 0;
  updateImageForConnectionState(status.connectionState, status.statusDetailIsError, frame);
  std::string link;
  ui_->textConfigName->setText(QString::fromStdString(formattedConfigurationString(name, &link)));
  ui_->statusDetailText->setText(QString::fromStdString(status.statusDetail.value_or("")));
  ui_->statusDetailText->setStyleSheet(
      QStringLiteral("color: %1;").arg(QLatin1String(status.statusDetailIsError ? kColorError : kColorText)));
  ui_->statusDetailText->setProperty("isError", status.statusDetailIsError);
}

void KRVAgentViewController::updateImageForConnectionState(int64_t state, bool isError, int32_t imageIndex) {
  std::string image;
  switch (state) {
    case 0: image = "Logo_Connected"; break;
    case 1:
      if (imageIndex < 0 || imageIndex >= kIconAnimationFrames) imageIndex = 0;
      image = "Logo_Connecting" + std::to_string(imageIndex + 1);
      break;
    case 2:
    case 3:
    case 4: image = isError ? "Logo_DisconnectedError" : "Logo_Disconnected"; break;
    case 5: image = "Logo_Roaming"; break;
    case 6: image = "Logo_Unreachable"; break;
    case 7:
    case 8: image = "Logo_Disconnected"; break;
    default: return;  // unchanged
  }
  statusImageName_ = image;
  ui_->statusImage->setPixmap(namedPixmap(image, 96));
}

std::string KRVAgentViewController::formattedConfigurationString(const std::optional<std::string>& name,
                                                                 std::string* linkText) {
  const auto link = [](const std::string& text) {
    return "<a href=\"config\" style=\"color: " + std::string(kColorLink) + "; text-decoration: underline;\">" +
           escaped(text).toStdString() + "</a>";
  };
  if (name && !name->empty()) {
    if (linkText) *linkText = *name;
    return escaped(Localizations::Configuration()).toStdString() + ": " + link(*name);
  }
  // Without a configuration the link leads to adding one, and says so.
  const std::string add = Localizations::AddVPNConfiguration();
  if (linkText) *linkText = add;
  return link(add);
}

void KRVAgentViewController::setSwitch(bool on) {
  if (ui_->connectButton->isChecked() != on) ui_->connectButton->setChecked(on);
}

void KRVAgentViewController::describeSwitch(const std::optional<std::string>& name) {
  // The switch says where it stands and, in its tooltip, what turning it does.
  const bool on = ui_->connectButton->isChecked();
  ui_->connectButton->setText(QString::fromStdString(on ? Localizations::On() : Localizations::Off()));
  const std::string what = name ? (on ? Localizations::MenuDisconnect(*name) : Localizations::MenuConnect(*name))
                                : Localizations::NoConfigurations();
  ui_->connectButton->setToolTip(QString::fromStdString(what));
  ui_->connectButton->setAccessibleName(QString::fromStdString(what));
}

void KRVAgentViewController::doConnect(bool on) {
  if (on) {
    // The switch shows off before the tunnel has stopped (a cancelled
    // connection, a disconnect): the connect waits for the stop to finish.
    if (collaborators_.stopInProgress && collaborators_.stopInProgress()) {
      KRVEventLog::instance().debug("Connect waits until the connection has stopped.");
      connectAfterStop_ = true;
      stopsAtClick_ = collaborators_.stopRequests ? collaborators_.stopRequests() : std::pair<std::string, uint64_t>();
      updateDisplay();
      return;
    }
    if (!collaborators_.connect || !collaborators_.connect()) {
      setSwitch(false);
      updateDisplay();
    }
    return;
  }
  connectAfterStop_ = false;
  if (collaborators_.disconnect) collaborators_.disconnect();
  emit disconnectRequested();
}

void KRVAgentViewController::connectionStatusChanged() {
  if (!connectAfterStop_) return;
  if (collaborators_.stopInProgress && collaborators_.stopInProgress()) return;
  connectAfterStop_ = false;
  // A stop asked for from outside while the connect waited is the newer
  // wish: the tunnel stays down.
  if (collaborators_.stopRequests) {
    if (KRVVPNConnection::stopAskedSince(stopsAtClick_, collaborators_.stopRequests())) {
      KRVEventLog::instance().info("Connect canceled: the tunnel was stopped on request.");
      setSwitch(false);
      updateDisplay();
      return;
    }
  }
  if (!collaborators_.connect || !collaborators_.connect()) setSwitch(false);
  updateDisplay();
}

void KRVAgentViewController::clickedGearButton() {
  ui_->gearButton->setIcon(namedIcon("Gear"));
  if (mainMenu_) mainMenu_->popup(ui_->gearButton->mapToGlobal(QPoint(0, ui_->gearButton->height())));
}

}  // namespace krv::app
