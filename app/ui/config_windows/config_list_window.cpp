#include "app/ui/config_windows/config_list_window.h"
#include "app/ui/config_windows/list_table.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QVBoxLayout>

#include "app/alerts/alerts.h"
#include "app/log/event_log.h"
#include "app/model/config_permissions.h"
#include "app/model/vpn_connection.h"
#include "app/ui/config_rules/window_rules.h"
#include "app/ui/config_windows/add_config_sheet.h"
#include "app/ui/config_windows/config_settings_editor.h"
#include "localization/localizations.h"
#include "platform/dispatch/dispatch.h"

namespace krv::app {

namespace {

const QString kActiveMark = QString(QChar(0x2713));
const QString kNoMark = QString(QChar(0x2001));

std::shared_ptr<KRVVPNConnection> connectionModel() { return KRVVPNConnection::instance(); }

}  // namespace

KRVMacConfigViewController::KRVMacConfigViewController(QWidget* parent)
    : QWidget(parent), table_(new QTableWidget(this)), popup_(new QComboBox(this)), popupLabel_(new QLabel(this)),
      add_(new QPushButton("+", this)), remove_(new QPushButton("-", this)), settingsContainerView_(new QWidget(this)) {
  setUpListTable(table_, 3);
  new QVBoxLayout(settingsContainerView_);

  // The label above the pop-up: beside it, it left the pop-up too little
  // of the column for a configuration's name.
  auto* left = new QVBoxLayout;
  left->addWidget(popupLabel_);
  left->addWidget(popup_);
  popup_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  popup_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  left->addWidget(table_, 1);
  // The mark and the name as wide as they need, the server in what is left
  // (elided); the list never scrolls sideways.
  table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  table_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  table_->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
  table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  table_->setTextElideMode(Qt::ElideRight);
  auto* segments = new QHBoxLayout;
  segments->addWidget(add_);
  segments->addWidget(remove_);
  segments->addStretch();
  left->addLayout(segments);
  auto* layout = new QHBoxLayout(this);
  layout->addLayout(left, 1);
  layout->addWidget(settingsContainerView_, 2);

  popupLabel_->setText(QString::fromStdString(Localizations::ActiveConfigurationLabel()));
  remove_->setEnabled(false);  // nothing is selected yet
  connect(add_, &QPushButton::clicked, this, [this] { addOrRemoveConfig(kAddSegment); });
  connect(remove_, &QPushButton::clicked, this, [this] { addOrRemoveConfig(kRemoveSegment); });
  connect(table_, &QTableWidget::itemSelectionChanged, this, [this] { tableViewSelectionDidChange(); });
  connect(table_, &QTableWidget::cellDoubleClicked, this, [this] { onDoubleClickRow(); });
  connect(popup_, QOverload<int>::of(&QComboBox::activated), this, [this](int i) { onActiveConfigPopUpChanged(i); });

  const QPointer<KRVMacConfigViewController> self(this);
  observer_ = NotificationCenter::defaultCenter().addObserver(KRVVPNNotificationStatusChange,
                                                              [self](const std::string&, const auto&) {
                                                                if (self) self->refreshPermissions();
                                                              });
  highlightedRow_ = -1;
  refreshConfigurations();
}

KRVMacAddConfigSheet* KRVMacConfigViewController::addConfigSheet() const { return sheet_.data(); }

KRVMacConfigViewController::~KRVMacConfigViewController() {
  NotificationCenter::defaultCenter().removeObserver(observer_);
}

void KRVMacConfigViewController::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  emit setWindowHeight(kConfigTabHeight);
}

bool KRVMacConfigViewController::isValidRow(int64_t row) const {
  return app::isValidRow(row, configurations_.size());
}

int64_t KRVMacConfigViewController::rowForConfig(const KRVVPNConfig* config) const {
  if (!config) return -1;
  return rowWhere(configurations_.size(), [&](size_t row) { return configurations_[row]->isEqualToConfig(config); });
}

int64_t KRVMacConfigViewController::defaultHighlightedRow() const {
  const auto active = connectionModel()->activeConfiguration();
  return app::defaultHighlightedRow(configurations_.size(), rowForConfig(active.get()));
}

void KRVMacConfigViewController::refreshConfigurations(std::shared_ptr<KRVVPNConfig> highlight) {
  const QPointer<KRVMacConfigViewController> self(this);
  connectionModel()->useSelectedConfigurationWithCompletionHander([self, highlight](const netext::OptionalError& error) {
    if (!self) return;
    if (error) {
      KRVEventLog::instance().debug("Error selecting active configuration.");
      return;
    }
    self->configurations_.clear();
    for (const KRVVPNConfig& config : connectionModel()->configurations()) {
      self->configurations_.push_back(std::make_shared<KRVVPNConfig>(config));
    }
    std::optional<int64_t> requested;
    if (highlight) requested = self->rowForConfig(highlight.get());
    self->highlightedRow_ = highlightAfterRefresh(self->highlightedRow_, requested, self->configurations_.size(),
                                                  self->defaultHighlightedRow());
    self->refreshTableData();
  });
}

