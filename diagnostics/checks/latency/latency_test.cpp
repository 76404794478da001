#include "diagnostics/checks/latency/latency_test.h"

#include <algorithm>

#include "diagnostics/model/bandwidth_test.h"
#include "localization/localizations.h"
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

std::string endpoint(const std::string& serverURL, const char* component) {
  std::string text = serverURL;
  if (text.empty() || text.back() != '/') text += '/';
  return text + component;
}

}  // namespace

// One request: its outcome is decided once, under the instance's lock, by
// the completion, the time limit or cancel().
class LatencyTest::Instance : public std::enable_shared_from_this<Instance> {
 public:
  struct Outcome {
    std::optional<double> milliseconds;
    std::optional<KRVLocalizedNetworkError> error;
    bool noRequest = false;
  };

  Outcome run(const Parts& parts, const platform::UrlRequest& request, int64_t limitSec) {
    std::shared_ptr<TestHttpTask> task;
    {
      std::lock_guard g(lock_);
      if (done_) return {};
      std::weak_ptr<Instance> weak = weak_from_this();
      task =
          parts.makeRequest
              ? parts.makeRequest(request,
                                  [weak](std::vector<uint8_t>, std::optional<support::HttpConnectionResponse> response,
                                         std::optional<KRVLocalizedNetworkError> error) {
                                    if (auto self = weak.lock()) self->complete(response, error);
                                  })
              : nullptr;
      if (!task) return Outcome{std::nullopt, std::nullopt, true};
      started_ = true;
      group_.enter();
      task_ = task;
    }
    task->start();
    if (!group_.wait(static_cast<uint32_t>(limitSec))) {
      std::lock_guard g(lock_);
      if (!done_) {
        done_ = true;
        outcome_.error = KRVLocalizedNetworkError::timedOut;
      }
    }
    Outcome outcome;
    {
      std::lock_guard g(lock_);
      outcome = outcome_;
    }
    if (outcome.error) {
      task->cancel();
    } else {
      task->close();
    }
    return outcome;
  }

  void cancel() {
    bool leave = false;
    {
      std::lock_guard g(lock_);
      if (done_) return;
      done_ = true;
      leave = started_;
    }
    if (leave) group_.leave();
  }

 private:
  void complete(const std::optional<support::HttpConnectionResponse>& response,
                std::optional<KRVLocalizedNetworkError> error) {
    {
      std::lock_guard g(lock_);
      if (done_) return;
      if (error) {
        outcome_.error = error;
      } else if (response && response->stats) {
        outcome_.milliseconds = response->stats->transferTime * 1000.0;
      }
      done_ = true;
    }
    group_.leave();
  }

  std::mutex lock_;
  bool done_ = false;
  bool started_ = false;
  Outcome outcome_;
  std::shared_ptr<TestHttpTask> task_;
  KRVDispatchGroup group_;
};

LatencyTest::Parts LatencyTest::sessionParts(const support::KRVURLSessionConfiguration& config) {
  auto session = std::make_shared<support::KRVURLSession>(config);
  return Parts{[session](const platform::UrlRequest& request,
                         support::KRVURLSessionDataTask::CompletionHandler handler) -> std::shared_ptr<TestHttpTask> {
    return wrapDataTask(session->dataTask(request, 0, 0, std::move(handler)));
  }};
}

LatencyTest::LatencyTest(const std::string& serverURL, const BandwidthTestSettings& settings,
                         std::shared_ptr<BandwidthTestResult> result, Parts parts, int64_t iterationTimeoutSec)
    : result_(std::move(result)),
      parts_(std::move(parts)),
      totalIterations_(std::max<int64_t>(settings.latencyIterations, 0)),
      iterationTimeoutSec_(iterationTimeoutSec),
      timeoutSec_(totalIterations_ * iterationTimeoutSec),
      urlRequest_(platform::Url::parse(endpoint(serverURL, "latency"))) {
  std::optional<std::string> token = settings.token;
  if (!token) token = KRVDatapipeSettings::korvalisServicesId();
  if (token) urlRequest_.setValue("Bearer " + *token, "Authorization");
}

std::string LatencyTest::summary() {
  return "Latency (" + support::TextUtil::formatDictionary({{"totalIterations", std::to_string(totalIterations_)}}) +
         ")";
}

void LatencyTest::execute(TestConnectionState) {
  if (done_.load()) return;
  std::vector<double> results;
  const uint64_t deadlineMs = processClock().monotonicMs() + static_cast<uint64_t>(timeoutSec_) * 1000u;
  for (int64_t i = 0; i < totalIterations_ && !done_.load(); ++i) {
    const uint64_t now = processClock().monotonicMs();
    if (now >= deadlineMs) {
      done_.store(true);
      result_->errorDescription = Localizations::TestTimedOut();
      break;
    }
    const int64_t limitSec =
        std::min<int64_t>(iterationTimeoutSec_, static_cast<int64_t>((deadlineMs - now + 999) / 1000));
    auto instance = std::make_shared<Instance>();
    {
      std::lock_guard g(curTestLock_);
      curTestIteration_ = instance;
    }
    const Instance::Outcome outcome = instance->run(parts_, urlRequest_, limitSec);
    {
      std::lock_guard g(curTestLock_);
      curTestIteration_.reset();
    }
    if (outcome.milliseconds) {
      Logger::debug(ErrorMessage::EV_DIAGS_BANDWIDTH_LATENCY_VALUE, i, *outcome.milliseconds);
      results.push_back(*outcome.milliseconds);
    } else if (outcome.error == KRVLocalizedNetworkError::timedOut) {
      Logger::debug(support::debugString(*outcome.error));
    } else if (outcome.error) {
      result_->errorDescription = support::errorDescription(*outcome.error);
      done_.store(true);
    } else if (outcome.noRequest) {
      result_->errorDescription = Localizations::TestExecStatusErrorUnspecifed();
      done_.store(true);
    }
  }
  if (results.empty()) {
    Logger::error(ErrorMessage::EV_DATAPIPE_NO_LATENCY_RESULT);
    return;
  }
  result_->latencyMilliseconds = *std::min_element(results.begin(), results.end());
}

void LatencyTest::cancel() {
  done_.store(true);
  {
    std::lock_guard g(curTestLock_);
    if (curTestIteration_) curTestIteration_->cancel();
  }
  Logger::debug(ErrorMessage::EV_DIAGS_BANDWIDTH_LATENCY_CANCEL_COMPLETE);
}

}  // namespace krv::diagnostics
