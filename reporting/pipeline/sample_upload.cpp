// The sending half of EventDispatcher: the oldest stored sample goes to the
// reporting server as one gzipped JSON POST at a time, and the answer
// decides whether the file is deleted, sent again with its baseline or kept
// for the next delivery. Everything here runs on the dispatcher's serial
// queue; the HTTP client's completion only queues handleUploadResponse.
//
// Only https addresses are used: the request carries the PID and the token,
// and the session requires the server's certificate thumbprint, which a
// plain connection could not check. The credentials are never logged.
#include <chrono>
#include <cmath>
#include <utility>

#include "localization/localizations.h"
#include "platform/url/url.h"
#include "reporting/pipeline/event_dispatcher.h"
#include "reporting/pipeline/persistent_storage.h"
#include "reporting/pipeline/upload_encoding.h"
#include "shared/settings/datapipe_settings.h"
#include "support/http/http_vocabulary.h"
#include "support/http/session/krv_url_session.h"
#include "support/logging/logger.h"

namespace krv::reporting {

using support::ErrorMessage;
using support::Logger;

namespace {

constexpr int64_t kStatusOk = 200;
constexpr int64_t kStatusNoContent = 204;
constexpr int64_t kStatusBadRequest = 400;
constexpr int64_t kStatusUnauthorized = 401;
constexpr int64_t kStatusConflict = 409;
constexpr int64_t kStatusServerError = 500;
constexpr int64_t kStatusUnavailable = 503;

void startupError(const char* text) { Logger::error(ErrorMessage::EV_DATAPIPE_STARTUP_ERROR, text); }

}  // namespace

void EventDispatcher::deliverPendingData() {
  enqueue([](EventDispatcher& self) {
    if (self.shutdown.get()) return;
    self.sendOldestSample();
  });
}

void EventDispatcher::sendOldestSample() {
  if (sendInProgress) return;
  // A sample kept in memory while the disk was full goes to the folder
  // first, so it leaves in its turn.
  sample->saveUnsavedSamples();
  std::optional<ReportingSample> oldest = PersistentStorage::oldestSample();
  if (!oldest) return;

  const std::optional<std::string> address = KRVDatapipeSettings::getReportingServerAddress();
  if (!address) return startupError("endpoint URL not set");
  const std::optional<std::string> thumbprint = KRVDatapipeSettings::getReportingServerThumbprint();
  if (!thumbprint) return startupError("certificate thumbprint not found");
  const std::optional<std::string> pid = KRVDatapipeSettings::getPid();
  if (!pid) return startupError("Tessaru PID not set");
  const std::optional<std::string> token = KRVDatapipeSettings::getReportingAuthToken();
  if (!token) return startupError("auth token not set");

  std::optional<platform::Url> url = platform::Url::parse(*address);
  if (!url) {
    Logger::error(ErrorMessage::EV_DATAPIPE_SERVER_URL_NOT_VALID, addressForLog(*address));
    return;
  }
  if (!isHttpsAddress(url->scheme())) return startupError("endpoint URL is not https");

  ReportingSample toSend = std::move(*oldest);
  if (needBaseline) {
    Logger::debug(ErrorMessage::EV_DATAPIPE_INCLUDING_BASELINE);
  } else {
    toSend.baseline.reset();
  }
  std::optional<std::vector<uint8_t>> json = ReportingSample::encode(toSend);
  if (!json) {
    Logger::error(ErrorMessage::EV_DATAPIPE_CANNOT_ENCODE_SAMPLE_TO_JSON);
    return;
  }

  platform::UrlRequest request(std::move(url));
  support::setHttpMethod(request, support::HttpMethod::Post);
  support::setAuthorization(request, support::HttpAuthorizationType::Basic, basicCredentials(*pid, *token));
  support::setHeader(request, support::HttpHeader::ContentType, "application/json");
  std::vector<uint8_t> body;
  if (std::optional<std::vector<uint8_t>> zipped = gzipCompress(*json)) {
    support::setHeader(request, support::HttpHeader::ContentEncoding, "gzip");
    body = std::move(*zipped);
  } else {
    Logger::debug(ErrorMessage::EV_DATAPIPE_ZIP_FAILED);
    body = std::move(*json);
  }

  const support::KRVURLSessionConfiguration configuration(
      /*throughTunnel=*/true, /*requireTrustedCert=*/false,
      std::vector<uint8_t>(thumbprint->begin(), thumbprint->end()), support::TCPConnection::DEFAULT_CONNECTION_TIMEOUT_SEC,
      /*tunnelIOTimeout=*/0, /*tcpConnectionPoolUsed=*/true);
  // A changed pin takes effect at once: a session keeps the pin it was made
  // with for its pooled connections.
  if (!urlSession || uploadError || urlSession->configuration.certificateThumbprint != configuration.certificateThumbprint) {
    Logger::debug(ErrorMessage::EV_DATAPIPE_NEW_SAMPLE_URLSESSION);
    if (uploadTask) {
      uploadTask->cancel();
      uploadTask.reset();
    }
    urlSession = std::make_shared<support::KRVURLSession>(configuration);
    uploadError = false;
  }

  sendInProgress = true;
  const uint64_t generation = startGeneration;
  auto sent = std::make_shared<const ReportingSample>(std::move(toSend));
  uploadTask = urlSession->uploadTask(
      request, std::move(body),
      [self = shared_from_this(), sent, generation](std::vector<uint8_t>, std::optional<support::HttpConnectionResponse> response,
                                                    std::optional<support::KRVLocalizedNetworkError> error) {
        self->enqueue([sent, generation, response = std::move(response), error](EventDispatcher& dispatcher) {
          dispatcher.handleUploadResponse(error, response, *sent, generation);
        });
      });
  if (!uploadTask) {
    // No task, so no completion will come: the attempt ends here and the
    // next delivery tries again over a new session.
    sendInProgress = false;
    uploadError = true;
    KRVDatapipeSettings::setLocalizedReportingStatus(Localizations::InternalError());
    return;
  }
  uploadTask->start();
}

void EventDispatcher::handleUploadResponse(std::optional<support::KRVLocalizedNetworkError> error,
                                           std::optional<support::HttpConnectionResponse> response,
                                           const ReportingSample& sent, uint64_t generation) {
  if (generation != startGeneration) {
    // The answer to an upload of an earlier run: the sample goes when the
    // server took or refused it, and nothing of the current run changes.
    if (!error && response &&
        (response->statusCode == kStatusOk || response->statusCode == kStatusNoContent ||
         response->statusCode == kStatusBadRequest)) {
      (void)PersistentStorage::removeSample(sent);  // one that stays is noted as delivered
    }
    return;
  }
  if (uploadTask) {
    uploadTask->close();
    uploadTask.reset();
  }
  std::string status = Localizations::ReportingStatusActive();
  bool deliverNext = false;
  if (error) {
    Logger::error(ErrorMessage::EV_DATAPIPE_ERROR_SENDING_SAMPLE, support::debugString(*error));
    uploadError = true;
    status = support::errorDescription(*error);
  } else if (response) {
    const int64_t code = response->statusCode;
    Logger::debug(ErrorMessage::EV_DATAPIPE_SAMPLE_HTTP_STATUS, code);
    if (code == kStatusOk || code == kStatusNoContent) {
      needBaseline = false;
      // A sample whose file stays (it cannot be deleted) is noted as
      // delivered and never sent again; the next delivery waits for the
      // next occasion instead of following at once.
      deliverNext = PersistentStorage::removeSample(sent);
      KRVDatapipeSettings::setReportingLastUpdate(DatapipeTime(
          std::chrono::seconds(static_cast<int64_t>(std::floor(support::Date::now().timeIntervalSince1970())))));
    } else if (code == kStatusBadRequest) {
      Logger::warning(ErrorMessage::EV_DATAPIPE_HTTP_BAD_REQUEST);
      uploadError = true;
      status = Localizations::InternalError();
      deliverNext = PersistentStorage::removeSample(sent);
    } else if (code == kStatusUnauthorized) {
      Logger::debug(ErrorMessage::EV_DATAPIPE_HTTP_UNAUTHORIZED);
      uploadError = true;
      status = Localizations::Unauthorized();
    } else if (code == kStatusConflict) {
      Logger::debug(ErrorMessage::EV_DATAPIPE_SAMPLE_UPLOAD_NEEDS_BASELINE);
      uploadError = true;
      needBaseline = true;
      deliverNext = true;
    } else if (code == kStatusServerError || code == kStatusUnavailable) {
      Logger::debug(ErrorMessage::EV_DATAPIPE_HTTP_UNAVAILABLE);
      uploadError = true;
      status = Localizations::ServiceUnavailable();
    } else {
      Logger::error(ErrorMessage::EV_DATAPIPE_UNKNOWN_SERVER_RESPONSE_CODE, code);
      uploadError = true;
      status = Localizations::InternalError();
    }
  } else {
    Logger::error(ErrorMessage::EV_DATAPIPE_INVALID_SERVER_RESPONSE);
    uploadError = true;
    status = Localizations::InternalError();
  }
  KRVDatapipeSettings::setLocalizedReportingStatus(status);
  if (deliverNext) deliverPendingData();
  sendInProgress = false;
}

void EventDispatcher::queueUploadResponseForTesting(std::optional<support::KRVLocalizedNetworkError> error,
                                                    std::optional<support::HttpConnectionResponse> response,
                                                    const ReportingSample& sent, uint64_t generation) {
  enqueue([=](EventDispatcher& self) { self.handleUploadResponse(error, response, sent, generation); });
}

}  // namespace krv::reporting