void KRVMacConfigViewController::refreshTableData() {
  const auto active = connectionModel()->activeConfiguration();
  {
    const QSignalBlocker quiet(table_);
    table_->clearContents();
    table_->setRowCount(static_cast<int>(configurations_.size()));
    for (int row = 0; row < static_cast<int>(configurations_.size()); ++row) {
      const KRVVPNConfig& config = *configurations_[row];
      const bool isActive = active && active->isEqualToConfig(&config);
      table_->setItem(row, 0, new QTableWidgetItem(isActive ? kActiveMark : kNoMark));
      table_->setItem(row, 1, new QTableWidgetItem(QString::fromStdString(config.name.value_or(""))));
      table_->setItem(row, 2, new QTableWidgetItem(QString::fromStdString(config.serverDisplayString().value_or(""))));
    }
  }
  refreshActiveConfigPopUpButton();
  if (!configurations_.empty()) {
    const QPointer<KRVMacConfigViewController> self(this);
    auto* d = dispatch::processDispatcher();
    auto select = [self] {
      if (self) self->selectRow(self->highlightedRow_);
    };
    if (!d || failed(d->mainQueue()->async(select))) select();
  } else {
    dropEditor();
  }
}

void KRVMacConfigViewController::refreshActiveConfigPopUpButton() {
  const auto active = connectionModel()->activeConfiguration();
  const QSignalBlocker quiet(popup_);
  popup_->clear();
  int match = -1;
  for (int i = 0; i < static_cast<int>(configurations_.size()); ++i) {
    popup_->addItem(QString::fromStdString(configurations_[i]->name.value_or("")), i);
    if (active && active->isEqualToConfig(configurations_[i].get())) match = i;
  }
  popup_->setCurrentIndex(match);
  popup_->setEnabled(KRVVPNConfigPermissions::allowConfigSwitch());
}

void KRVMacConfigViewController::selectRow(int64_t row) {
  if (!isValidRow(row)) return;
  highlightedRow_ = row;
  {
    const QSignalBlocker quiet(table_);
    table_->selectRow(static_cast<int>(row));
    table_->scrollToItem(table_->item(static_cast<int>(row), 0));
  }
  const auto& config = configurations_[row];
  if (!editor_ || !editor_->config() || !editor_->config()->isEqualToConfig(config.get())) {
    refreshSettingsForConfig(config);
  }
  refreshPermissions();
}

void KRVMacConfigViewController::tableViewSelectionDidChange() {
  const auto selected = selectedConfig();
  bool removable = false;
  if (selected) {
    removable = KRVVPNConfigPermissions::allowConfigDelete(selected.get());
    selectRow(rowForConfig(selected.get()));
  } else {
    applyUnsavedConfigChanges();
  }
  remove_->setEnabled(removable);
}

std::shared_ptr<KRVVPNConfig> KRVMacConfigViewController::selectedConfig() const {
  const auto rows = table_->selectionModel() ? table_->selectionModel()->selectedRows() : QModelIndexList{};
  if (rows.isEmpty()) return nullptr;
  const int64_t row = rows.first().row();
  return isValidRow(row) ? configurations_[row] : nullptr;
}

void KRVMacConfigViewController::refreshSettingsForConfig(const std::shared_ptr<KRVVPNConfig>& config) {
  dropEditor();  // the old editor applies its own changes as it goes
  editor_ = new KRVMacConfigSettingsViewController(settingsContainerView_);
  editor_->setConfig(config);
  editor_->setConfigUiDelegate(this);
  connect(editor_, &KRVMacConfigSettingsViewController::showAlertMsg, this, &KRVMacConfigViewController::showAlertMsg);
  std::string message;
  const bool allowed = KRVVPNConfigPermissions::allowConfigEditWithError(config.get(), &message);
  editor_->setAllowChanges(allowed, message.empty() ? std::nullopt : std::optional<std::string>(message));
  settingsContainerView_->layout()->addWidget(editor_);
  editor_->show();
}

void KRVMacConfigViewController::dropEditor() {
  if (!editor_) return;
  editor_->hide();  // applies its unsaved changes
  editor_->setParent(nullptr);
  editor_->deleteLater();
  editor_ = nullptr;
}

