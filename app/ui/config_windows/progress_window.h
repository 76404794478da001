// KRVMacDiagnosticProgressViewController: the window that follows a
// diagnostics run. Every 0.3 s a main-queue dispatch timer reads the index
// of the test the extension runs (shared test settings) and shows the share
// of tests finished and the current test's name; when the index passes the
// last test and the run's report is stored (the extension stores the index
// first) it reads the report, closes and asks for the report window (or an
// alert when the report cannot be read). A negative index stops the
// polling and leaves the window open. Cancel sends IPC 3 and closes.
//
// The report window and alerts belong to the menu-bar controller: the window
// asks for them with its signals.
#pragma once

#include <QStringList>
#include <QWidget>

#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;

namespace krv::dispatch {
class Timer;
}
namespace krv::diagnostics {
class DiagnosticReport;
}

namespace krv::app {

class KRVMacDiagnosticProgressViewController : public QWidget {
  Q_OBJECT

 public:
  explicit KRVMacDiagnosticProgressViewController(QWidget* parent = nullptr);
  ~KRVMacDiagnosticProgressViewController() override;

  void setTestList(const QStringList& tests);
  void startStatusTimer();
  void stopStatusTimer();
  void updateStatus();
  void onDiagnosticTestComplete();
  void onCancelClicked();

  int currentTestIndex() const { return currentTestIndex_; }
  bool isPolling() const { return timer_ != nullptr; }
  QLabel* percentageLabel() const { return percentage_; }
  QLabel* currentTestLabel() const { return currentTest_; }
  QProgressBar* progressIndicator() const { return progress_; }
  QPushButton* cancelButton() const { return cancel_; }

 signals:
  void showDiagnosticTestResultWindow(std::shared_ptr<const krv::diagnostics::DiagnosticReport> report);
  void showAlertMsg(const QString& text);

 private:
  void poll();

  QStringList tests_;
  int currentTestIndex_ = 0;
  std::unique_ptr<dispatch::Timer> timer_;
  QLabel* title_ = nullptr;
  QLabel* currentTest_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* percentage_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

}  // namespace krv::app
