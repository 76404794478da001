#include "support/http/session/krv_url_stream_session_data_task.h"

#include <limits>

#include "core/clock.h"
#include "support/http/http_connection_request.h"
#include "support/logging/logger.h"

namespace krv::support {

std::shared_ptr<KRVURLStreamSessionDataTask> KRVURLStreamSessionDataTask::make(
    std::shared_ptr<TcpConnectionFacade> connectionFacade, const KRVURLSessionConfiguration& sessionConfig,
    const platform::UrlRequest& urlRequest, std::unique_ptr<platform::FileInputStream> istream, uint64_t fileSize,
    CompletionHandler completionHandler) {
  if (!urlRequest.url || !urlRequest.url->host()) {
    Logger::error(ErrorMessage::EV_DATAPIPE_HTTP_DATATASK_ERROR, "Request URL is empty");
    return nullptr;
  }
  if (!istream || fileSize > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return nullptr;
  return std::shared_ptr<KRVURLStreamSessionDataTask>(new KRVURLStreamSessionDataTask(
      std::move(connectionFacade), sessionConfig, urlRequest, std::move(istream), fileSize,
      std::move(completionHandler)));
}

KRVURLStreamSessionDataTask::KRVURLStreamSessionDataTask(std::shared_ptr<TcpConnectionFacade> connectionFacade,
                                                         const KRVURLSessionConfiguration& sessionConfig,
                                                         const platform::UrlRequest& urlRequest,
                                                         std::unique_ptr<platform::FileInputStream> istream,
                                                         uint64_t fileSize, CompletionHandler completionHandler)
    : KRVURLSessionDataTask(std::move(connectionFacade), sessionConfig, urlRequest, std::move(completionHandler)),
      totalFileSize(fileSize),
      istream(std::move(istream)) {}

void KRVURLStreamSessionDataTask::logConnecting(int64_t port, bool useTls) {
  Logger::debug(ErrorMessage::EV_DATAPIPE_HTTP_CONNECTING, url.absoluteString(), port,
                tcpConnection->throughTunnel(), useTls, sessionConfig.requireTrustedCert,
                static_cast<int64_t>(sessionConfig.certificateThumbprint ? sessionConfig.certificateThumbprint->size() : 0),
                maxDownloadBytes_, maxReturnBytes_);
}

std::optional<std::vector<uint8_t>> KRVURLStreamSessionDataTask::readFileChunk(int64_t maxBytes) {
  std::vector<uint8_t> buffer(static_cast<size_t>(std::max<int64_t>(maxBytes, 0)));
  if (!istream->hasBytesAvailable()) {
    Logger::verbose(ErrorMessage::EV_DATAPIPE_TCP_NO_DATA);
    return std::vector<uint8_t>();
  }
  const int64_t count = istream->read(buffer.data(), buffer.size());
  Logger::verbose(ErrorMessage::EV_DATAPIPE_TCP_BYTE_COUNT, count);
  if (count < 0) {
    Logger::error(ErrorMessage::EV_DATAPIPE_ERROR_READING_BYTES_FROM_STREAM);
    return std::nullopt;
  }
  if (count == 0) Logger::verbose(ErrorMessage::EV_DATAPIPE_TCP_END_OF_STREAM);
  buffer.resize(static_cast<size_t>(count));
  return buffer;
}

void KRVURLStreamSessionDataTask::failReading() {
  logDataTaskError("Failed to read stream");
  fail(KRVLocalizedNetworkError::httpError);
  istream->close();
}

void KRVURLStreamSessionDataTask::sendRequest() {
  if (done.get() || returnError) return;
  const HttpConnectionRequest request(urlRequest, setCookieRequest);
  istream->open();
  // Never more than announced, also when the file grew since its size was taken.
  std::optional<std::vector<uint8_t>> piece =
      readFileChunk(std::min<int64_t>(maxUploadBytes, static_cast<int64_t>(totalFileSize)));
  if (!piece) return failReading();
  std::optional<int64_t> announced;
  if (!piece->empty()) {
    Logger::debug("HTTP enabling dynamic payload for writing " + std::to_string(piece->size()) + " bytes.");
    announced = static_cast<int64_t>(totalFileSize);
    dynamicPayload = true;
  } else {
    Logger::debug("HTTP cannot iterate over zero-length payload.");
  }
  payloadData = *piece;
  const std::optional<std::vector<uint8_t>> header = request.getHeaderData(announced);
  if (!header) {
    logDataTaskError("Request header is empty");
    return fail(KRVLocalizedNetworkError::httpError);
  }
  bytesRemainingInWrite = piece->empty() ? 0 : static_cast<int64_t>(header->size() + totalFileSize);
  requestData = *header;
  requestData->insert(requestData->end(), piece->begin(), piece->end());
  Logger::verbose("HTTP sending request of " + std::to_string(requestData->size()) + " bytes.");
  startHttpWriteTime = processClock().monotonicNs();
  enqueueWriteRequestData();
}

void KRVURLStreamSessionDataTask::writeRequestData() {
  bool whole = false;
  const std::optional<int64_t> written = writePiece(&whole);
  if (!written) return;
  bytesRemainingInWrite -= *written;
  if (!whole) return;  // the next readiness writes the tail; the next piece waits
  if (bytesRemainingInWrite >= 1) {
    std::optional<std::vector<uint8_t>> piece = readFileChunk(std::min(maxUploadBytes, bytesRemainingInWrite));
    if (!piece) return failReading();
    if (!piece->empty()) {
      requestData = std::move(*piece);
      return;
    }
    // The file ended before the announced length: the server would wait for
    // bytes that never come.
    logDataTaskError("File ended before the announced length");
    fail(KRVLocalizedNetworkError::httpError);
    istream->close();
    return;
  }
  Logger::verbose("HTTP send request complete.");
  requestData.reset();
  updateHttpState(HttpTransactionState::writeComplete, std::nullopt);
  istream->close();
}

}  // namespace krv::support
