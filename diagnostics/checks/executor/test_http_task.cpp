#include "diagnostics/checks/executor/test_http_task.h"

#include "support/http/session/krv_url_session_data_task.h"

namespace krv::diagnostics {

namespace {

class DataTask final : public TestHttpTask {
 public:
  explicit DataTask(std::shared_ptr<support::KRVURLSessionDataTask> task) : task_(std::move(task)) {}
  void start() override { task_->start(); }
  void cancel() override { task_->cancel(); }
  void close() override { task_->close(); }

 private:
  const std::shared_ptr<support::KRVURLSessionDataTask> task_;
};

}  // namespace

std::shared_ptr<TestHttpTask> wrapDataTask(std::shared_ptr<support::KRVURLSessionDataTask> task) {
  if (!task) return nullptr;
  return std::make_shared<DataTask>(std::move(task));
}

}  // namespace krv::diagnostics
