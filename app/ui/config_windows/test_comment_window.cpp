#include "app/ui/config_windows/test_comment_window.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ipc/app_ipc.h"
#include "app/log/event_log.h"
#include "app/ui/config_rules/window_rules.h"
#include "app/ui/config_windows/qt_text.h"
#include "diagnostics/model/bandwidth_test.h"
#include "localization/localizations.h"
#include "platform/dispatch/dispatch.h"
#include "shared/settings/network_test_settings.h"
#include "shared/settings/test_execution_status.h"

namespace krv::app {

namespace {

// Runs `work` later on the main queue (at once without a dispatcher).
void onMainQueueLater(std::function<void()> work) {
  auto* d = dispatch::processDispatcher();
  if (!d || failed(d->mainQueue()->async(work))) work();
}

}  // namespace

KRVMacDiagnosticTestCommentViewController::KRVMacDiagnosticTestCommentViewController(QWidget* parent)
    : QWidget(parent), title_(new QLabel(this)), commentLabel_(new QLabel(this)), comment_(new QLineEdit(this)),
      start_(new QPushButton(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(title_);
  layout->addWidget(commentLabel_);
  layout->addWidget(comment_);
  layout->addWidget(start_, 0, Qt::AlignRight);
  title_->setText(QString::fromStdString(Localizations::DiagnoseNetworkProblemsTitle()));
  commentLabel_->setText(QString::fromStdString(Localizations::CommentLabel()));
  start_->setText(QString::fromStdString(Localizations::Start()));
  connect(comment_, &QLineEdit::textChanged, this, [this] { textDidChange(); });
  connect(start_, &QPushButton::clicked, this, [this] { onStartClicked(); });
  // Enter in the comment starts the test, as the default button would.
  start_->setDefault(true);
  connect(comment_, &QLineEdit::returnPressed, start_, [this] {
    if (start_->isEnabled()) start_->click();
  });
}

void KRVMacDiagnosticTestCommentViewController::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

void KRVMacDiagnosticTestCommentViewController::setTestType(int type) {
  testType_ = type;
  title_->setText(QString::fromStdString(type != 0 ? Localizations::BandwidthTest()
                                                   : Localizations::DiagnoseNetworkProblemsTitle()));
}

void KRVMacDiagnosticTestCommentViewController::textDidChange() {
  const QString text = comment_->text();
  const std::u16string_view units(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size()));
  const size_t keep = testCommentKeptUnits(units);
  if (keep < units.size()) comment_->setText(text.left(static_cast<qsizetype>(keep)));
}

void KRVMacDiagnosticTestCommentViewController::onStartClicked() {
  const std::string comment = comment_->text().toStdString();
  if (testType_ == 0) {
    executeDiagnosticTest(comment);
  } else {
    executeBandwidthTest(comment);
  }
}

void KRVMacDiagnosticTestCommentViewController::alertForStatus(uint32_t status) {
  emit showAlertMsg(qtext(KRVTestExecutionStatus::localizedErrorForStatus(status)));
}

void KRVMacDiagnosticTestCommentViewController::executeDiagnosticTest(const std::string& comment) {
  const QPointer<KRVMacDiagnosticTestCommentViewController> self(this);
  KRVAppIpc::startDiagnosticTestWithComment(comment, [self](uint32_t status) {
    if (!self) return;
    if (status != 0) return self->alertForStatus(status);
    const auto tests = KRVNetworkTestSettings::diagnosticTestList();
    if (!tests) {
      KRVEventLog::instance().warning("Failed to retrieve set of running diagnostic tests.");
      return self->alertForStatus(4);
    }
    QStringList names;
    for (const std::string& name : *tests) names << QString::fromStdString(name);
    onMainQueueLater([self, names] {
      if (self) emit self->showDiagnosticReportWindow(names);
    });
  });
}

void KRVMacDiagnosticTestCommentViewController::executeBandwidthTest(const std::string& comment) {
  const QPointer<KRVMacDiagnosticTestCommentViewController> self(this);
  KRVAppIpc::startBandwidthTestWithComment(comment, [self](uint32_t status) {
    if (!self) return;
    if (status != 0) return self->alertForStatus(status);
    const auto json = KRVNetworkTestSettings::bandwidthTestResultsJson();
    if (!json || !diagnostics::BandwidthTestResult::fromJson(*json)) {
      emit self->showAlertMsg(QString::fromStdString(Localizations::ErrorBandwidthSettingsNotFound()));
      return;
    }
    const QString text = QString::fromStdString(*json);
    onMainQueueLater([self, text] {
      if (self) emit self->showBandwidthTestWindow(text);
    });
  });
}

}  // namespace krv::app
