#include "app/ui/config_windows/status_tab.h"
#include "app/ui/config_windows/qt_text.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QVBoxLayout>

#include "app/ipc/app_ipc.h"
#include "app/model/vpn_connection.h"
#include "app/status/display_status.h"
#include "app/status/session_details.h"
#include "localization/localizations.h"
#include "platform/dispatch/dispatch.h"
#include "shared/settings/datapipe_settings.h"

namespace krv::app {

namespace {

constexpr uint64_t kStatusRefreshMs = 5000;

// The value fields with their captions and boxes: -1 above the boxes, else the box's index.
struct Caption {
  const char* field;
  std::string (*text)();
  int box;
};
const Caption kCaptions[] = {
    {"textStatus", &Localizations::Status, -1},
    {"textUser", &Localizations::User, -1},
    {"textServerAddress", &Localizations::ServerAddress, 0},
    {"textVirtualAddress", &Localizations::VirtualAddress, 0},
    {"textVirtualAddressIPv6", &Localizations::VirtualAddressIPv6, 0},
    {"textBytesSent", &Localizations::BytesSent, 0},
    {"textBytesReceived", &Localizations::BytesReceived, 0},
    {"textInterface", &Localizations::ActiveInterface, 1},
    {"textNetwork", &Localizations::Network, 1},
    {"textSpeed", &Localizations::Speed, 1},
    {"textLocalAddress", &Localizations::LocalAddress, 1},
    {"textPolicyRuleSet", &Localizations::PolicyRuleSet, 2},
    {"textEncryption", &Localizations::Encryption, 2},
    {"textCompression", &Localizations::Compression, 2},
    {"textPublisher", &Localizations::Publisher, 3},
    {"textLastUpdate", &Localizations::ReportingLastUpdateLabel, 3},
    {"textLocation", &Localizations::Location, 4},
    {"textLocationLastUpdate", &Localizations::ReportingLastUpdateLabel, 4},
};

std::optional<int64_t> countOf(const platform::xpc::Value& info, const char* key) {
  const auto it = info.find(key);
  if (it == info.end() || !it->is_number()) return std::nullopt;
  return it->get<int64_t>();
}

}  // namespace

KRVMacStatusViewController::KRVMacStatusViewController(QWidget* parent, ConnectionFace connection)
    : QWidget(parent), connection_(std::move(connection)) {
  auto* layout = new QVBoxLayout(this);
  auto* top = new QFormLayout;
  layout->addLayout(top);
  QFormLayout* forms[kBoxCount] = {};
  for (int i = 0; i < kBoxCount; ++i) {
    boxes_[i] = new QGroupBox(this);
    forms[i] = new QFormLayout(boxes_[i]);
    layout->addWidget(boxes_[i]);
  }
  for (const Caption& caption : kCaptions) {
    auto* value = new QLabel(this);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    (caption.box < 0 ? top : forms[caption.box])->addRow(QString::fromStdString(caption.text()), value);
    values_.emplace_back(caption.field, value);
  }
  clearDetails();
}

KRVMacStatusViewController::~KRVMacStatusViewController() { stopObserving(); }

QLabel* KRVMacStatusViewController::valueField(const std::string& field) const {
  for (const auto& [name, label] : values_) {
    if (name == field) return label;
  }
  return nullptr;
}

int32_t KRVMacStatusViewController::displayState() const {
  if (connection_.connectionDisplayState) return connection_.connectionDisplayState();
  return KRVVPNConnection::instance()->connectionDisplayState();
}

void KRVMacStatusViewController::updateConnectionState(int32_t state) {
  valueField("textStatus")->setText(qtext(KRVDisplayStatus::displayStringForConnectionState(state)));
  valueField("textUser")->setText(qtext(KRVDisplayStatus::connectedUserName()));
  const bool connected = state == KRVConnectionDisplayStateConnected;
  if (!connected) {
    clearDetails();
  } else {
    KRVAppIpc::requestSessionDetailsAndNotify();
    KRVAppIpc::requestByteCountsAndNotify();
  }
  emit statusTabHeightExpanded(connected);
  for (QGroupBox* box : boxes_) box->setHidden(!connected);
}

void KRVMacStatusViewController::clearDetails() {
  valueField("textUser")->clear();
  updateSessionDetails(nullptr);
  updateBytesSent(std::nullopt, std::nullopt);
}

void KRVMacStatusViewController::updateSessionDetails(const KRVLocalizedSessionDetails* details) {
  const KRVLocalizedSessionDetails none;
  const KRVLocalizedSessionDetails& d = details ? *details : none;
  valueField("textServerAddress")->setText(qtext(d.serverAddress));
  valueField("textVirtualAddress")->setText(qtext(d.virtualAddress, "-"));
  valueField("textVirtualAddressIPv6")->setText(qtext(d.virtualAddressIPv6, "-"));
  valueField("textInterface")->setText(qtext(d.networkType));
  valueField("textNetwork")->setText(qtext(d.networkName));
  valueField("textSpeed")->setText(qtext(d.interfaceSpeed));
  valueField("textLocalAddress")->setText(qtext(d.localAddress));
  valueField("textPolicyRuleSet")->setText(qtext(d.policy));
  valueField("textEncryption")->setText(qtext(d.encryptionType));
  valueField("textCompression")->setText(qtext(d.compressionState));
}

void KRVMacStatusViewController::updatePublisherStatus() {
  const std::string unknown = Localizations::Unknown();
  valueField("textPublisher")->setText(qtext(KRVDatapipeSettings::localizedReportingStatus(), unknown.c_str()));
  valueField("textLastUpdate")
      ->setText(qtext(KRVDatapipeSettings::localizedReportingLastUpdate(), "-"));
  valueField("textLocation")->setText(qtext(KRVDatapipeSettings::localizedLocationStatus(), unknown.c_str()));
  valueField("textLocationLastUpdate")->setText(qtext(KRVDatapipeSettings::localizedLocationLastUpdate(), "-"));
}

void KRVMacStatusViewController::updateBytesSent(const std::optional<int64_t>& sent,
                                                const std::optional<int64_t>& received) {
  const QLocale locale;
  valueField("textBytesSent")->setText(sent ? locale.toString(static_cast<qlonglong>(*sent)) : QString());
  valueField("textBytesReceived")
      ->setText(received ? locale.toString(static_cast<qlonglong>(*received)) : QString());
}

void KRVMacStatusViewController::refreshData() {
  if (displayState() != KRVConnectionDisplayStateConnected) return;
  KRVAppIpc::requestByteCountsAndNotify();
  KRVAppIpc::requestSessionDetailsAndNotify();
}

void KRVMacStatusViewController::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  stopObserving();
  auto& center = NotificationCenter::defaultCenter();
  const QPointer<KRVMacStatusViewController> self(this);
  // Notifications are posted on the main queue, the thread of the widgets.
  observers_.push_back(center.addObserver(KRVVPNNotificationStatusChange, [self](const std::string&, const auto&) {
    if (!self) return;
    self->updateConnectionState(self->displayState());
    self->updatePublisherStatus();
  }));
  observers_.push_back(center.addObserver(KRVVPNNotificationSessionDetails, [self](const std::string&, const auto& info) {
    if (!self) return;
    const KRVLocalizedSessionDetails details = KRVLocalizedSessionDetails::sessionDetailsFromIpcDict(info);
    self->updateSessionDetails(&details);
    // The server's settings, the user's name among them, arrive after the
    // connected state: the name is filled in as soon as it is known.
    if (self->displayState() == KRVConnectionDisplayStateConnected) {
      self->valueField("textUser")->setText(qtext(KRVDisplayStatus::connectedUserName()));
    }
  }));
  observers_.push_back(center.addObserver(KRVVPNNotificationByteCounts, [self](const std::string&, const auto& info) {
    if (!self || !info.is_object()) return;
    self->updateBytesSent(countOf(info, "BytesSent"), countOf(info, "BytesReceived"));
  }));
  updateConnectionState(displayState());
  if (connection_.sendSessionStatusRequest) {
    connection_.sendSessionStatusRequest();
  } else {
    KRVVPNConnection::instance()->sendSessionStatusRequest();
  }
  if (auto* d = dispatch::processDispatcher()) {
    refreshTimer_ = d->createTimer(d->mainQueue(), kStatusRefreshMs, kStatusRefreshMs, [self] {
      if (self) self->refreshData();
    });
  }
}

void KRVMacStatusViewController::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  stopObserving();
}

void KRVMacStatusViewController::stopObserving() {
  for (const auto token : observers_) NotificationCenter::defaultCenter().removeObserver(token);
  observers_.clear();
  if (refreshTimer_) refreshTimer_->cancel();
  refreshTimer_.reset();
}

}  // namespace krv::app
