// KRVMacLoggingViewController: the Logging tab of the configuration window.
// Debug logging on and off, the event categories the extension records, the
// event log's size (refreshed every 5 s while the connection is active), the
// support archive saved to a file the user picks, and clearing the logs of
// both programs. Settings go through the application settings, size and
// clear requests are typed IPC requests, the archive is KRVDiagnostics'.
// Saving disables both buttons until the archive is ready or 30 s have
// passed (a main-queue dispatch timer).
#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/center/notification_center.h"
#include "app/diagnostics/diagnostics.h"
#include "app/ui/config_rules/event_source_list.h"

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace krv::dispatch {
class Timer;
}

namespace krv::app {

class FileDialog;

class KRVMacLoggingViewController : public QWidget {
  Q_OBJECT

 public:
  // What the tab reads of the connection model and which archive builder it
  // uses; null members use the process's connection model and KRVDiagnostics.
  struct Faces {
    std::function<bool()> isConfigured;
    std::function<bool()> isConnectionActive;
    std::function<bool()> isConnected;
    std::function<bool(KRVDiagnostics::Completion)> createDiagnosticsZip;
  };

  static constexpr uint64_t kSaveLogsTimeoutMs = 30000;
  static constexpr int kLoggingTabHeight = 285;

  KRVMacLoggingViewController(std::shared_ptr<FileDialog> fileDialog, Faces faces = {}, QWidget* parent = nullptr);
  ~KRVMacLoggingViewController() override;

  void updateDebugLogSwitch();
  void hideLogSizeLabel();
  void updateLogSize();
  void updateEventLogSizeWith(const std::optional<int64_t>& size);
  void refreshUI();
  void startLogSizeUpdates(bool start);
  void saveLogs();
  void savingLogs(bool saving);
  void clearLogs();

  QCheckBox* debugLogSwitch() const { return debugLogSwitch_; }
  QPushButton* saveLogButton() const { return saveLogButton_; }
  QPushButton* clearLogButton() const { return clearLogButton_; }
  QLabel* logSize() const { return logSize_; }
  QTableWidget* tableView() const { return table_; }
  QProgressBar* progressIndicator() const { return progress_; }
  const std::vector<KRVEventSourceListEntry>& eventCategoryList() const { return categories_; }
  bool isRefreshing() const { return refreshTimer_ != nullptr; }

 signals:
  // setWindowHeight: of the tab controller, when the tab appears.
  void setWindowHeight(int height);
  // showAlertMsg: a modal alert with the text and one OK button.
  void showAlertMsg(const QString& text);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void startSaveLogsTimer(bool start);
  void archiveReady(const std::optional<std::string>& path, const std::optional<KRVError>& error);
  void reportSaveError(const std::string& description);
  void receivedConnectionStateChange();
  bool isConfigured() const;
  bool isConnectionActive() const;
  bool isConnected() const;

  std::shared_ptr<FileDialog> fileDialog_;
  Faces faces_;
  std::vector<KRVEventSourceListEntry> categories_;
  std::vector<NotificationCenter::Token> observers_;
  std::unique_ptr<dispatch::Timer> refreshTimer_;
  std::unique_ptr<dispatch::Timer> saveLogsTimer_;
  QCheckBox* debugLogSwitch_ = nullptr;
  QPushButton* saveLogButton_ = nullptr;
  QPushButton* clearLogButton_ = nullptr;
  QLabel* logSize_ = nullptr;
  QLabel* settingsWarning_ = nullptr;
  QLabel* eventCategoriesLabel_ = nullptr;
  QTableWidget* table_ = nullptr;
  QProgressBar* progress_ = nullptr;
};

}  // namespace krv::app
