#include "support/http/session/krv_url_session_data_task.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

#include "core/clock.h"
#include "support/http/http_connection_request.h"
#include "support/http/http_vocabulary.h"
#include "support/http/session/krv_url_session.h"
#include "support/logging/logger.h"
#include "support/tcp/tcp_connection_pool.h"
#include "support/text/byte_helpers.h"

namespace krv::support {

namespace data_task_impl {

// A chunk-size line still without its CR LF after this many bytes is no
// size line (16 hex digits and a sign fit well within it).
constexpr size_t kMaxChunkSizeLine = 64;

const char* stateName(HttpTransactionState state) {
  switch (state) {
    case HttpTransactionState::uninitialized: return "uninitialized";
    case HttpTransactionState::connected: return "connected";
    case HttpTransactionState::readyForWrite: return "readyForWrite";
    case HttpTransactionState::writeComplete: return "writeComplete";
    case HttpTransactionState::readyForRead: return "readyForRead";
    case HttpTransactionState::readComplete: return "readComplete";
    case HttpTransactionState::error: return "error";
  }
  return "unknown";
}

// A chunk size: hex digits, optionally after "+"; nothing for anything else.
std::optional<int64_t> parseChunkSize(std::span<const uint8_t> line) {
  if (!isWellFormedUtf8(line)) return std::nullopt;
  size_t at = 0;
  if (at < line.size() && line[at] == '+') ++at;
  if (at == line.size()) return std::nullopt;
  int64_t value = 0;
  const char* first = reinterpret_cast<const char*>(line.data()) + at;
  const char* last = reinterpret_cast<const char*>(line.data()) + line.size();
  if (*first == '-' || *first == '+') return std::nullopt;
  const auto [end, ec] = std::from_chars(first, last, value, 16);
  if (ec != std::errc() || end != last || value < 0) return std::nullopt;
  return value;
}

// Whether a Connection field names the "close" option.
bool saysClose(const HttpConnectionResponse& response) {
  const auto it = response.headerFields.find("connection");
  if (it == response.headerFields.end()) return false;
  std::string value = it->second;
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    std::string token = value.substr(start, comma - start);
    token.erase(0, token.find_first_not_of(" \t"));
    token.erase(token.find_last_not_of(" \t") + 1);
    if (token == "close") return true;
    start = comma + 1;
  }
  return false;
}

// Methods a server may see twice without harm (RFC 9110 section 9.2.2).
bool isIdempotent(const platform::UrlRequest& request) {
  const std::string method = request.httpMethod.value_or("GET");
  for (const char* m : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"}) {
    if (method == m) return true;
  }
  return false;
}

bool isHead(const platform::UrlRequest& request) { return request.httpMethod.value_or("GET") == "HEAD"; }

uint64_t nowNs() { return processClock().monotonicNs(); }
double secondsSince(uint64_t startNs) { return static_cast<double>(nowNs() - startNs) / 1e9; }

}  // namespace data_task_impl

using data_task_impl::nowNs;

std::shared_ptr<KRVURLSessionDataTask> KRVURLSessionDataTask::make(std::shared_ptr<TcpConnectionFacade> connectionFacade,
                                                                   const KRVURLSessionConfiguration& sessionConfig,
                                                                   const platform::UrlRequest& urlRequest,
                                                                   CompletionHandler completionHandler) {
  if (!urlRequest.url || !urlRequest.url->host()) {
    Logger::error(ErrorMessage::EV_DATAPIPE_HTTP_DATATASK_ERROR, "Request URL is empty");
    return nullptr;
  }
  return std::shared_ptr<KRVURLSessionDataTask>(new KRVURLSessionDataTask(
      std::move(connectionFacade), sessionConfig, urlRequest, std::move(completionHandler)));
}

