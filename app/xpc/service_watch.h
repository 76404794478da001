// KRVServiceWatch: whether the extension's local service is there, as the
// application learns it from its XPC client, and its return after the daemon
// was stopped, killed or restarted.
//
// The client's connection ends when the daemon exits: the watch then opens a
// connection again at once (a connection dropped for one failed call finds
// the service still there), and when that fails it tells its owner the
// service went away and tries again every kServiceRetryMs until a connection
// opens, which it tells as the service's return. A connection that ends
// within kServiceRetryMs of the last end is not opened again at once, so a
// service that hangs up on this application is tried once per interval, not
// in a loop. A connection that some other request of the application opened
// also counts as the return.
//
// Owned by the connection model. Everything runs on the main queue of the
// process dispatcher; the client's observer, called on any thread, moves
// there. The intervals run on the process clock (virtual in tests).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/xpc/xpc_client.h"

namespace krv::dispatch {
class Timer;
}

namespace krv::app {

inline constexpr uint64_t kServiceRetryMs = 1000;

class KRVServiceWatch : public std::enable_shared_from_this<KRVServiceWatch> {
 public:
  struct Owner {
    std::function<void()> serviceWentAway;
    std::function<void()> serviceCameBack;
  };

  // Observes `client` (the process's client unless given) from now on.
  static std::shared_ptr<KRVServiceWatch> start(Owner owner, KRVXPCClient* client = nullptr);
  ~KRVServiceWatch();
  KRVServiceWatch(const KRVServiceWatch&) = delete;
  KRVServiceWatch& operator=(const KRVServiceWatch&) = delete;

  // True from the moment the service was found gone until a connection opens.
  bool serviceAway() const { return away_; }

 private:
  KRVServiceWatch(Owner owner, KRVXPCClient& client) : owner_(std::move(owner)), client_(client) {}
  void connectionChanged(bool opened);
  void connectionEnded();
  void tryAgain();
  void cameBack();

  Owner owner_;
  KRVXPCClient& client_;
  KRVXPCClient::ObserverToken token_ = 0;
  bool away_ = false;
  std::optional<uint64_t> lastEndMs_;  // monotonic, of the last end that was answered
  std::unique_ptr<dispatch::Timer> retryTimer_;
};

}  // namespace krv::app
