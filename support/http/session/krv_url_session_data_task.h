// KRVURLSessionDataTask: one HTTP/1.1 request and response of the system's
// own HTTP client over one TCP connection from the session's connection
// facade (plain, TLS or through the tunnel). The session creates it; the
// caller sets the byte limits, calls start() and gets exactly one
// completion with the body bytes kept (at most maxReturnBytes, as received:
// chunk framing and content encoding are left in), the parsed response
// header and an error case, unless it cancels or closes the task first.
//
// The task writes the request (optionally a body of maxWriteBytes made by
// repeating the request's body), reads the header (reads gather until
// CR LF CR LF, at most 8,192 bytes; interim 1xx answers before it are
// skipped) and then the body, in reads of up to 1 MiB, until the download
// limit, the declared length, the last chunk (each chunk's data must end in
// CR LF) or, without either framing, the peer's orderly end; an answer to
// HEAD, a 204 and a 304 have no body. A status code that is not three
// digits, or a switch of protocols, fails with httpError. A request that
// may be repeated (GET, HEAD, PUT, DELETE, OPTIONS, TRACE) over a
// connection lent again that fails before any byte of its answer is sent
// once more over a new connection: the server may have closed the idle one
// as the request went out. It keeps no timer: time limits belong to the
// connection. A connection goes back for reuse only when its body ended
// exactly at its framing and the server did not say "Connection: close";
// otherwise (a cut by the download limit, a failure, cancel, close, the
// task's destruction) it is handed back marked invalidate. Exactly one of
// completion, cancel, close and destruction hands it back.
//
// Every step runs on the task's serial queue "tessaru.dataTask-<host>";
// the connection's events only queue a state change there. cancel() and
// close() take effect at once from any thread and queue the hand-back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/url/url.h"
#include "support/http/http_connection_response.h"
#include "support/http/krv_localized_network_error.h"
#include "support/http/krv_url_session_configuration.h"
#include "support/http/tcp_connection.h"
#include "support/text/atomic_bool.h"