KRVURLSessionDataTask::KRVURLSessionDataTask(std::shared_ptr<TcpConnectionFacade> connectionFacade,
                                             const KRVURLSessionConfiguration& sessionConfig,
                                             const platform::UrlRequest& urlRequest,
                                             CompletionHandler completionHandler)
    : sessionConfig(sessionConfig),
      connectionFacade(std::move(connectionFacade)),
      urlRequest(urlRequest),
      url(*urlRequest.url),
      completionHandler(std::move(completionHandler)),
      bytesRemainingLastLog(nowNs()),
      bytesPerRead(HTTPSharedDeclarations::MAX_HEADER_RESPONSE_SIZE) {
  if (dispatch::Dispatcher* d = dispatch::processDispatcher()) {
    queue = d->createSerialQueue("tessaru.dataTask-" + *url.host());
  }
}

KRVURLSessionDataTask::~KRVURLSessionDataTask() {
  // A task released mid-exchange gives its connection back, never for reuse.
  handBack(true);
}

void KRVURLSessionDataTask::setMaxReturnBytes(int64_t bytes) {
  if (bytes == KRVURLSession::ALL_BYTES || bytes > KRVURLSession::MAX_RETURN_BYTES) {
    // (The assertion hook for a value above the maximum does nothing here.)
    maxReturnBytes_ = KRVURLSession::MAX_RETURN_BYTES;
  } else {
    maxReturnBytes_ = bytes;
  }
}

void KRVURLSessionDataTask::enqueue(void (KRVURLSessionDataTask::*step)()) {
  if (queue) queue->async([self = shared_from_this(), step] { ((*self).*step)(); });
}

void KRVURLSessionDataTask::start() { enqueue(&KRVURLSessionDataTask::connectToHost); }

void KRVURLSessionDataTask::cancel() {
  done.set(true);
  if (!queue) return;
  queue->async([self = shared_from_this()] {
    self->handBack(true);
    self->completionHandler = nullptr;
  });
}

void KRVURLSessionDataTask::close() {
  // The exchange has not ended at its framing (after the completion the
  // connection is back already), so the connection is not lent again.
  cancel();
}

void KRVURLSessionDataTask::handBack(bool invalidate) {
  if (!tcpConnection) return;
  std::shared_ptr<PooledTCPConnection> connection = std::move(tcpConnection);
  tcpConnection.reset();
  connection->setInvalidate(invalidate);
  if (connectionFacade) connectionFacade->returnConnection(connection);
}

void KRVURLSessionDataTask::logDataTaskError(const char* text) {
  Logger::error(ErrorMessage::EV_DATAPIPE_HTTP_DATATASK_ERROR, text);
}

void KRVURLSessionDataTask::fail(KRVLocalizedNetworkError error) {
  // Tagged with the connection in use, so that a failure queued before a
  // retry does not end the retry's exchange.
  updateHttpState(HttpTransactionState::error, error, tcpConnection.get());
}

// --- connecting ------------------------------------------------------------------------

void KRVURLSessionDataTask::logConnecting(int64_t port, bool useTls) {
  Logger::debug(ErrorMessage::EV_DATAPIPE_HTTP_CONNECTING, url.absoluteString(), port,
                tcpConnection->throughTunnel(), useTls, sessionConfig.requireTrustedCert,
                static_cast<int64_t>(sessionConfig.certificateThumbprint ? sessionConfig.certificateThumbprint->size() : 0),
                maxWriteBytes_, maxDownloadBytes_, maxReturnBytes_);
}

void KRVURLSessionDataTask::connectToHost() {
  if (done.get()) return;
  if (!url.host()) {
    logDataTaskError("Host is empty");
    return;
  }
  startConnectTime = nowNs();
  const bool useTls = url.scheme() == HTTPSharedDeclarations::HTTPS_SCHEME;
  const int64_t port = url.port() ? *url.port()
                                  : (useTls ? HTTPSharedDeclarations::DEFAULT_HTTPS_PORT
                                            : HTTPSharedDeclarations::DEFAULT_HTTP_PORT);
  tcpConnection = connectionFacade->getConnection(*url.host(), port, useTls, freshConnection_);
  if (!tcpConnection) return fail(KRVLocalizedNetworkError::connectionError);
  logConnecting(port, useTls);
  tcpConnection->setShouldUseTLS(useTls);
  tcpConnection->setRequireTrustedCert(sessionConfig.requireTrustedCert);
  tcpConnection->setThumbprint(sessionConfig.certificateThumbprint);
  tcpConnection->setDelegate(weak_from_this());
  tcpConnection->open();
}

