#include "support/http/session/krv_url_session.h"

#include "support/tcp/tcp_connection_pool.h"

namespace krv::support {

KRVURLSession::KRVURLSession(const KRVURLSessionConfiguration& configuration)
    : configuration(configuration), connectionFacade(std::make_shared<TcpConnectionFacade>(configuration)) {}

std::shared_ptr<KRVURLSessionDataTask> KRVURLSession::dataTask(
    const platform::UrlRequest& request, int64_t downloadBytes, int64_t returnBytes,
    KRVURLSessionDataTask::CompletionHandler completionHandler) {
  auto task = KRVURLSessionDataTask::make(connectionFacade, configuration, request, std::move(completionHandler));
  if (!task) return nullptr;
  task->setMaxDownloadBytes(downloadBytes);
  task->setMaxReturnBytes(returnBytes);
  return task;
}

std::shared_ptr<KRVURLSessionDataTask> KRVURLSession::uploadTask(
    const platform::UrlRequest& request, std::vector<uint8_t> body,
    KRVURLSessionDataTask::CompletionHandler completionHandler) {
  platform::UrlRequest copy = request;
  copy.httpBody = std::move(body);
  auto task = KRVURLSessionDataTask::make(connectionFacade, configuration, copy, std::move(completionHandler));
  if (!task) return nullptr;
  task->setMaxDownloadBytes(0);
  task->setMaxReturnBytes(0);
  return task;
}

std::shared_ptr<KRVURLStreamSessionDataTask> KRVURLSession::uploadTask(
    const platform::UrlRequest& request, const std::string& fromFilePath, uint64_t fileSize,
    KRVURLSessionDataTask::CompletionHandler completionHandler) {
  std::unique_ptr<platform::FileInputStream> stream = platform::FileInputStream::make(fromFilePath);
  if (!stream) return nullptr;
  auto task = KRVURLStreamSessionDataTask::make(connectionFacade, configuration, request, std::move(stream), fileSize,
                                                std::move(completionHandler));
  if (!task) return nullptr;
  task->setMaxDownloadBytes(0);
  task->setMaxReturnBytes(0);
  return task;
}

}  // namespace krv::support
