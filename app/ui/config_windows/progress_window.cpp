#include "app/ui/config_windows/progress_window.h"

#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ipc/app_ipc.h"
#include "app/log/event_log.h"
#include "app/ui/config_rules/window_rules.h"
#include "diagnostics/model/diagnostic_report.h"
#include "localization/localizations.h"
#include "platform/dispatch/dispatch.h"
#include "shared/settings/network_test_settings.h"

namespace krv::app {

namespace {

constexpr uint64_t kProgressPollMs = 300;

void laterOnMain(std::function<void()> work) {
  auto* d = dispatch::processDispatcher();
  if (!d || failed(d->mainQueue()->async(work))) work();
}

}  // namespace

KRVMacDiagnosticProgressViewController::KRVMacDiagnosticProgressViewController(QWidget* parent)
    : QWidget(parent), title_(new QLabel(this)), currentTest_(new QLabel(this)), progress_(new QProgressBar(this)),
      percentage_(new QLabel(this)), cancel_(new QPushButton(this)) {
  progress_->setRange(0, 100);
  progress_->setTextVisible(false);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(title_);
  layout->addWidget(currentTest_);
  layout->addWidget(progress_);
  layout->addWidget(percentage_);
  layout->addWidget(cancel_, 0, Qt::AlignRight);
  connect(cancel_, &QPushButton::clicked, this, [this] { onCancelClicked(); });
}

KRVMacDiagnosticProgressViewController::~KRVMacDiagnosticProgressViewController() { stopStatusTimer(); }

void KRVMacDiagnosticProgressViewController::setTestList(const QStringList& tests) {
  tests_ = tests;
  title_->setText(QString::fromStdString(Localizations::DiagnosingNetworkProblems()));
  cancel_->setText(QString::fromStdString(Localizations::Cancel()));
  startStatusTimer();
}

void KRVMacDiagnosticProgressViewController::startStatusTimer() {
  stopStatusTimer();
  auto* d = dispatch::processDispatcher();
  if (!d) return;
  const QPointer<KRVMacDiagnosticProgressViewController> self(this);
  timer_ = d->createTimer(d->mainQueue(), kProgressPollMs, kProgressPollMs, [self] {
    if (self) self->poll();
  });
}

void KRVMacDiagnosticProgressViewController::stopStatusTimer() {
  if (timer_) timer_->cancel();
  timer_.reset();
}

void KRVMacDiagnosticProgressViewController::poll() {
  // The store keeps the index unsigned; the extension's "no index" reads as negative.
  const auto index = static_cast<int32_t>(KRVNetworkTestSettings::diagnosticTestIndex());
  if (index < 0) {
    stopStatusTimer();
    KRVEventLog::instance().warning("Bad diagnostic test index " + std::to_string(index));
    return;
  }
  const QPointer<KRVMacDiagnosticProgressViewController> self(this);
  if (index < tests_.size()) {
    if (index == currentTestIndex_) return;
    laterOnMain([self, index] {
      if (!self) return;
      self->currentTestIndex_ = index;
      self->updateStatus();
    });
    return;
  }
  // The extension stores the run's last index before its report: the end is
  // read once the report is there too, or a tick between the two would
  // leave the window open for good.
  if (!KRVNetworkTestSettings::diagnosticTestResultsJson()) return;
  stopStatusTimer();
  laterOnMain([self] {
    if (!self) return;
    self->currentTestIndex_ = static_cast<int>(self->tests_.size());
    self->stopStatusTimer();
    self->onDiagnosticTestComplete();
  });
}

void KRVMacDiagnosticProgressViewController::updateStatus() {
  if (const auto percent = progressPercent(currentTestIndex_, static_cast<size_t>(tests_.size()))) {
    percentage_->setText(QString::fromStdString(Localizations::PercentageFormat(*percent)));
    progress_->setValue(*percent);
  }
  if (currentTestIndex_ >= 0 && currentTestIndex_ < tests_.size()) {
    const std::string name = tests_[currentTestIndex_].toStdString();
    currentTest_->setText(QString::fromStdString(Localizations::CurrentDiagnosticTestFormat(name)));
  }
}

void KRVMacDiagnosticProgressViewController::onDiagnosticTestComplete() {
  const auto json = KRVNetworkTestSettings::diagnosticTestResultsJson();
  if (!json) return;
  const std::shared_ptr<const diagnostics::DiagnosticReport> report = diagnostics::DiagnosticReport::decodeFromJSONData(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json->data()), json->size()));
  close();
  if (report) {
    emit showDiagnosticTestResultWindow(report);
  } else {
    emit showAlertMsg(QString::fromStdString(Localizations::ErrorFetchingDiagnosticResult()));
  }
}

void KRVMacDiagnosticProgressViewController::onCancelClicked() {
  KRVAppIpc::cancelNetworkTest();
  stopStatusTimer();
  close();
}

}  // namespace krv::app