// --- the connection's events -------------------------------------------------------------

void KRVURLSessionDataTask::didConnect(TCPConnection& sender, const std::optional<std::string>&) {
  updateHttpState(HttpTransactionState::connected, std::nullopt, &sender);
}
void KRVURLSessionDataTask::readyForWrite(TCPConnection& sender) {
  updateHttpState(HttpTransactionState::readyForWrite, std::nullopt, &sender);
}
void KRVURLSessionDataTask::readyForRead(TCPConnection& sender) {
  updateHttpState(HttpTransactionState::readyForRead, std::nullopt, &sender);
}
void KRVURLSessionDataTask::didFailWithError(TCPConnection& sender, std::optional<KRVLocalizedNetworkError> error) {
  updateHttpState(HttpTransactionState::error, error, &sender);
}

void KRVURLSessionDataTask::updateHttpState(HttpTransactionState state, std::optional<KRVLocalizedNetworkError> error,
                                            const TCPConnection* sender) {
  if (!queue) return;
  queue->async([self = shared_from_this(), state, error, sender] {
    // An event of a connection the task no longer holds changes nothing.
    if (sender && sender != self->tcpConnection.get()) return;
    self->handleHttpStateChange(state, error);
  });
}

void KRVURLSessionDataTask::handleHttpStateChange(HttpTransactionState state,
                                                  std::optional<KRVLocalizedNetworkError> error) {
  const HttpTransactionState current = httpTransactionState_;
  switch (state) {
    case HttpTransactionState::readyForRead:
      isReadyForRead = true;
      if (current != HttpTransactionState::writeComplete && current != HttpTransactionState::readyForRead) return;
      enqueue(&KRVURLSessionDataTask::readResponseData);
      break;
    case HttpTransactionState::readComplete:
      if (startConnectTime) returnStats.totalTime = data_task_impl::secondsSince(*startConnectTime);
      if (startHttpWriteTime) returnStats.transferTime = data_task_impl::secondsSince(*startHttpWriteTime);
      setComplete(true, std::nullopt);
      break;
    case HttpTransactionState::error:
      if (mayRetryOnFreshConnection()) return retryOnFreshConnection();
      // A failure without an error still fails the exchange.
      setComplete(false, error ? error : (returnError ? returnError : KRVLocalizedNetworkError::connectionError));
      break;
    case HttpTransactionState::readyForWrite:
      if (current == HttpTransactionState::uninitialized || current == HttpTransactionState::connected) {
        Logger::verbose("HTTP connection is now ready for sending request.");
        enqueue(&KRVURLSessionDataTask::sendRequest);
      } else if (current == HttpTransactionState::readyForWrite) {
        enqueue(&KRVURLSessionDataTask::writeRequestData);
      } else {
        return;
      }
      break;
    case HttpTransactionState::writeComplete:
      if (isReadyForRead) {
        Logger::verbose("HTTP state now readyForRead (write complete, connection ready for reading).");
        httpTransactionState_ = HttpTransactionState::readyForRead;
        enqueue(&KRVURLSessionDataTask::readResponseData);
        return;
      }
      break;
    case HttpTransactionState::uninitialized:
    case HttpTransactionState::connected: break;
  }
  if (state != current) {
    Logger::verbose(std::string("HTTP state now ") + data_task_impl::stateName(state) + " (was " +
                    data_task_impl::stateName(current) + ").");
    httpTransactionState_ = state;
  }
}

// --- the request -----------------------------------------------------------------------------

