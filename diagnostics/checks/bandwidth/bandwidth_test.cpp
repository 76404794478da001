#include "diagnostics/checks/bandwidth/bandwidth_test.h"

#include <sys/random.h>

#include <limits>

#include "diagnostics/model/bandwidth_test.h"
#include "localization/localizations.h"
#include "reporting/pipeline/repeating_task.h"
#include "core/clock.h"
#include "shared/dispatch_group.h"
#include "shared/settings/datapipe_settings.h"
#include "support/http/krv_localized_network_error.h"
#include "support/http/session/krv_url_session.h"
#include "support/logging/logger.h"
#include "support/text/text_helpers.h"

namespace krv::diagnostics {

using support::ErrorMessage;
using support::KRVLocalizedNetworkError;
using support::Logger;

namespace {

constexpr int64_t kBytesPerMB = 1000000;

std::string endpoint(const std::string& serverURL, const char* component) {
  std::string text = serverURL;
  if (text.empty() || text.back() != '/') text += '/';
  return text + component;
}

double monotonicSeconds() { return static_cast<double>(processClock().monotonicNs()) / 1e9; }

std::string limitsText(int64_t maxDataMB, double maxDurationS) {
  return support::TextUtil::formatDictionary(
      {{"maxDataMB", support::describing(maxDataMB)}, {"maxDurationS", support::describing(maxDurationS)}});
}

}  // namespace

struct BandwidthTest::Groups {
  KRVDispatchGroup transfer;
  KRVDispatchGroup delay;
};

BandwidthTest::Parts BandwidthTest::systemParts(const support::KRVURLSessionConfiguration& config) {
  auto session = std::make_shared<support::KRVURLSession>(config);
  return Parts{[session](const TransferRequest& request,
                         support::KRVURLSessionDataTask::CompletionHandler handler) -> std::shared_ptr<TestHttpTask> {
                 std::shared_ptr<support::KRVURLSessionDataTask> task;
                 if (request.body) {
                   task = session->uploadTask(request.request, *request.body, std::move(handler));
                   if (task) task->setMaxWriteBytes(request.maxWriteBytes);
                 } else {
                   task = session->dataTask(request.request, support::KRVURLSession::ALL_BYTES, 0, std::move(handler));
                 }
                 return wrapDataTask(std::move(task));
               },
               [] { return reporting::KRVAdapterInfo::adapterByteCounts(); }};
}

BandwidthTest::BandwidthTest(const BandwidthTestSettings& settings, const std::string& serverURL, const char* path,
                             int64_t maxDataMB, double maxDurationS, std::shared_ptr<BandwidthTestResult> result,
                             uint32_t activeAdapter, Parts parts, NetworkTestLimits limits)
    : bandwidthResult(std::move(result)),
      parts_(std::move(parts)),
      limits_(limits),
      endpointURL_(endpoint(serverURL, path)),
      passthrough_(settings.passthrough),
      maxDataMB_(maxDataMB),
      maxDurationS_(maxDurationS),
      activeAdapterIndex_(activeAdapter),
      groups_(std::make_shared<Groups>()) {
  if (settings.token) {
    authToken_ = *settings.token;
  } else if (auto id = KRVDatapipeSettings::korvalisServicesId()) {
    authToken_ = *id;
  } else {
    Logger::warning(ErrorMessage::EV_DATAPIPE_BANDWIDTH_NO_AUTH_TOKEN);
  }
}

BandwidthTest::~BandwidthTest() {
  std::unique_ptr<reporting::RepeatingTask> timer;
  {
    std::lock_guard g(lock_);
    timer = std::move(pollingTimer_);
  }
}

std::optional<int64_t> BandwidthTest::byteCountSamplesRange() const {
  std::lock_guard g(lock_);
  return byteCountSamplesRange_;
}

std::vector<ByteCountSample> BandwidthTest::byteCountSamples() const {
  std::lock_guard g(lock_);
  return samples_;
}

void BandwidthTest::recordByteCountSample() {
  const std::optional<ByteCountSample> sample = currentSample();
  if (!sample) return;
  std::lock_guard g(lock_);
  samples_.push_back(*sample);
}

std::optional<ByteCountSample> BandwidthTest::currentSample() const {
  const std::vector<reporting::KRVAdapterByteCounts> counts =
      parts_.byteCounts ? parts_.byteCounts() : std::vector<reporting::KRVAdapterByteCounts>{};
  for (const reporting::KRVAdapterByteCounts& record : counts) {
    if (record.index == activeAdapterIndex_) {
      return ByteCountSample{monotonicSeconds(), static_cast<int64_t>(counterOf(record))};
    }
  }
  return std::nullopt;
}

void BandwidthTest::finishTestLocked(const std::optional<ByteCountSample>& last) {
  if (last) samples_.push_back(*last);
  const BandwidthFigure figure = BandwidthCalculation::calculateBandwidth(samples_);
  byteCountSamplesRange_ = figure.byteCountSamplesRange;
  setBestResults(*bandwidthResult, figure.bytesPerSecond, figure.isAccurate);
}

void BandwidthTest::execute(TestConnectionState) {
  const std::shared_ptr<Groups> groups = groups_;
  {
    std::lock_guard g(lock_);
    if (done_) return;
    if (bandwidthResult->testTimedOut) {
      delayStarted_ = true;
      groups->delay.enter();
      Logger::debug(ErrorMessage::EV_DATAPIPE_BANDWIDTH_TEST_DELAY_START);
    }
  }
  bool settling = false;
  {
    std::lock_guard g(lock_);
    settling = delayStarted_;
  }
  if (settling) {
    // The settling delay: over after its 15 s (at most the settling wait),
    // or at once when cancel() leaves the group.
    (void)groups->delay.wait(static_cast<uint32_t>(std::min(limits_.settlingDelayMs, limits_.settlingWaitMs) / 1000));
    std::lock_guard g(lock_);
    if (delayStarted_) {
      delayStarted_ = false;
      groups->delay.leave();
    }
  }
  std::shared_ptr<TestHttpTask> transfer;
  {
    std::lock_guard g(lock_);
    if (done_) return;
    bandwidthResult->testTimedOut = false;
  }
  const bool overflow = maxDataMB_ > std::numeric_limits<int64_t>::max() / kBytesPerMB || maxDataMB_ < 0;
  const bool clearText = passthrough_ && endpointURL_.rfind("http://", 0) == 0;
  std::optional<TransferRequest> request;
  if (!overflow && !clearText) request = transferRequest(maxDataMB_ * kBytesPerMB);
  if (request && parts_.makeTransfer) {
    std::weak_ptr<BandwidthTest> weak = weak_from_this();
    transfer = parts_.makeTransfer(*request,
                                   [weak](std::vector<uint8_t>, std::optional<support::HttpConnectionResponse> response,
                                          std::optional<KRVLocalizedNetworkError> error) {
                                     if (auto self = weak.lock()) self->complete(response, error);
                                   });
  }
  if (!transfer) {
    Logger::error(ErrorMessage::EV_DATAPIPE_BANDWIDTH_REQUEST_NOT_CREATED, endpointURL_);
    std::lock_guard g(lock_);
    bandwidthResult->errorDescription = Localizations::TestNotRun();
    return;
  }
  recordByteCountSample();  // the baseline
  std::weak_ptr<BandwidthTest> weak = weak_from_this();
  auto timer = std::make_unique<reporting::RepeatingTask>(std::chrono::milliseconds(kPollingIntervalMs), [weak] {
    if (auto self = weak.lock()) self->recordByteCountSample();
  });
  reporting::RepeatingTask* polling = timer.get();
  {
    std::lock_guard g(lock_);
    if (done_) return;  // cancelled meanwhile
    transfer_ = transfer;
    started_ = true;
    groups->transfer.enter();
    pollingTimer_ = std::move(timer);
  }
  polling->start();  // only execute() touches the timer until it ends
  transfer->start();
  const uint32_t waitSec = maxDurationS_ <= 0              ? 0
                           : maxDurationS_ >= 4294967295.0 ? 4294967295u
                                                           : static_cast<uint32_t>(maxDurationS_);
  if (!groups->transfer.wait(waitSec)) {
    const std::optional<ByteCountSample> last = currentSample();
    std::lock_guard g(lock_);
    if (!done_) {
      done_ = true;
      bandwidthResult->testTimedOut = true;
      Logger::debug(ErrorMessage::EV_DATAPIPE_BANDWIDTH_TEST_TIMED_OUT);
      finishTestLocked(last);
    }
  }
  std::unique_ptr<reporting::RepeatingTask> stopped;
  {
    std::lock_guard g(lock_);
    stopped = std::move(pollingTimer_);
    transfer_.reset();
  }
  transfer->close();
  if (stopped) stopped->stop();
}

void BandwidthTest::complete(const std::optional<support::HttpConnectionResponse>& response,
                             std::optional<KRVLocalizedNetworkError> error) {
  bool leave = false;
  const std::optional<ByteCountSample> last = currentSample();
  {
    std::lock_guard g(lock_);
    if (!done_) {
      if (error) {
        Logger::debug(ErrorMessage::EV_DIAGS_BANDWIDTH_COMPLETE_ERROR, std::string(support::debugString(*error)));
        bandwidthResult->errorDescription = support::errorDescription(*error);
      } else if (response && response->statusCode > 399) {
        bandwidthResult->errorDescription = BandwidthCalculation::httpErrorDescription(response->statusCode);
      } else {
        Logger::debug(ErrorMessage::EV_DATAPIPE_BANDWIDTH_COMPLETE);
        finishTestLocked(last);
      }
      done_ = true;
    }
    leave = started_;
    started_ = false;
  }
  if (leave) groups_->transfer.leave();
}

void BandwidthTest::cancel() {
  std::shared_ptr<TestHttpTask> transfer;
  bool leaveDelay = false;
  bool leaveTransfer = false;
  {
    std::lock_guard g(lock_);
    if (done_) return;
    done_ = true;
    leaveDelay = delayStarted_;
    delayStarted_ = false;
    leaveTransfer = started_;
    started_ = false;
    transfer = transfer_;
  }
  if (leaveDelay) groups_->delay.leave();
  if (transfer) transfer->close();
  if (leaveTransfer) groups_->transfer.leave();
}

// --- download ---------------------------------------------------------------------------------------

std::shared_ptr<DownloadBandwidthTest> DownloadBandwidthTest::create(const BandwidthTestSettings& settings,
                                                                     const std::string& serverURL,
                                                                     std::shared_ptr<BandwidthTestResult> result,
                                                                     uint32_t activeAdapter, Parts parts,
                                                                     NetworkTestLimits limits) {
  return std::shared_ptr<DownloadBandwidthTest>(new DownloadBandwidthTest(
      settings, serverURL, "download", settings.maxReceiveMB, static_cast<double>(settings.maxReceiveSeconds),
      std::move(result), activeAdapter, std::move(parts), limits));
}

std::string DownloadBandwidthTest::summary() {
  return "Download Bandwidth (" + limitsText(maxDataMB(), maxDurationS()) + ")";
}

std::optional<BandwidthTest::TransferRequest> DownloadBandwidthTest::transferRequest(int64_t maxBytes) {
  TransferRequest t;
  t.request = platform::UrlRequest(platform::Url::parse(endpointURL()));
  if (!t.request.url) return std::nullopt;
  t.request.setValue("bytes=0-" + std::to_string(maxBytes), "Range");
  t.request.setValue("Bearer " + authToken(), "Authorization");
  return t;
}

void DownloadBandwidthTest::setBestResults(BandwidthTestResult& result, double bytesPerSec, bool isAccurate) {
  result.receiveBytesPerSecond = bytesPerSec;
  result.receiveIsAccurate = isAccurate;
}

// --- upload -----------------------------------------------------------------------------------------

std::shared_ptr<UploadBandwidthTest> UploadBandwidthTest::create(const BandwidthTestSettings& settings,
                                                                 const std::string& serverURL,
                                                                 std::shared_ptr<BandwidthTestResult> result,
                                                                 uint32_t activeAdapter, Parts parts,
                                                                 NetworkTestLimits limits) {
  return std::shared_ptr<UploadBandwidthTest>(new UploadBandwidthTest(
      settings, serverURL, "upload", settings.maxSendMB, static_cast<double>(settings.maxSendSeconds),
      std::move(result), activeAdapter, std::move(parts), limits));
}

std::string UploadBandwidthTest::summary() {
  return "Upload Bandwidth (" + limitsText(maxDataMB(), maxDurationS()) + ")";
}

std::optional<BandwidthTest::TransferRequest> UploadBandwidthTest::transferRequest(int64_t maxBytes) {
  TransferRequest t;
  t.request = platform::UrlRequest(platform::Url::parse(endpointURL()));
  if (!t.request.url) return std::nullopt;
  t.request.httpMethod = "PUT";
  t.request.setValue("Bearer " + authToken(), "Authorization");
  std::vector<uint8_t> body(kBodyBytes);
  size_t got = 0;
  while (got < body.size()) {
    const ssize_t n = getrandom(body.data() + got, body.size() - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  Logger::debug("UploadBandwidth test sending " + std::to_string(maxDataMB()) + "MB, up to " +
                support::describing(maxDurationS()) + " sec.");
  t.body = std::move(body);
  t.maxWriteBytes = maxBytes;
  return t;
}

void UploadBandwidthTest::setBestResults(BandwidthTestResult& result, double bytesPerSec, bool isAccurate) {
  result.sendBytesPerSecond = bytesPerSec;
  result.sendIsAccurate = isAccurate;
}

}  // namespace krv::diagnostics
