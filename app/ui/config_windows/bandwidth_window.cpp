#include "app/ui/config_windows/bandwidth_window.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ipc/app_ipc.h"
#include "app/log/event_log.h"
#include "app/ui/config_rules/bandwidth_rows.h"
#include "diagnostics/model/bandwidth_test.h"
#include "localization/localizations.h"
#include "platform/bundle/bundle.h"
#include "platform/dispatch/dispatch.h"
#include "shared/settings/network_test_settings.h"

namespace krv::app {

using diagnostics::BandwidthTestResult;

namespace {

constexpr uint64_t kBandwidthPollMs = 1000;

struct RowLook {
  std::string title;
  const char* image;
};
std::optional<RowLook> rowLook(int32_t type) {
  switch (type) {
    case kBandwidthDownload: return RowLook{Localizations::Download(), "Bandwidth-Download"};
    case kBandwidthUpload: return RowLook{Localizations::Upload(), "Bandwidth-Upload"};
    case kBandwidthLatency: return RowLook{Localizations::Latency(), "Bandwidth-Latency"};
    default: return std::nullopt;
  }
}

}  // namespace

KRVBandwithDetailsView::KRVBandwithDetailsView(QWidget* parent)
    : QFrame(parent), title_(new QLabel(this)), speed_(new QLabel(this)), icon_(new QLabel(this)),
      progress_(new QProgressBar(this)) {
  setFixedSize(kRowWidth, kRowHeight);
  progress_->setRange(0, 0);  // an activity bar
  progress_->setTextVisible(false);
  progress_->setVisible(false);
  auto* layout = new QVBoxLayout(this);
  for (QLabel* label : {icon_, title_, speed_}) label->setAlignment(Qt::AlignCenter);
  layout->addWidget(icon_);
  layout->addWidget(title_);
  layout->addWidget(progress_);
  layout->addWidget(speed_);
}

void KRVBandwithDetailsView::setBandwidthResultType(int32_t type) {
  testType_ = type;
  setObjectName("KRVColorBackgroundBandwidth");
  const auto look = rowLook(type);
  if (!look) return;
  title_->setText(QString::fromStdString(look->title).toUpper());
  const std::string image = platform::Bundle::main()->pathForResource(look->image, "png");
  if (!image.empty()) icon_->setPixmap(QPixmap(QString::fromStdString(image)));
}

void KRVBandwithDetailsView::setIsRunning(bool running) {
  running_ = running;
  progress_->setVisible(running);
}

void KRVBandwithDetailsView::setBandwidthResult(const BandwidthTestResult& result) {
  if (result.errorDescription) return hideResult();
  if (const auto text = bandwidthFigureText(testType_, result)) speed_->setText(QString::fromStdString(*text));
}

void KRVBandwithDetailsView::hideResult() {
  title_->clear();
  speed_->clear();
  icon_->setVisible(false);
  running_ = false;
  progress_->setVisible(false);
}

namespace {
// The Close button's bar below the rows.
constexpr int kButtonBarHeight = 44;
}  // namespace

KRVMacBandwidthResultViewController::KRVMacBandwidthResultViewController(QWidget* parent)
    : QWidget(parent), close_(new QPushButton(this)) {
  setWindowTitle(QString::fromStdString(Localizations::BandwidthTest()));
  close_->setObjectName(QStringLiteral("closeButton"));
  close_->setText(QString::fromStdString(Localizations::Done()));
  close_->setDefault(true);
  close_->adjustSize();
  connect(close_, &QPushButton::clicked, this, &QWidget::close);
}

KRVMacBandwidthResultViewController::~KRVMacBandwidthResultViewController() { stopStatusTimer(); }

void KRVMacBandwidthResultViewController::setBandwidthSettings(const BandwidthTestResult& result) {
  for (KRVBandwithDetailsView* row : rows_) row->deleteLater();
  rows_.clear();
  for (const int32_t type : bandwidthRowTypes(result)) {
    auto* row = new KRVBandwithDetailsView(this);
    row->setBandwidthResultType(type);
    rows_.push_back(row);
  }
  if (!rows_.empty()) {
    const int w = rows_.front()->width();
    const int h = rows_.front()->height();
    for (size_t k = 0; k < rows_.size(); ++k) rows_[k]->move(static_cast<int>(k) * w + 10, 10);
    const BandwidthWindowSize size = bandwidthWindowSize(rows_.size(), w, h);
    setFixedSize(size.width, size.height + kButtonBarHeight);
    close_->move(size.width - 10 - close_->width(), size.height + (kButtonBarHeight - close_->height()) / 2 - 5);
  }
  update();
  stopStatusTimer();
  if (auto* d = dispatch::processDispatcher()) {
    timer_ = d->createTimer(d->mainQueue(), kBandwidthPollMs, kBandwidthPollMs, [this] { onUpdateStatusTimerFired(); });
  }
}

void KRVMacBandwidthResultViewController::onUpdateStatusTimerFired() {
  const auto json = KRVNetworkTestSettings::bandwidthTestResultsJson();
  if (!json) return;
  const auto result = BandwidthTestResult::fromJson(*json);
  if (!result) {
    stopStatusTimer();
    const std::string text = Localizations::ErrorParsingTestResults();
    showError(QString::fromStdString(text));
    KRVEventLog::instance().warning("Bandwidth test results error: " + text);
    return;
  }
  if (result->errorDescription) {
    stopStatusTimer();
    showError(QString::fromStdString(*result->errorDescription));
    return;
  }
  for (size_t i = 0; i < rows_.size(); ++i) {
    const auto index = static_cast<int64_t>(i);
    rows_[i]->setIsRunning(index == result->currentTestIndex);
    if (result->currentTestIndex >= index) rows_[i]->setBandwidthResult(*result);
  }
  if (result->endTime) {
    for (KRVBandwithDetailsView* row : rows_) {
      row->setIsRunning(false);
      row->setBandwidthResult(*result);
    }
    complete_ = true;
    stopStatusTimer();
  }
}

void KRVMacBandwidthResultViewController::stopStatusTimer() {
  if (timer_) timer_->cancel();
  timer_.reset();
}

void KRVMacBandwidthResultViewController::showError(const QString& text) {
  for (KRVBandwithDetailsView* row : rows_) row->hideResult();
  if (!error_) {
    error_ = new QLabel(this);
    error_->setObjectName("KRVColorError");
    error_->setAlignment(Qt::AlignCenter);
    error_->setWordWrap(true);
    QFont font = error_->font();
    font.setPointSize(18);
    error_->setFont(font);
  }
  error_->setText(text);
  error_->setGeometry(5, (height() - kButtonBarHeight - 90) / 2, width() - 10, 90);
  error_->show();
  error_->raise();
}

void KRVMacBandwidthResultViewController::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  complete_ = false;
}

void KRVMacBandwidthResultViewController::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

void KRVMacBandwidthResultViewController::closeEvent(QCloseEvent* event) {
  if (!complete_) KRVAppIpc::cancelNetworkTest();
  QWidget::closeEvent(event);
}

}  // namespace krv::app
