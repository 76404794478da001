#include "reporting/logs/upload/ziplog_upload_retry_task.h"

#include "extension/xpc/app_requests.h"
#include "support/logging/logger.h"

namespace krv::reporting {

ZiplogUploadRetryTask::ZiplogUploadRetryTask(RetryRequest request)
    : request_(request ? std::move(request) : RetryRequest([] { xpcClientPeriodicFailedLogUploadRetry(); })) {}

void ZiplogUploadRetryTask::start() {
  if (ziplogUploaderStarted_) return;
  support::Logger::debug("Starting startZipLogUploadTask::start at interval 1800 seconds.");
  zipLogUploadTask_ = std::make_unique<RepeatingTask>(kRetryIntervalSeconds, request_);
  zipLogUploadTask_->start();
  ziplogUploaderStarted_ = true;
}

void ZiplogUploadRetryTask::stop() {
  if (zipLogUploadTask_) zipLogUploadTask_->stop();
  ziplogUploaderStarted_ = false;
}

}  // namespace krv::reporting
