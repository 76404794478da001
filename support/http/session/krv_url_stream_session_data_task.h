// KRVURLStreamSessionDataTask: the upload of a file as the body of one
// HTTP/1.1 request (the log upload), the twin of KRVURLSessionDataTask:
// queue, connection handling, states, the response and the completion are
// that task's. The file is read from its input stream in pieces of at most
// 1,048,576 bytes, one piece held at a time, the first travelling with the
// header; the size given at creation is announced as the content length
// and no piece goes past it. A file that ends before the announced size
// fails the exchange with httpError at once (the connection is not lent
// again). The stream is opened when the request is built and closed after
// the last piece or a failed read.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/stream/file_input_stream.h"
#include "support/http/session/krv_url_session_data_task.h"

namespace krv::support {

class KRVURLStreamSessionDataTask final : public KRVURLSessionDataTask {
 public:
  static constexpr int64_t MAX_UPLOAD_BYTES = 1048576;

  // Null for a request without URL or host ("Request URL is empty"), a
  // missing stream or a size beyond 2^63 - 1.
  static std::shared_ptr<KRVURLStreamSessionDataTask> make(std::shared_ptr<TcpConnectionFacade> connectionFacade,
                                                           const KRVURLSessionConfiguration& sessionConfig,
                                                           const platform::UrlRequest& urlRequest,
                                                           std::unique_ptr<platform::FileInputStream> istream,
                                                           uint64_t fileSize, CompletionHandler completionHandler);

 private:
  KRVURLStreamSessionDataTask(std::shared_ptr<TcpConnectionFacade> connectionFacade,
                              const KRVURLSessionConfiguration& sessionConfig, const platform::UrlRequest& urlRequest,
                              std::unique_ptr<platform::FileInputStream> istream, uint64_t fileSize,
                              CompletionHandler completionHandler);

  void logConnecting(int64_t port, bool useTls) override;
  void sendRequest() override;
  void writeRequestData() override;
  bool canRetry() const override { return false; }
  // One piece of at most maxBytes: empty when the file has no more, none on
  // a read failure.
  std::optional<std::vector<uint8_t>> readFileChunk(int64_t maxBytes);
  void failReading();

  const int64_t maxUploadBytes = MAX_UPLOAD_BYTES;
  const uint64_t totalFileSize;
  std::unique_ptr<platform::FileInputStream> istream;
};

}  // namespace krv::support
