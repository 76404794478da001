#include "app/ui/config_windows/logging_tab.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <filesystem>

#include "app/ipc/app_ipc.h"
#include "app/log/event_log.h"
#include "app/model/app_settings.h"
#include "app/model/vpn_connection.h"
#include "app/ui/config_windows/file_dialog.h"
#include "localization/localizations.h"
#include "platform/dispatch/dispatch.h"

namespace krv::app {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kLogSizeRefreshMs = 5000;
constexpr int kCategoryIdRole = Qt::UserRole + 1;

}  // namespace

KRVMacLoggingViewController::KRVMacLoggingViewController(std::shared_ptr<FileDialog> fileDialog, Faces faces,
                                                         QWidget* parent)
    : QWidget(parent), fileDialog_(std::move(fileDialog)), faces_(std::move(faces)),
      debugLogSwitch_(new QCheckBox(this)), saveLogButton_(new QPushButton(this)),
      clearLogButton_(new QPushButton(this)), logSize_(new QLabel(this)), settingsWarning_(new QLabel(this)),
      eventCategoriesLabel_(new QLabel(this)), table_(new QTableWidget(this)), progress_(new QProgressBar(this)) {
  if (!fileDialog_) fileDialog_ = std::make_shared<QtFileDialog>();
  categories_ = KRVEventSourceList::getEventCategoryList();

  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  top->addWidget(debugLogSwitch_);
  top->addStretch();
  top->addWidget(logSize_);
  top->addWidget(progress_);
  top->addWidget(saveLogButton_);
  top->addWidget(clearLogButton_);
  layout->addLayout(top);
  layout->addWidget(settingsWarning_);
  layout->addWidget(eventCategoriesLabel_);
  layout->addWidget(table_);

  debugLogSwitch_->setText(QString::fromStdString(Localizations::DebugLogging()));
  saveLogButton_->setText(QString::fromStdString(Localizations::SaveLogs()));
  clearLogButton_->setText(QString::fromStdString(Localizations::ClearEventLog()));
  settingsWarning_->setText(QString::fromStdString(Localizations::AdvancedSettingsWarning()));
  eventCategoriesLabel_->setText(QString::fromStdString(Localizations::EventCategoriesColon()));
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  progress_->setVisible(false);

  table_->setColumnCount(1);
  table_->horizontalHeader()->setVisible(false);
  table_->horizontalHeader()->setStretchLastSection(true);
  table_->verticalHeader()->setVisible(false);
  table_->setSelectionMode(QAbstractItemView::NoSelection);
  table_->setRowCount(static_cast<int>(categories_.size()));
  for (int row = 0; row < static_cast<int>(categories_.size()); ++row) {
    auto* item = new QTableWidgetItem(QString::fromStdString(categories_[row].localizedName));
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    item->setCheckState(categories_[row].enabled ? Qt::Checked : Qt::Unchecked);
    item->setData(kCategoryIdRole, categories_[row].eventSourceId);
    table_->setItem(row, 0, item);
  }
  connect(table_, &QTableWidget::itemChanged, this, [](QTableWidgetItem* item) {
    KRVAppSettings::setEventCategoryEnabled(item->data(kCategoryIdRole).toUInt(), item->checkState() == Qt::Checked);
  });
  connect(debugLogSwitch_, &QCheckBox::clicked, this,
          [](bool checked) { KRVAppSettings::setDebugLogEnabled(checked); });
  connect(saveLogButton_, &QPushButton::clicked, this, [this] { saveLogs(); });
  connect(clearLogButton_, &QPushButton::clicked, this, [this] { clearLogs(); });

  const QPointer<KRVMacLoggingViewController> self(this);
  auto& center = NotificationCenter::defaultCenter();
  observers_.push_back(center.addObserver(KRVVPNNotificationStatusChange, [self](const std::string&, const auto&) {
    if (self) self->receivedConnectionStateChange();
  }));
  observers_.push_back(center.addObserver(KRVVPNNotificationConfigChange, [self](const std::string&, const auto&) {
    if (self) self->hideLogSizeLabel();
  }));
}

KRVMacLoggingViewController::~KRVMacLoggingViewController() {
  for (const auto token : observers_) NotificationCenter::defaultCenter().removeObserver(token);
  startLogSizeUpdates(false);
  startSaveLogsTimer(false);
}

bool KRVMacLoggingViewController::isConfigured() const {
  return faces_.isConfigured ? faces_.isConfigured() : KRVVPNConnection::instance()->isConfigured();
}
bool KRVMacLoggingViewController::isConnectionActive() const {
  return faces_.isConnectionActive ? faces_.isConnectionActive() : KRVVPNConnection::instance()->isConnectionActive();
}
bool KRVMacLoggingViewController::isConnected() const {
  return faces_.isConnected ? faces_.isConnected() : KRVVPNConnection::instance()->isConnected();
}

void KRVMacLoggingViewController::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  emit setWindowHeight(kLoggingTabHeight);
  updateDebugLogSwitch();
  if (isConfigured()) {
    refreshUI();
    startLogSizeUpdates(true);
  }
}

void KRVMacLoggingViewController::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  startLogSizeUpdates(false);
}

