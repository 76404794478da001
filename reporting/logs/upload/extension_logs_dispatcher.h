// ExtensionLogsDispatcher: uploads one log archive to the reporting server's
// log address with the extension's own HTTP client and tells a completion
// callback the outcome, exactly once. The log collector makes one dispatcher
// per upload. All dispatchers share one serial queue,
// "tessaru.datapipe.logDispatch", where the upload starts, its answer is
// handled and the callback runs.
//
// The request is a POST of the file as "application/octet-stream" with the
// Basic credentials of the PID and the reporting token, over a connection
// that must present the configured certificate thumbprint: an address that
// is not https, or no URL at all, is refused before any connection (result
// -2), as are a missing PID, token or thumbprint. The credentials are never
// logged.
//
// Results: -2 the upload could not start, -1 the exchange failed, 0 neither
// a response nor an error, otherwise the HTTP status code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/dispatch.h"

namespace krv::support {
class KRVURLSession;
class KRVURLStreamSessionDataTask;
}  // namespace krv::support

namespace krv::reporting {

class ExtensionLogsDispatcher : public std::enable_shared_from_this<ExtensionLogsDispatcher> {
 public:
  static constexpr char kQueueLabel[] = "tessaru.datapipe.logDispatch";
  static constexpr int kResultNotStarted = -2;
  static constexpr int kResultTransportError = -1;
  static constexpr int kResultNoResponse = 0;
  static constexpr double kTunnelIOTimeoutSeconds = 180;

  // (result, destination, source path, copy path)
  using CompletionCB =
      std::function<void(int64_t result, const std::string& destination, const std::string& srcPath,
                         const std::string& tmpPath)>;

  static std::shared_ptr<ExtensionLogsDispatcher> init();
  ~ExtensionLogsDispatcher();

  // Stores the values, then starts the upload on the shared queue and
  // returns at once.
  void uploadLogFile(const std::string& destination, const std::string& srcPath, const std::string& tmpPath,
                     uint64_t fileSize, CompletionCB completion);
  // Starts the upload with the stored values (on the shared queue): 0 when
  // started, -2 when it cannot start.
  int64_t dispatchUpload();
  // Closes and drops the task; drops the callback, the destination, the
  // source path and the session.
  void reset();

  // The shared queue (created on first use; null without a dispatcher).
  static dispatch::QueuePtr sharedQueue();

 private:
  ExtensionLogsDispatcher() = default;
  void handleCompletion(std::optional<int64_t> statusCode, bool transportError, const std::string& errorText);
  void finish(int64_t result);

  std::shared_ptr<support::KRVURLSession> urlSession;
  std::shared_ptr<support::KRVURLStreamSessionDataTask> uploadTask;
  CompletionCB completionCB;
  std::optional<std::string> destinationURL;
  std::optional<std::string> srcPath;
  std::optional<std::string> tmpPath;
  uint64_t fileSize = 0;
};

}  // namespace krv::reporting
