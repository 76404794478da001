// KRVURLSession: the front of the system's own HTTP/1.1 client. Callers (the
// reporting and log uploads, the bandwidth and HTTP tests) build a UrlRequest
// with the operations of http_vocabulary.h, create a session from a
// KRVURLSessionConfiguration and ask it for a task: a data task for an
// ordinary exchange, an upload task for a body in memory, or an upload task
// for a file. The session only creates and configures tasks; the caller
// starts one and gets its outcome once through the completion handler.
//
// A session holds nothing that changes after its creation; its tasks share
// its connection facade (and with it the pool), also after the session is
// gone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/http/krv_url_session_configuration.h"
#include "support/http/session/krv_url_session_data_task.h"
#include "support/http/session/krv_url_stream_session_data_task.h"

namespace krv::support {

class TcpConnectionFacade;

class KRVURLSession {
 public:
  // The most response-body bytes a task keeps for its caller.
  static constexpr int64_t MAX_RETURN_BYTES = 1000000;
  // No limit, as a download or return count.
  static constexpr int64_t ALL_BYTES = -1;

  explicit KRVURLSession(const KRVURLSessionConfiguration& configuration);

  // A data task with the two limits; null for a request without URL or host.
  std::shared_ptr<KRVURLSessionDataTask> dataTask(const platform::UrlRequest& request, int64_t downloadBytes,
                                                  int64_t returnBytes,
                                                  KRVURLSessionDataTask::CompletionHandler completionHandler);
  // A data task for a copy of the request with `body` as its body (the
  // caller's request is left unchanged); both limits 0, so it completes once
  // the response header has arrived.
  std::shared_ptr<KRVURLSessionDataTask> uploadTask(const platform::UrlRequest& request, std::vector<uint8_t> body,
                                                    KRVURLSessionDataTask::CompletionHandler completionHandler);
  // An upload of the file at the path, `fileSize` bytes announced; both
  // limits 0. Null when the file cannot be opened.
  std::shared_ptr<KRVURLStreamSessionDataTask> uploadTask(const platform::UrlRequest& request,
                                                          const std::string& fromFilePath, uint64_t fileSize,
                                                          KRVURLSessionDataTask::CompletionHandler completionHandler);

  const KRVURLSessionConfiguration configuration;
  const std::shared_ptr<TcpConnectionFacade> connectionFacade;
};

}  // namespace krv::support