void KRVURLSessionDataTask::sendRequest() {
  if (done.get() || returnError) return;
  const HttpConnectionRequest request(urlRequest, setCookieRequest);
  std::vector<uint8_t> body = request.getPayloadData();
  std::optional<int64_t> announced;
  if (maxWriteBytes_ >= 1) {
    if (!body.empty()) {
      Logger::debug("HTTP enabling dynamic payload for writing " + std::to_string(maxWriteBytes_) + " bytes.");
      announced = maxWriteBytes_;
      dynamicPayload = true;
      bytesRemainingInWrite = maxWriteBytes_;
      if (static_cast<int64_t>(body.size()) > maxWriteBytes_) body.resize(static_cast<size_t>(maxWriteBytes_));
    } else {
      Logger::debug("HTTP cannot iterate over zero-length payload.");
    }
  }
  payloadData = body;
  const std::optional<std::vector<uint8_t>> header = request.getHeaderData(announced);
  if (!header) {
    logDataTaskError("Request header is empty");
    return fail(KRVLocalizedNetworkError::httpError);
  }
  if (dynamicPayload) bytesRemainingInWrite += static_cast<int64_t>(header->size());
  requestData = *header;
  requestData->insert(requestData->end(), body.begin(), body.end());
  Logger::verbose("HTTP sending request of " + std::to_string(requestData->size()) + " bytes.");
  startHttpWriteTime = nowNs();
  enqueue(&KRVURLSessionDataTask::writeRequestData);
}

std::optional<int64_t> KRVURLSessionDataTask::writePiece(bool* whole) {
  if (done.get()) return std::nullopt;
  if (!tcpConnection) {
    Logger::debug("HTTP write skipped, no connection.");
    return std::nullopt;
  }
  if (httpTransactionState_ != HttpTransactionState::readyForWrite) {
    Logger::verbose("HTTP write skipped, state not readyForWrite.");
    return std::nullopt;
  }
  if (!requestData) {
    Logger::verbose("HTTP write skipped, no more request data to send.");
    return std::nullopt;
  }
  const int64_t written = tcpConnection->write(*requestData);
  if (written < 0) {
    logDataTaskError("Error writing to connection");
    fail(KRVLocalizedNetworkError::connectionError);
    return std::nullopt;
  }
  returnStats.totalBytesSent += written;
  Logger::verbose("HTTP sent " + std::to_string(written) + " bytes.");
  *whole = written >= static_cast<int64_t>(requestData->size());
  if (!*whole) requestData->erase(requestData->begin(), requestData->begin() + written);
  return written;
}

void KRVURLSessionDataTask::writeRequestData() {
  bool whole = false;
  const std::optional<int64_t> written = writePiece(&whole);
  if (!written) return;
  if (dynamicPayload) bytesRemainingInWrite -= *written;
  if (!whole) return;  // the next readiness writes the tail
  if (dynamicPayload && bytesRemainingInWrite >= 1) {
    if (bytesRemainingLastLog + 5'000'000'000ull < nowNs()) {
      Logger::debug("HTTP upload, " + std::to_string(bytesRemainingInWrite) + " bytes remaining");
      bytesRemainingLastLog = nowNs();
    }
    if (!payloadData || payloadData->empty()) return fail(KRVLocalizedNetworkError::httpError);
    const size_t next = std::min(payloadData->size(), static_cast<size_t>(bytesRemainingInWrite));
    requestData = std::vector<uint8_t>(payloadData->begin(), payloadData->begin() + static_cast<ptrdiff_t>(next));
    Logger::verbose("HTTP dynamic payload, " + std::to_string(bytesRemainingInWrite) +
                    " bytes remaining, reset requestData to " + std::to_string(next) + " bytes.");
    return;
  }
  if (dynamicPayload) Logger::debug("HTTP dynamic payload done.");
  Logger::verbose("HTTP send request done.");
  requestData.reset();
  updateHttpState(HttpTransactionState::writeComplete, std::nullopt);
}

// --- the response ----------------------------------------------------------------------------

