#include "app/ui/config_windows/config_windows.h"

#include "app/ipc/app_ipc.h"
#include "app/ui/config_windows/add_config_sheet.h"
#include "app/ui/config_windows/bandwidth_window.h"
#include "app/ui/config_windows/config_list_window.h"
#include "app/ui/config_windows/diagnostic_report_window.h"
#include "app/ui/config_windows/file_dialog.h"
#include "app/ui/config_windows/logging_tab.h"
#include "app/ui/config_windows/preferences_tab.h"
#include "app/ui/config_windows/progress_window.h"
#include "app/ui/config_windows/status_tab.h"
#include "app/ui/config_windows/tabs_window.h"
#include "app/ui/config_windows/test_comment_window.h"
#include "app/ui/qt/window_placement.h"
#include "diagnostics/model/bandwidth_test.h"

namespace krv::app {

namespace {

// A window already open is only brought forward; a new one opens centred.
void bringForward(QWidget* window) { showInFront(window); }

}  // namespace

KRVConfigWindows::KRVConfigWindows(Hooks hooks, QObject* parent) : QObject(parent), hooks_(std::move(hooks)) {}

KRVConfigWindows::~KRVConfigWindows() {
  for (QWidget* window : std::initializer_list<QWidget*>{configWindow_, commentWindow_, progressWindow_, reportWindow_,
                                                          bandwidthWindow_}) {
    delete window;
  }
}

KRVMacTabsWindowController* KRVConfigWindows::configWindow() const { return configWindow_.data(); }
KRVMacDiagnosticTestCommentViewController* KRVConfigWindows::commentWindow() const { return commentWindow_.data(); }
KRVMacDiagnosticProgressViewController* KRVConfigWindows::progressWindow() const { return progressWindow_.data(); }
KRVMacDiagnosticReportResultViewController* KRVConfigWindows::reportWindow() const { return reportWindow_.data(); }
KRVMacBandwidthResultViewController* KRVConfigWindows::bandwidthWindow() const { return bandwidthWindow_.data(); }

void KRVConfigWindows::alert(const QString& text) {
  if (hooks_.showAlertMsg) hooks_.showAlertMsg(text.toStdString());
}

void KRVConfigWindows::showConfigWindowWithTab(int64_t tab) {
  if (!configWindow_) {
    auto* list = new KRVMacConfigViewController;
    auto* status = new KRVMacStatusViewController;
    auto* preferences = new KRVMacPreferencesViewController;
    auto* logging = new KRVMacLoggingViewController(fileDialog_);
    configWindow_ = new KRVMacTabsWindowController({list, status, preferences, logging});
    configWindow_->setAttribute(Qt::WA_DeleteOnClose);
    KRVMacConfigTabViewController* tabs = configWindow_->tabs();
    connect(list, &KRVMacConfigViewController::setWindowHeight, tabs, &KRVMacConfigTabViewController::setWindowHeight);
    connect(list, &KRVMacConfigViewController::showAlertMsg, this, &KRVConfigWindows::alert);
    connect(list, &KRVMacConfigViewController::openMainWindow, this, [this] {
      if (hooks_.openMainWindow) hooks_.openMainWindow();
    });
    connect(status, &KRVMacStatusViewController::statusTabHeightExpanded, tabs,
            &KRVMacConfigTabViewController::setStatusTabHeightExpanded);
    connect(preferences, &KRVMacPreferencesViewController::setWindowHeight, tabs,
            &KRVMacConfigTabViewController::setWindowHeight);
    connect(logging, &KRVMacLoggingViewController::setWindowHeight, tabs,
            &KRVMacConfigTabViewController::setWindowHeight);
    connect(logging, &KRVMacLoggingViewController::showAlertMsg, this, &KRVConfigWindows::alert);
  }
  const bool opening = !configWindow_->isVisible();
  configWindow_->showWithTab(static_cast<int>(tab));  // sizes it for the tab
  if (opening) centreOnScreen(configWindow_);
  bringForward(configWindow_);
}

void KRVConfigWindows::showAddConfigurationSheet() {
  showConfigWindowWithTab(0);
  auto* list = configWindow_ ? configWindow_->findChild<KRVMacConfigViewController*>() : nullptr;
  if (!list) return;
  if (KRVMacAddConfigSheet* open = list->addConfigSheet()) {
    open->raise();
    open->activateWindow();
    return;
  }
  list->addOrRemoveConfig(KRVMacConfigViewController::kAddSegment);
}

void KRVConfigWindows::showCommentWindowForTest(int32_t testType) {
  if (!commentWindow_) {
    commentWindow_ = new KRVMacDiagnosticTestCommentViewController;
    commentWindow_->setAttribute(Qt::WA_DeleteOnClose);
    connect(commentWindow_, &KRVMacDiagnosticTestCommentViewController::showAlertMsg, this, &KRVConfigWindows::alert);
    connect(commentWindow_, &KRVMacDiagnosticTestCommentViewController::showDiagnosticReportWindow, this,
            &KRVConfigWindows::showDiagnosticReportWindow);
    connect(commentWindow_, &KRVMacDiagnosticTestCommentViewController::showBandwidthTestWindow, this,
            &KRVConfigWindows::showBandwidthTestWindow);
  }
  commentWindow_->setTestType(testType);
  bringForward(commentWindow_);
}

void KRVConfigWindows::closeCommentWindow() {
  if (commentWindow_) commentWindow_->close();
}

void KRVConfigWindows::showDiagnosticReportWindow(const QStringList& tests) {
  closeCommentWindow();
  if (progressWindow_) return bringForward(progressWindow_);
  progressWindow_ = new KRVMacDiagnosticProgressViewController;
  progressWindow_->setAttribute(Qt::WA_DeleteOnClose);
  connect(progressWindow_, &KRVMacDiagnosticProgressViewController::showAlertMsg, this, &KRVConfigWindows::alert);
  connect(progressWindow_, &KRVMacDiagnosticProgressViewController::showDiagnosticTestResultWindow, this,
          &KRVConfigWindows::showDiagnosticTestResultWindow);
  progressWindow_->setTestList(tests);
  bringForward(progressWindow_);
}

void KRVConfigWindows::showDiagnosticTestResultWindow(std::shared_ptr<const diagnostics::DiagnosticReport> report) {
  // A new window for every report.
  reportWindow_ = new KRVMacDiagnosticReportResultViewController;
  reportWindow_->setAttribute(Qt::WA_DeleteOnClose);
  reportWindow_->displayReport(std::move(report));
  bringForward(reportWindow_);
}

void KRVConfigWindows::showBandwidthTestWindow(const QString& resultJson) {
  closeCommentWindow();
  const auto result = diagnostics::BandwidthTestResult::fromJson(resultJson.toStdString());
  if (!result) return;
  // A closed bandwidth window stays alive and polls until its test ends; the
  // next test's window replaces it.
  if (bandwidthWindow_) {
    bandwidthWindow_->close();
    bandwidthWindow_->deleteLater();
  }
  bandwidthWindow_ = new KRVMacBandwidthResultViewController;
  bandwidthWindow_->setBandwidthSettings(*result);
  bringForward(bandwidthWindow_);
}

}  // namespace krv::app