void KRVMacConfigViewController::refreshPermissions() {
  popup_->setEnabled(KRVVPNConfigPermissions::allowConfigSwitch());
  add_->setEnabled(KRVVPNConfigPermissions::allowConfigAdd());
  // Nothing selected, nothing to remove: the segment stays off (pressing it would do nothing).
  const auto selected = selectedConfig();
  remove_->setEnabled(selected && KRVVPNConfigPermissions::allowConfigDelete(selected.get()));
  if (editor_ && editor_->config()) {
    std::string message;
    const bool allowed = KRVVPNConfigPermissions::allowConfigEditWithError(editor_->config().get(), &message);
    editor_->setAllowChanges(allowed, message.empty() ? std::nullopt : std::optional<std::string>(message));
  }
}

void KRVMacConfigViewController::addOrRemoveConfig(int tag) {
  if (tag == kAddSegment) {
    sheet_ = new KRVMacAddConfigSheet(this);
    sheet_->setAttribute(Qt::WA_DeleteOnClose);
    sheet_->setConfigUiDelegate(this);
    connect(sheet_, &KRVMacAddConfigSheet::showAlertMsg, this, &KRVMacConfigViewController::showAlertMsg);
    connect(sheet_, &KRVMacAddConfigSheet::openMainWindow, this, &KRVMacConfigViewController::openMainWindow);
    sheet_->open();
    return;
  }
  if (tag != kRemoveSegment) return;
  const auto config = selectedConfig();
  if (!config) return;
  std::string message;
  if (!KRVVPNConfigPermissions::allowConfigDeleteWithError(config.get(), &message)) {
    if (!message.empty()) emit showAlertMsg(QString::fromStdString(message));
    return;
  }
  KRVAlert alert;
  alert.style = KRVAlert::Style::kWarning;
  alert.messageText = Localizations::ConfigDeleteAlertTitle();
  alert.informativeText = Localizations::ConfigDeleteAlertInfo();
  alert.buttons = {Localizations::Delete(), Localizations::Cancel()};
  if (alertRunner()->runModal(alert) == kAlertFirstButtonReturn) removeConfig();
}

void KRVMacConfigViewController::removeConfig() {
  const auto config = selectedConfig();
  if (!config) return;
  if (editor_) editor_->disableApplyUnsavedConfigChanges();
  const QPointer<KRVMacConfigViewController> self(this);
  config->removeWithCompletionHandler([self, config](const netext::OptionalError& error) {
    if (!self) return;
    if (error) {
      const std::string text =
          Localizations::UnableToDeleteConfigurationFormat(config->name.value_or(""), error->description);
      emit self->showAlertMsg(QString::fromStdString(text));
      KRVEventLog::instance().error(text);
      return;
    }
    self->refreshConfigurations();
  });
}

void KRVMacConfigViewController::onDoubleClickRow() {
  const int row = table_->currentRow();
  if (row < 0 || static_cast<size_t>(row) >= configurations_.size()) return;
  const auto& config = configurations_[row];
  const auto active = connectionModel()->activeConfiguration();
  if (active && active->isEqualToConfig(config.get())) return;
  std::string message;
  if (KRVVPNConfigPermissions::allowConfigSwitchWithError(&message)) {
    setActiveConfiguration(config);
  } else if (!message.empty()) {
    emit showAlertMsg(QString::fromStdString(message));
  }
}

void KRVMacConfigViewController::onActiveConfigPopUpChanged(int index) {
  if (index >= 0 && static_cast<size_t>(index) < configurations_.size()) setActiveConfiguration(configurations_[index]);
}

void KRVMacConfigViewController::setActiveConfiguration(const std::shared_ptr<KRVVPNConfig>& config) {
  const auto active = connectionModel()->activeConfiguration();
  if (active && active->isEqualToConfig(config.get())) return;
  const QPointer<KRVMacConfigViewController> self(this);
  connectionModel()->useConfigurationWithCompletionHandler(config, [self](const netext::OptionalError&) {
    if (self) self->refreshTableData();
    NotificationCenter::defaultCenter().post(KRVVPNNotificationConfigChange);
  });
}

void KRVMacConfigViewController::applyUnsavedConfigChanges() {
  if (editor_) editor_->applyUnsavedConfigChanges();
}

void KRVMacConfigViewController::didAddConfig(const std::shared_ptr<KRVVPNConfig>& config) {
  if (!configurations_.empty()) {
    refreshConfigurations(config);
  } else {
    highlightedRow_ = -1;
    refreshConfigurations();
  }
}

void KRVMacConfigViewController::didChangeConfig(const std::shared_ptr<KRVVPNConfig>&) { refreshConfigurations(); }

}  // namespace krv::app