void KRVURLSessionDataTask::readResponseData() {
  if (done.get()) return;
  if (!tcpConnection) return Logger::debug("HTTP read skipped, no connection.");
  if (httpTransactionState_ != HttpTransactionState::readyForRead) {
    return Logger::verbose("HTTP read skipped, state not readyForRead.");
  }
  // The header is gathered across reads up to its limit, never past it.
  const int64_t want = returnResponse ? bytesPerRead
                                      : HTTPSharedDeclarations::MAX_HEADER_RESPONSE_SIZE -
                                            static_cast<int64_t>(headerBytes_.size());
  const std::optional<std::vector<uint8_t>> data = tcpConnection->read(want);
  if (!data) {
    Logger::debug("HTTP error reading from connection.");
    return fail(KRVLocalizedNetworkError::connectionError);
  }
  returnStats.totalBytesRecv += static_cast<int64_t>(data->size());
  Logger::verbose("HTTP read " + std::to_string(data->size()) + " bytes, totalBytesRecv: " +
                  std::to_string(returnStats.totalBytesRecv) + ".");
  if (data->empty()) {
    if (tcpConnection->atEndOfStream()) endOfStream();
    return;
  }
  if (returnResponse) return takeBody(*data);
  headerBytes_.insert(headerBytes_.end(), data->begin(), data->end());
  takeHeader();
}

void KRVURLSessionDataTask::takeHeader() {
  // Interim answers (1xx) come before the final one, possibly in the same
  // read: each is skipped, and the bytes after it start the next header.
  for (;;) {
    const SplitBytes split = splitOnFirstInstanceOf(headerBytes_, HTTPSharedDeclarations::END_HEADER_SEP);
    if (!split.first) {
      if (static_cast<int64_t>(headerBytes_.size()) < HTTPSharedDeclarations::MAX_HEADER_RESPONSE_SIZE) return;
      logDataTaskError("Header content not found");
      return fail(KRVLocalizedNetworkError::httpError);
    }
    std::vector<uint8_t> rest = *split.second;
    std::optional<HttpConnectionResponse> response = HttpConnectionResponse::make(url, *split.first);
    if (!response) {
      logDataTaskError("Response headers could not be parsed");
      return fail(KRVLocalizedNetworkError::httpError);
    }
    const int64_t code = response->statusCode;
    if (code < 100 || code > 999) {
      // Digits that do not make a status code (too many to fit, or not
      // three): the answer cannot be judged.
      returnResponse = std::move(response);
      logDataTaskError("Response status code could not be read");
      return fail(KRVLocalizedNetworkError::httpError);
    }
    if (code == 101) {
      // No request asks to switch protocols: what follows is not HTTP.
      returnResponse = std::move(response);
      logDataTaskError("Response switches protocols");
      return fail(KRVLocalizedNetworkError::httpError);
    }
    if (code < 200) {
      Logger::debug("HTTP interim response " + std::to_string(code) + " skipped.");
      headerBytes_ = std::move(rest);
      continue;
    }
    headerBytes_.clear();
    // A HEAD answer, 204 and 304 end at their header whatever length or
    // coding they name (RFC 9112 section 6.3).
    const bool bodiless = data_task_impl::isHead(urlRequest) || code == 204 || code == 304;
    if (!bodiless && !response->contentIsChunked && !response->contentLength &&
        response->headerFields.count(std::string(HttpConnectionResponse::CONTENT_LENGTH_KEY))) {
      // A length that cannot be read frames nothing: the body's end is unknown.
      returnResponse = std::move(response);
      logDataTaskError("Response content length could not be read");
      return fail(KRVLocalizedNetworkError::httpError);
    }
    returnResponse = std::move(response);
    bytesPerRead = BODY_BYTES_PER_READ;
    if (bodiless) {
      Logger::debug("HTTP response status: " + std::to_string(code) + ", no body.");
      // Reusable only when nothing followed the header.
      endedAtFraming_ = rest.empty();
      return updateHttpState(HttpTransactionState::readComplete, std::nullopt);
    }
    if (returnResponse->contentLength &&
        (maxDownloadBytes_ == KRVURLSession::ALL_BYTES || maxDownloadBytes_ > *returnResponse->contentLength)) {
      maxDownloadBytes_ = *returnResponse->contentLength;
      if (maxDownloadBytes_ < maxReturnBytes_) maxReturnBytes_ = maxDownloadBytes_;
    }
    Logger::debug("HTTP response status: " + std::to_string(returnResponse->statusCode) + ", content-length: " +
                  (returnResponse->contentLength ? std::to_string(*returnResponse->contentLength) : "nil") +
                  ", chunked: " + (returnResponse->contentIsChunked ? "true" : "false") +
                  ", zipped: " + (returnResponse->contentIsCompressed ? "true" : "false") +
                  ", maxDownload: " + std::to_string(maxDownloadBytes_) +
                  ", maxReturn: " + std::to_string(maxReturnBytes_));
    return takeBody(rest);
  }
}