namespace krv::support {

class TcpConnectionFacade;

class KRVURLSessionDataTask : public TCPConnectionDelegate,
                              public std::enable_shared_from_this<KRVURLSessionDataTask> {
 public:
  using CompletionHandler = std::function<void(std::vector<uint8_t> data, std::optional<HttpConnectionResponse> response,
                                               std::optional<KRVLocalizedNetworkError> error)>;
  // The largest read of the body; the header's reads stay within 8,192
  // bytes. Reads of 8,192 bytes held a download to a tenth of curl's pace
  // over loopback: each read is a round of the connection's queues.
  static constexpr int64_t BODY_BYTES_PER_READ = 1048576;

  // Null, with "Request URL is empty" logged, for a request without URL or
  // host. Needs the process dispatcher for its queue.
  static std::shared_ptr<KRVURLSessionDataTask> make(std::shared_ptr<TcpConnectionFacade> connectionFacade,
                                                     const KRVURLSessionConfiguration& sessionConfig,
                                                     const platform::UrlRequest& urlRequest,
                                                     CompletionHandler completionHandler);
  ~KRVURLSessionDataTask() override;

  // Set before start().
  int64_t maxDownloadBytes() const { return maxDownloadBytes_; }
  void setMaxDownloadBytes(int64_t bytes) { maxDownloadBytes_ = bytes; }
  int64_t maxWriteBytes() const { return maxWriteBytes_; }
  void setMaxWriteBytes(int64_t bytes) { maxWriteBytes_ = bytes; }
  // ALL_BYTES and anything above MAX_RETURN_BYTES store MAX_RETURN_BYTES.
  int64_t maxReturnBytes() const { return maxReturnBytes_; }
  void setMaxReturnBytes(int64_t bytes);

  void start();
  // Stop at once without a completion; the connection is handed back
  // invalidated on the task's queue.
  void cancel();
  void close();

  HttpTransactionState httpTransactionState() const { return httpTransactionState_; }

  // --- TCPConnectionDelegate (the connection's threads) ---
  void didConnect(TCPConnection& sender, const std::optional<std::string>& remoteAddress) override;
  void readyForWrite(TCPConnection& sender) override;
  void readyForRead(TCPConnection& sender) override;
  void didFailWithError(TCPConnection& sender, std::optional<KRVLocalizedNetworkError> error) override;

  // Queues the state change on the task's queue.
  void updateHttpState(HttpTransactionState state, std::optional<KRVLocalizedNetworkError> error,
                       const TCPConnection* sender = nullptr);

 protected:
  KRVURLSessionDataTask(std::shared_ptr<TcpConnectionFacade> connectionFacade,
                        const KRVURLSessionConfiguration& sessionConfig, const platform::UrlRequest& urlRequest,
                        CompletionHandler completionHandler);

  // --- the steps, on the queue; the upload from a file replaces the three
  // that differ ---
  virtual void logConnecting(int64_t port, bool useTls);
  virtual void sendRequest();
  virtual void writeRequestData();
  void enqueue(void (KRVURLSessionDataTask::*step)());
  void enqueueWriteRequestData() { enqueue(&KRVURLSessionDataTask::writeRequestData); }
  // The write step's guards and one write of requestData: the bytes
  // written, with the unwritten tail kept (*whole false), or nothing when
  // the step ends here (skipped, or failed with connectionError).
  std::optional<int64_t> writePiece(bool* whole);
  // Requests the state `error` with the case.
  void fail(KRVLocalizedNetworkError error);
  // Whether a failed exchange may be tried once more on a new connection
  // (the upload from a file cannot: its stream has been read).
  virtual bool canRetry() const { return true; }
  void logDataTaskError(const char* text);
  void handBack(bool invalidate);

  int64_t maxDownloadBytes_ = -1;
  int64_t maxWriteBytes_ = -1;
  int64_t maxReturnBytes_ = 0;
  HttpTransactionState httpTransactionState_ = HttpTransactionState::uninitialized;
  const KRVURLSessionConfiguration sessionConfig;
  const std::shared_ptr<TcpConnectionFacade> connectionFacade;
  const platform::UrlRequest urlRequest;
  const platform::Url url;
  std::shared_ptr<PooledTCPConnection> tcpConnection;
  bool isReadyForRead = false;
  std::optional<std::string> setCookieRequest;  // never assigned: requests carry no cookie of the task's own
  std::optional<uint64_t> startConnectTime;     // monotonic ns
  std::optional<uint64_t> startHttpWriteTime;
  dispatch::QueuePtr queue;
  AtomicBool done{false};
  CompletionHandler completionHandler;
  std::vector<uint8_t> returnData;
  std::optional<HttpConnectionResponse> returnResponse;
  HttpConnectionStatistics returnStats;
  std::optional<KRVLocalizedNetworkError> returnError;  // never assigned
  std::optional<std::vector<uint8_t>> requestData;
  std::optional<std::vector<uint8_t>> payloadData;
  bool dynamicPayload = false;
  int64_t bytesRemainingInWrite = 0;
  uint64_t bytesRemainingLastLog;  // monotonic ns
  int64_t bytesPerRead;
  int64_t bytesDownloaded = 0;
  int64_t bytesRemainingInChunk = 0;
  std::optional<std::vector<uint8_t>> previousChunkData;

 private:
  void connectToHost();
  void handleHttpStateChange(HttpTransactionState state, std::optional<KRVLocalizedNetworkError> error);
  void readResponseData();
  // The body bytes of one read; false when the exchange ended.
  void takeBody(std::span<const uint8_t> body);
  // The header (and interim answers before it) from headerBytes_.
  void takeHeader();
  bool mayRetryOnFreshConnection() const;
  void retryOnFreshConnection();
  void walkChunks(std::span<const uint8_t> body);
  void endOfStream();
  void setComplete(bool withResponse, std::optional<KRVLocalizedNetworkError> error);

  std::vector<uint8_t> headerBytes_;  // the response's first bytes until CR LF CR LF
  bool endedAtFraming_ = false;       // the body ended exactly at its length or last chunk
  bool freshConnection_ = false;      // the next connection is a new one, not a pooled one
  bool retried_ = false;
  std::shared_ptr<PooledTCPConnection> retiredConnection_;
};

}  // namespace krv::support
