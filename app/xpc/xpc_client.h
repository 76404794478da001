// KRVXPCClient: the application's one connection to the extension's local
// service (<service root>/xpc/extension.sock, the root from $KRV_SERVICE_ROOT,
// else /run/krv). It opens the connection on first use, and only once the
// extension is known to be present; it exports the application's own service
// (the 12 methods the extension calls back) and hands out synchronous and
// asynchronous proxies of the extension's service. Any interruption,
// invalidation or proxy error drops the connection; the next request opens a
// new one. The client itself keeps no retry timer: its connection observers
// (the service watch, xpc/service_watch.h) hear of every connection it opens
// and every one that ends, and reopen it in the background.
//
// The peer check in place of a code signature: the server's kernel
// credentials (SO_PEERCRED) must be uid 0 or the install manifest's
// "ExtensionUid=". A desktop user cannot read a root process's
// /proc/<pid>/exe, so the daemon is trusted by its uid and its root-owned
// folder. A refused server is dropped at once and tried again at the next
// request.
//
// Thread rules: start, stop and the proxy operations read and change the
// client's state under its mutex, which is never held across a call or a
// connect's wait; a synchronous call blocks its caller for at most
// xpcClientConstants().syncCallBound.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/xpc/extension_proxy.h"
#include "platform/xpc/xpc_connection.h"

namespace krv::app {

// The client's bounds; tests shorten them.
struct XpcClientConstants {
  std::chrono::milliseconds syncCallBound{2000};
};
XpcClientConstants& xpcClientConstants();

// Whether the extension is present: the extension launcher's extensionPresent.
// Until the launcher installs itself, NoExtensionPresence answers "absent".
class ExtensionPresence {
 public:
  virtual ~ExtensionPresence() = default;
  virtual bool extensionPresent() = 0;
};
class NoExtensionPresence final : public ExtensionPresence {
 public:
  bool extensionPresent() override { return false; }
};
// Null restores NoExtensionPresence.
void setExtensionPresence(std::shared_ptr<ExtensionPresence> presence);

// The application's service on one connection: the exported object
// (KRVXPCClientProtocolImpl) handles the extension's calls on the
// connection's queue. The factory makes one per connection.
class XpcClientExports {
 public:
  virtual ~XpcClientExports() = default;
  virtual void handle(platform::xpc::Incoming& call) = 0;
};
using XpcClientExportsFactory = std::function<std::shared_ptr<XpcClientExports>()>;
// Without a factory the connection exports nothing: every call of the
// extension is refused.
void setXpcClientExportsFactory(XpcClientExportsFactory factory);

// The uids a server may have: 0 and "ExtensionUid=" of the install manifest.
std::optional<uid_t> manifestExtensionUid(const std::string& manifestPath);

class KRVXPCClient {
 public:
  using ProxyErrorHandler = std::function<void(const XpcProxyError&)>;
  using ProxyContextErrorHandler = std::function<void(const XpcProxyError&, std::shared_ptr<void> context)>;

  // The process's client, created on first use (not started).
  static KRVXPCClient& sharedInstance();

  KRVXPCClient();
  ~KRVXPCClient();
  KRVXPCClient(const KRVXPCClient&) = delete;
  KRVXPCClient& operator=(const KRVXPCClient&) = delete;

  // Opens the connection when the extension is present and the client is not
  // started; otherwise nothing.
  void start();
  // Clears started, invalidates and drops the connection.
  void stop();
  bool isStarted();
  std::shared_ptr<platform::xpc::Connection> connection();

  // A synchronous proxy, or null while the extension is not present or the
  // connection cannot be opened (nothing is logged then).
  std::shared_ptr<KRVXPCExtensionProxy> getRemoteClient();
  // An asynchronous proxy whose failures also reach `handler` (on the
  // connection's queue), or null.
  std::shared_ptr<KRVXPCExtensionProxy> getAsyncRemoteClient(ProxyErrorHandler handler);
  std::shared_ptr<KRVXPCExtensionProxy> getAsyncRemoteClient(ProxyContextErrorHandler handler,
                                                             std::shared_ptr<void> context);

  // A uid trusted besides 0 and the manifest's (the test application's
  // --extension-uid).
  void setTrustedExtensionUid(std::optional<uid_t> uid);

  // Told `true` when the client opened a connection and `false` when its
  // current connection ended or failed a call (not at stop()), on the thread
  // where that happened, without the client's lock held.
  using ConnectionObserver = std::function<void(bool opened)>;
  using ObserverToken = uint64_t;
  ObserverToken addConnectionObserver(ConnectionObserver observer);
  void removeConnectionObserver(ObserverToken token);

 private:
  std::shared_ptr<KRVXPCExtensionProxy> makeProxy(bool synchronous, ProxyErrorHandler extra);

  // Shared with the connection's handlers, which may outlive the client.
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace krv::app