void KRVURLSessionDataTask::takeBody(std::span<const uint8_t> body) {
  const int64_t room = maxReturnBytes_ - static_cast<int64_t>(returnData.size());
  if (room > 0) {
    Logger::debug("HTTP remaining return: " + std::to_string(room) + " bytes.");
    const size_t n = std::min(body.size(), static_cast<size_t>(room));
    returnData.insert(returnData.end(), body.begin(), body.begin() + static_cast<ptrdiff_t>(n));
  }
  bytesDownloaded += static_cast<int64_t>(body.size());
  if (maxDownloadBytes_ != KRVURLSession::ALL_BYTES) {
    const int64_t remaining = maxDownloadBytes_ - bytesDownloaded;
    if (remaining < 1) {
      Logger::verbose("HTTP max download count reached: " + std::to_string(bytesDownloaded) + " bytes.");
      // Reusable only when the declared length was met exactly (not cut
      // short by the limit, nothing read past it).
      endedAtFraming_ = !returnResponse->contentIsChunked && returnResponse->contentLength &&
                        bytesDownloaded == *returnResponse->contentLength;
      return updateHttpState(HttpTransactionState::readComplete, std::nullopt);
    }
    if (remaining < bytesPerRead) {
      bytesPerRead = remaining;
      Logger::verbose("HTTP remaining download: " + std::to_string(remaining) + " bytes.");
    }
  }
  if (returnResponse->contentIsChunked) walkChunks(body);
}

void KRVURLSessionDataTask::walkChunks(std::span<const uint8_t> b) {
  // A size line begun in an earlier read is completed from this one: the
  // two are joined once, here, and the walk goes on over the joined bytes.
  std::vector<uint8_t> joined;
  if (previousChunkData) {
    joined = std::move(*previousChunkData);
    previousChunkData.reset();
    joined.insert(joined.end(), b.begin(), b.end());
    b = joined;
  }
  for (;;) {
    // Skip the chunk's data; its last two bytes must be its CR LF.
    while (bytesRemainingInChunk != 0 && !b.empty()) {
      if (bytesRemainingInChunk > 2) {
        const size_t n =
            static_cast<size_t>(std::min<int64_t>(bytesRemainingInChunk - 2, static_cast<int64_t>(b.size())));
        b = b.subspan(n);
        bytesRemainingInChunk -= static_cast<int64_t>(n);
        continue;
      }
      if (b.front() != (bytesRemainingInChunk == 2 ? '\r' : '\n')) {
        logDataTaskError("Chunk data not followed by CR LF");
        return fail(KRVLocalizedNetworkError::httpError);
      }
      b = b.subspan(1);
      --bytesRemainingInChunk;
    }
    if (bytesRemainingInChunk != 0) {
      Logger::verbose("Chunk spills over to next buffer. Remaining: " + std::to_string(bytesRemainingInChunk) +
                      " (incl CRLF).");
      return;
    }
    const SplitBytes split = splitOnFirstInstanceOf(b, HTTPSharedDeclarations::CHUNK_SEP);
    if (!split.first) {
      // The line goes on in the next read; only a line too long to be a
      // size line is refused now.
      if (b.size() > data_task_impl::kMaxChunkSizeLine) {
        Logger::error(ErrorMessage::EV_DATAPIPE_COULD_NOT_PARSE_CHUNK_SIZE);
        return fail(KRVLocalizedNetworkError::httpError);
      }
      Logger::verbose("HTTP could not determine chunk size. Wait for more data.");
      previousChunkData = std::vector<uint8_t>(b.begin(), b.end());
      return;
    }
    const std::optional<int64_t> size = data_task_impl::parseChunkSize(*split.first);
    if (!size || *size > INT64_MAX - 2) {
      Logger::error(ErrorMessage::EV_DATAPIPE_COULD_NOT_PARSE_CHUNK_SIZE);
      return fail(KRVLocalizedNetworkError::httpError);
    }
    Logger::verbose("New chunk size: " + std::to_string(*size) + " (sizeStr: " +
                    std::string(split.first->begin(), split.first->end()) + ")");
    const size_t lineLength = split.first->size() + HTTPSharedDeclarations::CHUNK_SEP.size();
    b = b.subspan(lineLength);
    if (*size == 0) {
      // Reusable only when the empty trailer section is all that followed.
      endedAtFraming_ = b.size() == 2 && b[0] == '\r' && b[1] == '\n';
      return updateHttpState(HttpTransactionState::readComplete, std::nullopt);
    }
    bytesRemainingInChunk = *size + 2;
  }
}

