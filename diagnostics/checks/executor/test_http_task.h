// TestHttpTask: one HTTP exchange as the diagnostic tests drive it (the
// latency, download, upload and HTTP tests): started once, then cancelled
// (an error ended it) or closed (its outcome is known, or the test gave
// up). The HTTP client's data task in production (wrapDataTask); tests hand
// in scripted exchanges.
#pragma once

#include <memory>

namespace krv::support {
class KRVURLSessionDataTask;
}  // namespace krv::support

namespace krv::diagnostics {

class TestHttpTask {
 public:
  virtual ~TestHttpTask() = default;
  virtual void start() = 0;
  virtual void cancel() = 0;
  virtual void close() = 0;
};

// The data task behind TestHttpTask; null for a null task.
std::shared_ptr<TestHttpTask> wrapDataTask(std::shared_ptr<support::KRVURLSessionDataTask> task);

}  // namespace krv::diagnostics
