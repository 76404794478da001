// ZiplogUploadRetryTask: the reporting controller's reminder that asks the
// application, every 30 minutes (the first time at once), to retry the log
// uploads that failed earlier; the application answers by handing the failed
// archives back to the log collector. Without a connected application the
// request does nothing.
//
// Owned by the reporting controller, which starts it when the tunnel
// connects or reporting is switched on and stops it when reporting stops;
// start, stop and the ticks run on the main queue.
#pragma once

#include <functional>
#include <memory>

#include "reporting/pipeline/repeating_task.h"

namespace krv::reporting {

class ZiplogUploadRetryTask {
 public:
  static constexpr int64_t kRetryIntervalSeconds = 1800;
  using RetryRequest = std::function<void()>;

  // The request goes to the application (periodicFailedLogUploadRetry)
  // unless `request` replaces it (tests).
  explicit ZiplogUploadRetryTask(RetryRequest request = nullptr);
  ZiplogUploadRetryTask(const ZiplogUploadRetryTask&) = delete;
  ZiplogUploadRetryTask& operator=(const ZiplogUploadRetryTask&) = delete;

  void start();
  void stop();
  bool ziplogUploaderStarted() const { return ziplogUploaderStarted_; }
  const RepeatingTask* zipLogUploadTask() const { return zipLogUploadTask_.get(); }

 private:
  const RetryRequest request_;
  std::unique_ptr<RepeatingTask> zipLogUploadTask_;
  bool ziplogUploaderStarted_ = false;
};

}  // namespace krv::reporting