void KRVURLSessionDataTask::endOfStream() {
  if (!returnResponse) {
    logDataTaskError("Connection ended before the response header");
    return fail(KRVLocalizedNetworkError::connectionError);
  }
  if (returnResponse->contentIsChunked || returnResponse->contentLength) {
    logDataTaskError("Connection ended before the end of the body");
    return fail(KRVLocalizedNetworkError::connectionError);
  }
  // A body with neither framing ends with the connection.
  endedAtFraming_ = false;
  updateHttpState(HttpTransactionState::readComplete, std::nullopt);
}

bool KRVURLSessionDataTask::mayRetryOnFreshConnection() const {
  // Once: a connection lent again failed before any byte of its answer (the
  // server may have ended it while it was idle), for a request the server
  // may see twice.
  return completionHandler && !done.get() && !retried_ && canRetry() && tcpConnection &&
         tcpConnection->timesLent() > 1 && returnStats.totalBytesRecv == 0 && !returnResponse &&
         httpTransactionState_ != HttpTransactionState::readComplete && data_task_impl::isIdempotent(urlRequest);
}

void KRVURLSessionDataTask::retryOnFreshConnection() {
  Logger::debug("HTTP reused connection failed before any byte of the answer; trying once more on a new one.");
  retried_ = true;
  // Kept until the task goes, so that no later connection has its address
  // and the failed one's late events stay told apart.
  retiredConnection_ = tcpConnection;
  handBack(true);
  httpTransactionState_ = HttpTransactionState::uninitialized;
  isReadyForRead = false;
  requestData.reset();
  payloadData.reset();
  dynamicPayload = false;
  bytesRemainingInWrite = 0;
  returnStats = HttpConnectionStatistics();
  startHttpWriteTime.reset();
  headerBytes_.clear();
  freshConnection_ = true;
  connectToHost();
}

void KRVURLSessionDataTask::setComplete(bool withResponse, std::optional<KRVLocalizedNetworkError> error) {
  if (!completionHandler) {
    Logger::debug("HTTP setComplete called multiple times");
    return;
  }
  if (done.get()) {
    // Cancelled or closed: no completion; the queued hand-back follows.
    completionHandler = nullptr;
    return;
  }
  if (!error) {
    Logger::debug("HTTP dataTask complete, sent: " + std::to_string(returnStats.totalBytesSent) + " bytes, recv: " +
                  std::to_string(returnStats.totalBytesRecv) + " bytes, totalTime: " +
                  describing(returnStats.totalTime) + " sec, transferTime: " + describing(returnStats.transferTime) +
                  " sec.");
  }
  const bool reusable = !error && endedAtFraming_ && returnResponse && !data_task_impl::saysClose(*returnResponse);
  handBack(!reusable);
  // A failure still hands over the header parsed so far, without totals.
  if (withResponse && returnResponse) returnResponse->stats = std::make_shared<HttpConnectionStatistics>(returnStats);
  std::optional<HttpConnectionResponse> response = returnResponse;
  CompletionHandler handler = std::move(completionHandler);
  completionHandler = nullptr;
  handler(returnData, std::move(response), error);
}

}  // namespace krv::support
