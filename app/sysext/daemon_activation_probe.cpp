#include "app/sysext/daemon_activation_probe.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "app/xpc/xpc_client.h"
#include "extension/xpc/interface/xpc_interface.h"
#include "platform/xpc/xpc_connection.h"

namespace krv::app {

namespace {

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder to watch for the socket: "<root>/xpc" when it exists, else the
// nearest of its parents that does (where it will appear).
std::string watchTarget(std::string at) {
  while (at.size() > 1 && !isFolder(at)) {
    const size_t slash = at.rfind('/');
    at = slash == 0 || slash == std::string::npos ? std::string("/") : at.substr(0, slash);
  }
  return at;
}

template <typename Call>
void post(const dispatch::QueuePtr& queue, const std::weak_ptr<ExtensionRequestDelegate>& delegate, Call call) {
  if (!queue) return;
  (void)queue->async([delegate, call] {
    if (const auto d = delegate.lock()) call(*d);
  });
}

}  // namespace

DaemonActivationProbe::DaemonActivationProbe() : DaemonActivationProbe(Options{}) {}

DaemonActivationProbe::DaemonActivationProbe(Options options) : options_(std::move(options)) {
  if (options_.serviceRoot.empty()) options_.serviceRoot = extensionServiceRoot();
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

DaemonActivationProbe::~DaemonActivationProbe() {
  const uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
  std::vector<std::thread> waits;
  {
    std::lock_guard<std::mutex> g(mu_);
    waits.swap(waits_);
  }
  for (std::thread& t : waits) t.join();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool DaemonActivationProbe::serviceAccepts() const {
  const std::shared_ptr<platform::xpc::Connection> connection =
      platform::xpc::connectToService(options_.serviceRoot + "/xpc/extension.sock");
  if (!connection) return false;
  const uid_t server = connection->peer().uid;
  const auto extensionUid = manifestExtensionUid(installManifestPath());
  if (server != 0 && !(extensionUid && *extensionUid == server)) {
    connection->invalidate();
    return false;
  }
  connection->resume();
  // Any answer (a reply, or a refusal of the call) means the service took
  // this process as its application; a refused peer is hung up on.
  const platform::xpc::CallResult result = connection->callSync(
      "CheckPersistentConfigOption:withReply:", platform::xpc::Value::array({"krv"}), options_.callBound);
  connection->invalidate();
  return result.status == platform::xpc::CallStatus::Ok || result.status == platform::xpc::CallStatus::Refused;
}

void DaemonActivationProbe::submitRequest(const SystemExtensionRequest& request,
                                          std::weak_ptr<ExtensionRequestDelegate> delegate, dispatch::QueuePtr queue) {
  if (!request.install) {
    post(queue, delegate, [request](ExtensionRequestDelegate& d) {
      d.didFailWithError(request, ExtensionRequestError{kOSSystemExtensionErrorUnknown,
                                                        "The daemon is removed by its package, not by the application."});
    });
    return;
  }
  std::lock_guard<std::mutex> g(mu_);
  waits_.emplace_back([this, request, delegate, queue] { wait(request, delegate, queue); });
}

void DaemonActivationProbe::wait(const SystemExtensionRequest& request,
                                 const std::weak_ptr<ExtensionRequestDelegate>& delegate,
                                 const dispatch::QueuePtr& queue) {
  auto finished = [&] {
    post(queue, delegate, [request](ExtensionRequestDelegate& d) {
      d.didFinishWithResult(request, kOSSystemExtensionRequestCompleted);
    });
  };
  if (serviceAccepts()) {
    finished();
    return;
  }
  post(queue, delegate, [request](ExtensionRequestDelegate& d) { d.requestNeedsUserApproval(request); });
  const std::string folder = options_.serviceRoot + "/xpc";
  const int events = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  std::string watched;
  int watch = -1;
  for (;;) {
    const std::string target = watchTarget(folder);
    if (events >= 0 && target != watched) {
      if (watch >= 0) ::inotify_rm_watch(events, watch);
      watch = ::inotify_add_watch(events, target.c_str(),
                                  IN_CREATE | IN_ATTRIB | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF);
      watched = target;
    }
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {events, POLLIN, 0}};
    const int n = ::poll(fds, events >= 0 ? 2 : 1, static_cast<int>(options_.recheck.count()));
    if (n > 0 && (fds[0].revents & POLLIN)) break;  // the probe ends
    if (n > 0 && (fds[1].revents & POLLIN)) {
      char buffer[4096];
      while (::read(events, buffer, sizeof buffer) > 0) {
      }
    }
    if (serviceAccepts()) {
      finished();
      break;
    }
  }
  if (events >= 0) ::close(events);
}

}  // namespace krv::app
