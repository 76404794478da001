#include "app/xpc/xpc_client.h"

#include <fstream>
#include <map>
#include <vector>

#include "app/log/event_log.h"
#include "extension/xpc/interface/xpc_interface.h"

namespace krv::app {

namespace x = platform::xpc;

namespace {

struct ClientHooks {
  std::mutex mu;
  std::shared_ptr<ExtensionPresence> presence;
  XpcClientExportsFactory exports;
};

ClientHooks& clientHooks() {
  static ClientHooks hooks;
  return hooks;
}

bool extensionIsPresent() {
  std::shared_ptr<ExtensionPresence> presence;
  {
    std::lock_guard<std::mutex> g(clientHooks().mu);
    presence = clientHooks().presence;
  }
  return presence && presence->extensionPresent();
}

XpcClientExportsFactory exportsFactory() {
  std::lock_guard<std::mutex> g(clientHooks().mu);
  return clientHooks().exports;
}

}  // namespace

XpcClientConstants& xpcClientConstants() {
  static XpcClientConstants constants;
  return constants;
}

void setExtensionPresence(std::shared_ptr<ExtensionPresence> presence) {
  std::lock_guard<std::mutex> g(clientHooks().mu);
  clientHooks().presence = std::move(presence);
}

void setXpcClientExportsFactory(XpcClientExportsFactory factory) {
  std::lock_guard<std::mutex> g(clientHooks().mu);
  clientHooks().exports = std::move(factory);
}

std::optional<uid_t> manifestExtensionUid(const std::string& manifestPath) {
  std::ifstream file(manifestPath);
  std::string line;
  std::optional<uid_t> uid;
  while (std::getline(file, line)) {
    if (line.rfind("ExtensionUid=", 0) != 0) continue;
    const std::string digits = line.substr(13);
    if (!digits.empty() && digits.size() < 10 && digits.find_first_not_of("0123456789") == std::string::npos)
      uid = static_cast<uid_t>(std::stoul(digits));
  }
  return uid;
}

// Lock rules: `mu` guards `started`, `connection`, `extraTrustedUid` and the
// observers and is held only to read or swap them; `startMu` makes one start
// at a time and is never taken while `mu` is held.
struct KRVXPCClient::Core : std::enable_shared_from_this<KRVXPCClient::Core> {
  std::mutex mu;
  bool started = false;
  std::shared_ptr<x::Connection> connection;
  std::optional<uid_t> extraTrustedUid;
  std::map<ObserverToken, std::shared_ptr<const ConnectionObserver>> observers;
  ObserverToken nextToken = 1;
  std::mutex startMu;

  void tellObservers(bool opened) {
    std::vector<std::shared_ptr<const ConnectionObserver>> now;
    {
      std::lock_guard<std::mutex> g(mu);
      for (const auto& [token, observer] : observers) now.push_back(observer);
    }
    for (const auto& observer : now) (*observer)(opened);
  }

  bool trusted(uid_t uid) {
    if (uid == 0) return true;
    {
      std::lock_guard<std::mutex> g(mu);
      if (extraTrustedUid && *extraTrustedUid == uid) return true;
    }
    const auto fromManifest = manifestExtensionUid(installManifestPath());
    return fromManifest && *fromManifest == uid;
  }

  void start() {
    std::lock_guard<std::mutex> one(startMu);
    if (!extensionIsPresent()) return;
    {
      std::lock_guard<std::mutex> g(mu);
      if (started) return;
    }
    const std::string path = xpcServiceSocketPath();
    auto fresh = x::connectToService(path);
    if (!fresh) {
      KRVEventLog::instance().warning("Failed to connect to the extension's service at " + path);
      return;
    }
    if (!trusted(fresh->peer().uid)) {
      KRVEventLog::instance().error("Refused the extension's service: its uid " + std::to_string(fresh->peer().uid) +
                                    " is not the extension's");
      fresh->invalidate();
      return;
    }
    if (const auto factory = exportsFactory()) {
      if (std::shared_ptr<XpcClientExports> exported = factory()) {
        fresh->setExportedSchema(xpcClientSchema());
        fresh->setHandler([exported](x::Incoming& call) { exported->handle(call); });
      }
    }
    std::weak_ptr<Core> weakCore = weak_from_this();
    std::weak_ptr<x::Connection> weakConnection = fresh;
    fresh->setInvalidationHandler([weakCore, weakConnection] {
      const auto core = weakCore.lock();
      const auto ended = weakConnection.lock();
      if (core && ended) core->ended(ended);
    });
    fresh->resume();
    {
      std::lock_guard<std::mutex> g(mu);
      connection = std::move(fresh);
      started = true;
    }
    tellObservers(true);
  }