void KRVMacLoggingViewController::updateDebugLogSwitch() {
  debugLogSwitch_->setChecked(KRVAppSettings::debugLogEnabled());
  debugLogSwitch_->setEnabled(KRVAppSettings::debugEventsLocalControlAllowed() &&
                              !KRVAppSettings::debugEventsOverridePresent());
}

void KRVMacLoggingViewController::hideLogSizeLabel() { logSize_->setHidden(!isConfigured()); }

void KRVMacLoggingViewController::updateLogSize() {
  const QPointer<KRVMacLoggingViewController> self(this);
  KRVError error;
  KRVAppIpc::requestEventLogSize(&error, [self](const platform::xpc::Value& reply) {
    if (!self || !reply.is_object()) return;
    const auto it = reply.find("EventLogSize");
    std::optional<int64_t> size;
    if (it != reply.end() && it->is_number_integer()) size = it->get<int64_t>();
    self->updateEventLogSizeWith(size);
  });
}

void KRVMacLoggingViewController::updateEventLogSizeWith(const std::optional<int64_t>& size) {
  if (!size) {
    KRVEventLog::instance().debug("Event log size not specified");
    return;
  }
  const qlonglong kilobytes = *size > 0 ? static_cast<qlonglong>(*size / 1024) : 0;
  logSize_->setText(QLocale().toString(kilobytes) + "K");
}

void KRVMacLoggingViewController::refreshUI() {
  if (!isConnectionActive()) startLogSizeUpdates(false);
  hideLogSizeLabel();
  updateLogSize();
}

void KRVMacLoggingViewController::startLogSizeUpdates(bool start) {
  if (refreshTimer_ && !start) {
    refreshTimer_->cancel();
    refreshTimer_.reset();
    return;
  }
  if (refreshTimer_ || !start || !isConnectionActive()) return;
  auto* d = dispatch::processDispatcher();
  if (!d) return;
  const QPointer<KRVMacLoggingViewController> self(this);
  refreshTimer_ = d->createTimer(d->mainQueue(), kLogSizeRefreshMs, kLogSizeRefreshMs, [self] {
    if (self) self->refreshUI();
  });
}

void KRVMacLoggingViewController::receivedConnectionStateChange() {
  if (isConnected()) updateDebugLogSwitch();
  if (isConnectionActive()) startLogSizeUpdates(true);
}

void KRVMacLoggingViewController::saveLogs() {
  savingLogs(true);
  const QPointer<KRVMacLoggingViewController> self(this);
  KRVDiagnostics::Completion done = [self](const std::optional<std::string>& path,
                                           const std::optional<KRVError>& error) {
    if (self) self->archiveReady(path, error);
  };
  if (faces_.createDiagnosticsZip) {
    faces_.createDiagnosticsZip(std::move(done));
  } else {
    KRVDiagnostics::createDiagnosticsZipWithCompletionHandler(std::move(done), false);
  }
}

void KRVMacLoggingViewController::savingLogs(bool saving) {
  progress_->setVisible(saving);
  saveLogButton_->setEnabled(!saving);
  clearLogButton_->setEnabled(!saving);
  startSaveLogsTimer(saving);
}

// Main queue only: the timer posts to the main queue, so no lock is needed.
void KRVMacLoggingViewController::startSaveLogsTimer(bool start) {
  if (saveLogsTimer_) saveLogsTimer_->cancel();
  saveLogsTimer_.reset();
  if (!start) return;
  auto* d = dispatch::processDispatcher();
  if (!d) return;
  const QPointer<KRVMacLoggingViewController> self(this);
  saveLogsTimer_ = d->createTimer(d->mainQueue(), kSaveLogsTimeoutMs, 0, [self] {
    if (!self) return;
    KRVEventLog::instance().warning("Save logs did not complete in expected time.");
    self->savingLogs(false);
  });
}

void KRVMacLoggingViewController::archiveReady(const std::optional<std::string>& path,
                                               const std::optional<KRVError>& error) {
  savingLogs(false);
  if (!path) {
    if (error) reportSaveError(error->localizedDescription);
    return;
  }
  const std::string name = fs::path(*path).filename().string();
  const auto destination = fileDialog_->saveFileName(this, name);
  if (!destination) return;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(*destination, ec))) {
    fs::remove(*destination, ec);
    if (ec) {
      KRVEventLog::instance().debug("Error replacing file " + *destination + ": " + ec.message());
      return reportSaveError(Localizations::DiagsCouldNotOverwrite());
    }
  }
  fs::copy_file(*path, *destination, ec);
  if (ec) {
    KRVEventLog::instance().debug("Error saving file " + *destination + ": " + ec.message());
    return reportSaveError(Localizations::DiagsCouldNotSave());
  }
}

void KRVMacLoggingViewController::reportSaveError(const std::string& description) {
  const std::string message = Localizations::DiagsCouldNotBeSavedFormat(description);
  KRVEventLog::instance().warning(message);
  emit showAlertMsg(QString::fromStdString(message));
}

void KRVMacLoggingViewController::clearLogs() {
  const QPointer<KRVMacLoggingViewController> self(this);
  KRVError error;
  KRVAppIpc::clearEventLog(&error, [self](const platform::xpc::Value&) {
    if (self) self->updateEventLogSizeWith(0);
    KRVEventLog::instance().clearAppLog();
  });
}

}  // namespace krv::app
