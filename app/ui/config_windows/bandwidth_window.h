// KRVMacBandwidthResultViewController: the window that follows a bandwidth
// test the extension runs. One KRVBandwithDetailsView row per measurement of
// the test (latency, download, upload), side by side; once a second a
// dispatch timer on the main queue reads the result the extension keeps in
// the shared test settings and updates the rows, until the result reports an
// end time, an error, or cannot be read. Closing the window (its Close
// button, Escape, the title bar) before the end time cancels the test
// (IPC 3); closing does not stop the polling.
#pragma once

#include <QFrame>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;

namespace krv::dispatch {
class Timer;
}
namespace krv::diagnostics {
class BandwidthTestResult;
}

namespace krv::app {

// One measurement's row: icon, upper-cased title, activity bar, figure.
class KRVBandwithDetailsView : public QFrame {
  Q_OBJECT

 public:
  static constexpr int kRowWidth = 180;
  static constexpr int kRowHeight = 150;

  explicit KRVBandwithDetailsView(QWidget* parent = nullptr);

  void setBandwidthResultType(int32_t type);
  void setIsRunning(bool running);
  void setBandwidthResult(const diagnostics::BandwidthTestResult& result);
  void hideResult();

  int32_t testType() const { return testType_; }
  bool isRunning() const { return running_; }
  QLabel* titleTextField() const { return title_; }
  QLabel* speedTextField() const { return speed_; }
  QLabel* iconImageView() const { return icon_; }
  QProgressBar* progressIndicator() const { return progress_; }

 private:
  int32_t testType_ = -1;
  bool running_ = false;
  QLabel* title_ = nullptr;
  QLabel* speed_ = nullptr;
  QLabel* icon_ = nullptr;
  QProgressBar* progress_ = nullptr;
};

class KRVMacBandwidthResultViewController : public QWidget {
  Q_OBJECT

 public:
  explicit KRVMacBandwidthResultViewController(QWidget* parent = nullptr);
  ~KRVMacBandwidthResultViewController() override;

  // Builds the rows for the measurements of `result`, sizes the window and
  // starts polling.
  void setBandwidthSettings(const diagnostics::BandwidthTestResult& result);
  void onUpdateStatusTimerFired();
  void stopStatusTimer();
  void showError(const QString& text);

  const std::vector<KRVBandwithDetailsView*>& testDetailsViews() const { return rows_; }
  bool isTestComplete() const { return complete_; }
  bool isPolling() const { return timer_ != nullptr; }
  QLabel* errorLabel() const { return error_; }
  QPushButton* closeButton() const { return close_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::vector<KRVBandwithDetailsView*> rows_;
  std::unique_ptr<dispatch::Timer> timer_;
  bool complete_ = false;
  QLabel* error_ = nullptr;
  QPushButton* close_ = nullptr;
};

}  // namespace krv::app
