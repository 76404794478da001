// KRVMacDiagnosticTestCommentViewController: the prompt for an optional
// comment before a diagnostics run (test type 0) or a bandwidth test (any
// other type) that the user starts from the menu. Start sends the start
// request with the comment (IPC 14 or 13); a refused start shows the status
// text, a started diagnostics run opens the progress window with the run's
// test names, a started bandwidth test opens the bandwidth window with the
// stored result. The comment keeps at most 254 UTF-16 units and never half
// a character.
//
// Alerts and the next windows belong to the menu-bar controller: the prompt
// asks for them with its signals, which the controller connects.
#pragma once

#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

namespace krv::app {

class KRVMacDiagnosticTestCommentViewController : public QWidget {
  Q_OBJECT

 public:
  explicit KRVMacDiagnosticTestCommentViewController(QWidget* parent = nullptr);

  void setTestType(int type);
  int testType() const { return testType_; }
  void onStartClicked();
  void executeDiagnosticTest(const std::string& comment);
  void executeBandwidthTest(const std::string& comment);

  QLabel* titleLabel() const { return title_; }
  QLineEdit* commentTextView() const { return comment_; }
  QPushButton* startButton() const { return start_; }

 protected:
  // Escape closes the prompt.
  void keyPressEvent(QKeyEvent* event) override;

 signals:
  // showAlertMsg: a modal alert with the text and one OK button.
  void showAlertMsg(const QString& text);
  // showDiagnosticReportWindow: the progress window of the run's tests.
  void showDiagnosticReportWindow(const QStringList& tests);
  // showBandwidthTestWindow: the bandwidth window, with the result's JSON text.
  void showBandwidthTestWindow(const QString& resultJson);

 private:
  void textDidChange();
  void alertForStatus(uint32_t status);

  int testType_ = 0;
  QLabel* title_ = nullptr;
  QLabel* commentLabel_ = nullptr;
  QLineEdit* comment_ = nullptr;
  QPushButton* start_ = nullptr;
};

}  // namespace krv::app