  void stop() {
    std::shared_ptr<x::Connection> dropped;
    {
      std::lock_guard<std::mutex> g(mu);
      started = false;
      dropped = std::move(connection);
    }
    if (dropped) dropped->invalidate();
  }

  // A connection ended or failed a call: it stops the client only while it is
  // still the current one, so the late end of an old connection leaves a
  // newer one alone.
  void ended(const std::shared_ptr<x::Connection>& which) {
    std::shared_ptr<x::Connection> dropped;
    {
      std::lock_guard<std::mutex> g(mu);
      if (connection != which) return;
      started = false;
      dropped = std::move(connection);
    }
    dropped->invalidate();
    tellObservers(false);
  }

  std::shared_ptr<x::Connection> currentOrStart() {
    {
      std::lock_guard<std::mutex> g(mu);
      if (started) return connection;
    }
    start();
    std::lock_guard<std::mutex> g(mu);
    return started ? connection : nullptr;
  }
};

KRVXPCClient& KRVXPCClient::sharedInstance() {
  static KRVXPCClient* const client = new KRVXPCClient();
  return *client;
}

KRVXPCClient::KRVXPCClient() : core_(std::make_shared<Core>()) {}

KRVXPCClient::~KRVXPCClient() { core_->stop(); }

void KRVXPCClient::start() { core_->start(); }
void KRVXPCClient::stop() { core_->stop(); }

bool KRVXPCClient::isStarted() {
  std::lock_guard<std::mutex> g(core_->mu);
  return core_->started;
}

std::shared_ptr<x::Connection> KRVXPCClient::connection() {
  std::lock_guard<std::mutex> g(core_->mu);
  return core_->connection;
}

void KRVXPCClient::setTrustedExtensionUid(std::optional<uid_t> uid) {
  std::lock_guard<std::mutex> g(core_->mu);
  core_->extraTrustedUid = uid;
}

KRVXPCClient::ObserverToken KRVXPCClient::addConnectionObserver(ConnectionObserver observer) {
  std::lock_guard<std::mutex> g(core_->mu);
  const ObserverToken token = core_->nextToken++;
  core_->observers[token] = std::make_shared<const ConnectionObserver>(std::move(observer));
  return token;
}

void KRVXPCClient::removeConnectionObserver(ObserverToken token) {
  std::lock_guard<std::mutex> g(core_->mu);
  core_->observers.erase(token);
}

std::shared_ptr<KRVXPCExtensionProxy> KRVXPCClient::makeProxy(bool synchronous, ProxyErrorHandler extra) {
  auto connection = core_->currentOrStart();
  if (!connection) return nullptr;
  std::weak_ptr<Core> weakCore = core_;
  std::weak_ptr<x::Connection> weakConnection = connection;
  auto onError = [weakCore, weakConnection, synchronous, extra = std::move(extra)](const XpcProxyError& error) {
    const auto core = weakCore.lock();
    const auto failed = weakConnection.lock();
    if (core && failed) core->ended(failed);
    KRVEventLog::instance().error(std::string(synchronous ? "Error with synchronous XPC Client "
                                                          : "Error with asynchronous XPC Client ") +
                                  error.localizedDescription());
    if (extra) extra(error);
  };
  return std::make_shared<KRVXPCExtensionProxy>(std::move(connection), synchronous,
                                                xpcClientConstants().syncCallBound, std::move(onError));
}

std::shared_ptr<KRVXPCExtensionProxy> KRVXPCClient::getRemoteClient() { return makeProxy(true, nullptr); }

std::shared_ptr<KRVXPCExtensionProxy> KRVXPCClient::getAsyncRemoteClient(ProxyErrorHandler handler) {
  return makeProxy(false, std::move(handler));
}

std::shared_ptr<KRVXPCExtensionProxy> KRVXPCClient::getAsyncRemoteClient(ProxyContextErrorHandler handler,
                                                                         std::shared_ptr<void> context) {
  return makeProxy(false, [handler = std::move(handler), context = std::move(context)](const XpcProxyError& error) {
    if (handler) handler(error, context);
  });
}

}  // namespace krv::app
