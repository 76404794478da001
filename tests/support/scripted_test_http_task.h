// The one test double of the diagnostic tests' HTTP exchange (TestHttpTask):
// it keeps the request it was made for and the completion handler, counts
// its starts, cancels and closes, and answers when told (respond), or at
// once on start when the test scripted an answer for it. Header only; safe
// from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/tests/executor/test_http_task.h"
#include "platform/url/url.h"
#include "support/http/http_connection_response.h"
#include "support/http/krv_localized_network_error.h"
#include "support/http/session/krv_url_session_data_task.h"

namespace krv::testing {

class ScriptedTestHttpTask final : public diagnostics::TestHttpTask {
 public:
  // What the exchange answers on start: a response with `status` (and the
  // timing statistics when `transferSeconds` is given), an error, or
  // nothing (silent: the test answers later with respond, or never).
  struct Answer {
    std::optional<int64_t> status;
    std::optional<support::KRVLocalizedNetworkError> error;
    std::optional<double> transferSeconds;
    bool silent = false;

    static Answer withStatus(int64_t status, std::optional<double> transferSeconds = std::nullopt) {
      return Answer{status, std::nullopt, transferSeconds, false};
    }
    static Answer withError(support::KRVLocalizedNetworkError error) {
      return Answer{std::nullopt, error, std::nullopt, false};
    }
    static Answer none() { return Answer{std::nullopt, std::nullopt, std::nullopt, true}; }
  };

  ScriptedTestHttpTask(platform::UrlRequest request, support::KRVURLSessionDataTask::CompletionHandler handler,
                       Answer answer = Answer::none())
      : request(std::move(request)), handler_(std::move(handler)), answer_(answer) {}

  void start() override {
    started = true;
    if (!answer_.silent) respond(answer_);
  }
  void cancel() override { ++cancels; }
  void close() override { ++closes; }

  // Hands the handler the answer's response (body "ok") and error.
  void respond(const Answer& answer) {
    std::optional<support::HttpConnectionResponse> response;
    if (answer.status) {
      const std::string line = "HTTP/1.1 " + std::to_string(*answer.status) + " X";
      response = support::HttpConnectionResponse::make(
          request.url.value_or(*platform::Url::parse("https://scripted.test/")),
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
      if (response && answer.transferSeconds) {
        response->stats = std::make_shared<support::HttpConnectionStatistics>();
        response->stats->transferTime = *answer.transferSeconds;
      }
    }
    handler_({'o', 'k'}, response, answer.error);
  }

  const platform::UrlRequest request;
  std::atomic<bool> started{false};
  std::atomic<int> cancels{0};
  std::atomic<int> closes{0};

 private:
  const support::KRVURLSessionDataTask::CompletionHandler handler_;
  const Answer answer_;
};

}  // namespace krv::testing
