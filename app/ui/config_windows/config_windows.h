// KRVConfigWindows: the menu-bar controller's configuration and diagnostics
// windows. It makes the tabbed configuration window (kept and brought
// forward while open), the test comment prompt and the windows that follow
// it (progress, then report; or bandwidth), and connects their requests:
// alerts and the popover go to the hooks the application gives (the menu-bar
// controller's showAlertMsg and openMainWindow).
#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace krv::diagnostics {
class DiagnosticReport;
}

namespace krv::app {

class KRVMacBandwidthResultViewController;
class KRVMacDiagnosticProgressViewController;
class KRVMacDiagnosticReportResultViewController;
class KRVMacDiagnosticTestCommentViewController;
class KRVMacTabsWindowController;
class FileDialog;

class KRVConfigWindows final : public QObject {
  Q_OBJECT

 public:
  struct Hooks {
    std::function<void(const std::string& text)> showAlertMsg;
    std::function<void()> openMainWindow;
  };
  explicit KRVConfigWindows(Hooks hooks, QObject* parent = nullptr);
  ~KRVConfigWindows() override;

  void showConfigWindowWithTab(int64_t tab);
  // The Configurations tab with its add sheet open.
  void showAddConfigurationSheet();
  void showCommentWindowForTest(int32_t testType);
  void showDiagnosticReportWindow(const QStringList& tests);
  void showDiagnosticTestResultWindow(std::shared_ptr<const diagnostics::DiagnosticReport> report);
  void showBandwidthTestWindow(const QString& resultJson);
  // The save panel of the Logging tab of a configuration window made after
  // the call; null (the default): the real panel.
  void setFileDialog(std::shared_ptr<FileDialog> dialog) { fileDialog_ = std::move(dialog); }

  KRVMacTabsWindowController* configWindow() const;
  KRVMacDiagnosticTestCommentViewController* commentWindow() const;
  KRVMacDiagnosticProgressViewController* progressWindow() const;
  KRVMacDiagnosticReportResultViewController* reportWindow() const;
  KRVMacBandwidthResultViewController* bandwidthWindow() const;

 private:
  void alert(const QString& text);
  void closeCommentWindow();

  Hooks hooks_;
  std::shared_ptr<FileDialog> fileDialog_;
  QPointer<KRVMacTabsWindowController> configWindow_;
  QPointer<KRVMacDiagnosticTestCommentViewController> commentWindow_;
  QPointer<KRVMacDiagnosticProgressViewController> progressWindow_;
  QPointer<KRVMacDiagnosticReportResultViewController> reportWindow_;
  QPointer<KRVMacBandwidthResultViewController> bandwidthWindow_;
};

}  // namespace krv::app
