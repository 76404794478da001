#include "reporting/logs/upload/extension_logs_dispatcher.h"

#include <mutex>
#include <utility>

#include "platform/url/url.h"
#include "reporting/pipeline/upload_encoding.h"
#include "shared/settings/datapipe_settings.h"
#include "support/http/http_vocabulary.h"
#include "support/http/session/krv_url_session.h"
#include "support/logging/logger.h"

namespace krv::reporting {

using support::ErrorMessage;
using support::Logger;

namespace {

int64_t startupError(const char* text) {
  Logger::error(ErrorMessage::EV_DATAPIPE_STARTUP_ERROR, text);
  return ExtensionLogsDispatcher::kResultNotStarted;
}

}  // namespace

dispatch::QueuePtr ExtensionLogsDispatcher::sharedQueue() {
  static std::mutex mutex;
  static dispatch::QueuePtr queue;
  static dispatch::Dispatcher* owner = nullptr;
  std::lock_guard g(mutex);
  dispatch::Dispatcher* dispatcher = dispatch::processDispatcher();
  // One queue for the life of the process's dispatcher (tests install new
  // ones: a queue of a dispatcher that is gone is not reused).
  if (!queue || owner != dispatcher) {
    queue = dispatcher ? dispatcher->createSerialQueue(kQueueLabel) : nullptr;
    owner = dispatcher;
  }
  return queue;
}

std::shared_ptr<ExtensionLogsDispatcher> ExtensionLogsDispatcher::init() {
  return std::shared_ptr<ExtensionLogsDispatcher>(new ExtensionLogsDispatcher());
}

ExtensionLogsDispatcher::~ExtensionLogsDispatcher() = default;

void ExtensionLogsDispatcher::uploadLogFile(const std::string& destination, const std::string& source,
                                            const std::string& copy, uint64_t size, CompletionCB completion) {
  destinationURL = destination;
  srcPath = source;
  tmpPath = copy;
  completionCB = std::move(completion);
  fileSize = size;
  dispatch::QueuePtr queue = sharedQueue();
  auto work = [self = shared_from_this()] {
    if (self->dispatchUpload() != 0) self->finish(kResultNotStarted);
  };
  if (!queue || failed(queue->async(work))) finish(kResultNotStarted);
}

int64_t ExtensionLogsDispatcher::dispatchUpload() {
  const std::optional<std::string> pid = KRVDatapipeSettings::getPid();
  if (!pid) return startupError("Tessaru PID not set");
  const std::optional<std::string> token = KRVDatapipeSettings::getReportingAuthToken();
  if (!token) return startupError("auth token not set");
  std::optional<platform::Url> url = destinationURL ? platform::Url::parse(*destinationURL) : std::nullopt;
  if (!url || !url->host()) return startupError("log upload URL is not valid");
  if (!isHttpsAddress(url->scheme())) return startupError("log upload URL is not https");

  platform::UrlRequest request(std::move(url));
  support::setHttpMethod(request, support::HttpMethod::Post);
  support::setAuthorization(request, support::HttpAuthorizationType::Basic, basicCredentials(*pid, *token));
  support::setHeader(request, support::HttpHeader::ContentType, "application/octet-stream");

  const std::optional<std::string> thumbprint = KRVDatapipeSettings::getReportingServerThumbprint();
  if (!thumbprint) return startupError("certificate thumbprint not found");
  const support::KRVURLSessionConfiguration configuration(
      KRVDatapipeSettings::forceReportThroughTunnel(), /*requireTrustedCert=*/false,
      std::vector<uint8_t>(thumbprint->begin(), thumbprint->end()), support::TCPConnection::DEFAULT_CONNECTION_TIMEOUT_SEC,
      kTunnelIOTimeoutSeconds, /*tcpConnectionPoolUsed=*/false);
  if (!urlSession) {
    if (uploadTask) {
      uploadTask->cancel();
      uploadTask.reset();
    }
    urlSession = std::make_shared<support::KRVURLSession>(configuration);
  }
  uploadTask = urlSession->uploadTask(
      request, tmpPath.value_or(""), fileSize,
      [self = shared_from_this()](std::vector<uint8_t>, std::optional<support::HttpConnectionResponse> response,
                                  std::optional<support::KRVLocalizedNetworkError> error) {
        const std::optional<int64_t> code = response ? std::optional<int64_t>(response->statusCode) : std::nullopt;
        const std::string errorText = error ? std::string(support::debugString(*error)) : std::string();
        auto handle = [self, code, transport = error.has_value(), errorText] {
          self->handleCompletion(code, transport, errorText);
        };
        dispatch::QueuePtr queue = sharedQueue();
        if (!queue || failed(queue->async(handle))) handle();
      });
  if (!uploadTask) return startupError("log archive cannot be read");
  uploadTask->start();
  return 0;
}

void ExtensionLogsDispatcher::handleCompletion(std::optional<int64_t> statusCode, bool transportError,
                                               const std::string& errorText) {
  if (uploadTask) uploadTask->close();
  uploadTask.reset();
  int64_t result = kResultNoResponse;
  if (transportError) {
    Logger::error(ErrorMessage::EV_DATAPIPE_ERROR_SENDING_SAMPLE, errorText);
    result = kResultTransportError;
  } else if (statusCode) {
    const int64_t code = *statusCode;
    Logger::debug(ErrorMessage::EV_DATAPIPE_SAMPLE_HTTP_STATUS, code);
    if (code == 200 || code == 204) {
      Logger::debug("Successfully uploaded the logs to the server.");
    } else if (code == 400) {
      Logger::warning(ErrorMessage::EV_DATAPIPE_HTTP_BAD_REQUEST);
    } else if (code == 415) {
      Logger::warning("Invalid format");
    } else if (code == 500 || code == 503) {
      Logger::debug(ErrorMessage::EV_DATAPIPE_HTTP_UNAVAILABLE);
    } else {
      Logger::error(ErrorMessage::EV_DATAPIPE_UNKNOWN_SERVER_RESPONSE_CODE, code);
    }
    result = code;
  } else {
    Logger::error(ErrorMessage::EV_DATAPIPE_INVALID_SERVER_RESPONSE);
  }
  finish(result);
}

void ExtensionLogsDispatcher::finish(int64_t result) {
  CompletionCB callback = std::move(completionCB);
  completionCB = nullptr;
  if (callback) callback(result, destinationURL.value_or(""), srcPath.value_or(""), tmpPath.value_or(""));
  reset();
}

void ExtensionLogsDispatcher::reset() {
  if (uploadTask) uploadTask->close();
  uploadTask.reset();
  completionCB = nullptr;
  destinationURL.reset();
  srcPath.reset();
  urlSession.reset();
}

}  // namespace krv::reporting
