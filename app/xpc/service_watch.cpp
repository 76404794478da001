#include "app/xpc/service_watch.h"

#include "app/log/event_log.h"
#include "platform/dispatch/dispatch.h"
#include "core/clock.h"

namespace krv::app {

namespace {

dispatch::QueuePtr mainQueue() {
  dispatch::Dispatcher* d = dispatch::processDispatcher();
  return d ? d->mainQueue() : nullptr;
}

}  // namespace

std::shared_ptr<KRVServiceWatch> KRVServiceWatch::start(Owner owner, KRVXPCClient* client) {
  std::shared_ptr<KRVServiceWatch> watch(
      new KRVServiceWatch(std::move(owner), client ? *client : KRVXPCClient::sharedInstance()));
  std::weak_ptr<KRVServiceWatch> weak = watch;
  watch->token_ = watch->client_.addConnectionObserver([weak](bool opened) {
    const dispatch::QueuePtr main = mainQueue();
    if (!main) return;
    (void)main->async([weak, opened] {
      if (const auto self = weak.lock()) self->connectionChanged(opened);
    });
  });
  return watch;
}

KRVServiceWatch::~KRVServiceWatch() {
  client_.removeConnectionObserver(token_);
  if (retryTimer_) retryTimer_->cancel();
}

void KRVServiceWatch::connectionChanged(bool opened) {
  if (opened) {
    if (away_) cameBack();
    return;
  }
  // A late end of a connection the client has replaced already.
  if (client_.isStarted()) return;
  connectionEnded();
}

void KRVServiceWatch::connectionEnded() {
  if (away_) return;  // the retry runs already
  const uint64_t now = processClock().monotonicMs();
  const bool endedJustNow = lastEndMs_ && now - *lastEndMs_ < kServiceRetryMs;
  lastEndMs_ = now;
  if (!endedJustNow) {
    client_.start();
    if (client_.isStarted()) return;
  }
  away_ = true;
  KRVEventLog::instance().warning("The extension's service is not running; connecting to it again in the background.");
  if (owner_.serviceWentAway) owner_.serviceWentAway();
  dispatch::Dispatcher* d = dispatch::processDispatcher();
  if (!d || !away_) return;
  std::weak_ptr<KRVServiceWatch> weak = weak_from_this();
  retryTimer_ = d->createTimer(d->mainQueue(), kServiceRetryMs, kServiceRetryMs, [weak] {
    if (const auto self = weak.lock()) self->tryAgain();
  });
}

void KRVServiceWatch::tryAgain() {
  if (!away_) return;
  client_.start();
  if (client_.isStarted()) cameBack();
}

void KRVServiceWatch::cameBack() {
  away_ = false;
  if (retryTimer_) retryTimer_->cancel();
  retryTimer_.reset();
  KRVEventLog::instance().info("The extension's service is running again.");
  if (owner_.serviceCameBack) owner_.serviceCameBack();
}

}  // namespace krv::app
