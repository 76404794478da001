// DaemonActivationProbe: the system-extension request manager of this
// platform. The extension is the daemon krv-extensiond, which the package
// installs and the system starts; an application cannot install, approve or
// replace it. So an activation request only finds out whether the daemon
// runs and accepts this application: its local service
// ("<service root>/xpc/extension.sock") answers a call of this process (and
// its server is root or the install manifest's "ExtensionUid="). Then the
// request finishes with result 0. When no daemon answers, the request
// reports that it needs the user's approval (once), then watches
// "<service root>/xpc" with inotify (its parents while it is missing, and
// again every `recheck`, since a socket is made before it listens) and
// finishes as soon as the service accepts. A deactivation request fails
// (code 1): the package removes the daemon.
//
// The replacement question is never asked: the daemon's version is the
// package's business.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/sysext/extension_request_manager.h"

namespace krv::app {

class DaemonActivationProbe final : public ExtensionRequestManager {
 public:
  struct Options {
    std::string serviceRoot;  // empty: extensionServiceRoot()
    std::chrono::milliseconds callBound{2000};
    std::chrono::milliseconds recheck{1000};
  };

  DaemonActivationProbe();
  explicit DaemonActivationProbe(Options options);
  // Ends the waits of requests still open; they get no further callback.
  ~DaemonActivationProbe() override;
  DaemonActivationProbe(const DaemonActivationProbe&) = delete;
  DaemonActivationProbe& operator=(const DaemonActivationProbe&) = delete;

  void submitRequest(const SystemExtensionRequest& request, std::weak_ptr<ExtensionRequestDelegate> delegate,
                     dispatch::QueuePtr queue) override;

  // Whether the daemon's local service accepts this process now.
  bool serviceAccepts() const;

 private:
  void wait(const SystemExtensionRequest& request, const std::weak_ptr<ExtensionRequestDelegate>& delegate,
            const dispatch::QueuePtr& queue);

  Options options_;
  int wakeFd_ = -1;  // readable once the probe ends
  std::mutex mu_;
  std::vector<std::thread> waits_;  // under mu_
};

}  // namespace krv::app
