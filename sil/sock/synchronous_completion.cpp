#include "sil/sock/synchronous_completion.h"

namespace SILSock {

SynchronousCompletion::SynchronousCompletion(CProvider* provider) {
  if (!provider) {
    status_ = kStatusSilInvalidArg;
    return;
  }
  status_ = provider->getCompletionContextFactory(&factory_);
  if (failed(status_)) {
    factory_ = nullptr;
    return;
  }
  context_ = factory_->createEventContext();
  status_ = context_ ? kStatusSuccess : kStatusSilUnusable;
}

SynchronousCompletion::~SynchronousCompletion() {
  if (context_) release(context_);
  if (factory_) factory_->release();
}

Status SynchronousCompletion::wait(uint64_t* bytes) {
  if (bytes) *bytes = 0;
  CEventCompletionContext* event = asEventContext(context_);
  if (!event) return status_;
  const Status waited = event->wait(nullptr);
  if (failed(waited)) return waited;
  Status result = kStatusSuccess;
  event->getStatus(&result);
  if (bytes) event->getBytes(bytes);
  return result;
}

}  // namespace SILSock
