#include "diagnostics/probes/icmp/echo_request_sequence.h"

#include <chrono>
#include <map>
#include <new>
#include <utility>
#include <vector>

#include "diagnostics/probes/icmp/outstanding_run.h"
#include "diagnostics/probes/icmp/sequence_policies.h"
#include "core/clock.h"
#include "core/one_shot_timer.h"
#include "core/sequence.h"

// Lock rules: every field below the parameters is guarded by *ownerMutex.
// Callbacks of the owner and calls into the interval sequence, the timers and
// the echo requests are made after unlocking; callbacks taken out under the
// lock are also destroyed after it, since destroying one may release the
// owner that holds the mutex.

namespace diags::icmp {

EchoRequestSequence::Logger::Logger(std::function<void(const std::string&)> createError,
                                    std::function<void(const std::string&)> startError,
                                    std::function<void(uint32_t, const std::string&)> echoRequestError)
    : onCreateError(createError ? std::move(createError) : [](const std::string&) {}),
      onStartError(startError ? std::move(startError) : [](const std::string&) {}),
      onEchoRequestError(echoRequestError ? std::move(echoRequestError) : [](uint32_t, const std::string&) {}) {}

namespace {

using krvco::OneShotTimer;
using Request = sil::icmp::Session::EchoRequest;

// The sequence's own send and answer times, for a session that does not
// time its answers, are taken in microseconds: a hop on a LAN answers well
// within a millisecond.
int64_t echoSequenceNowUs() { return static_cast<int64_t>(krv::processClock().monotonicNs() / 1'000u); }

// The owner's callbacks of start.
struct EchoRunCallbacks {
  SequenceCompleteCallback onComplete;
  EchoResponseCallback onEchoResponse;
  EchoRequestSentCallback onEchoRequestSent;
};

class EchoRequestSequenceImpl final : public EchoRequestSequence,
                                      public OutstandingRun<uint32_t, std::shared_ptr<Request>, EchoRunCallbacks,
                                                            EchoRequestSequence::Logger>,
                                      public std::enable_shared_from_this<EchoRequestSequenceImpl> {
 public:
  EchoRequestSequenceImpl(const Parameters& parameters, const Logger& logger, bool& valid);
  ~EchoRequestSequenceImpl() override;

  void start(SequenceCompleteCallback onComplete, EchoResponseCallback onEchoResponse,
             EchoRequestSentCallback onEchoRequestSent) override;
  void stopAfterLastEchoRequest() override;
  void cancel(Status status) override { cancelRun(status); }

 private:
  // One per request: whether its first outcome was taken, and the hand-over
  // of its clean-up while that outcome is still being reported.
  struct ResponseFilter {
    bool responded = false;
    bool reporting = false;
    bool cleanupPending = false;
  };

  Status onReleaseNextEchoRequest(const krvco::sequence::DoneCallback& done);
  void onResponse(uint32_t n, const std::shared_ptr<Request>& request, const std::shared_ptr<ResponseFilter>& filter,
                  int64_t sendTimeUs, const std::shared_ptr<OneShotTimer>& timer,
                  const krvco::sequence::DoneCallback& done, Status s, const SilAddress& from, uint8_t type,
                  uint8_t code, const void* payload, uint16_t size, int64_t roundTripNs);
  void cleanUp(uint32_t n, const krvco::sequence::DoneCallback& done);
  void reportEchoRequestError(uint32_t n, const std::string& text);
  // True (under the lock) when the last request was released and has finished.
  bool lastRequestFinishedLocked() const {
    return lastEchoRequestReleased_ && outstanding_.find(parameters_.numEchoRequests - 1) == outstanding_.end();
  }

  const Parameters parameters_;

  uint32_t nextEchoRequestNumber_ = 0;
  bool lastEchoRequestReleased_ = false;
  bool stopAfterLast_ = false;
};

EchoRequestSequenceImpl::EchoRequestSequenceImpl(const Parameters& parameters, const Logger& logger, bool& valid)
    : OutstandingRun(*parameters.ownerMutex,
                     Logger(logger.onCreateError, logger.onStartError, logger.onEchoRequestError)),
      parameters_(parameters) {
  stopAfterLast_ = parameters_.stopAfterLastEchoRequest;
  intervalSequence_ = krvco::sequence::Sequence::create(
      parameters_.ownerMutex, std::make_shared<krvco::sequence::MinMaxRatePolicy>(parameters_.minInterEchoDelay,
                                                                                   parameters_.maxInterEchoDelay));
  valid = intervalSequence_ != nullptr;
  if (!valid) return;
  if (!parameters_.icmpSession) {
    logger_.onCreateError("The ICMP session object is null.");
    valid = false;
  }
  if (!silIsIpFamily(silFamily(parameters_.remoteAddress))) {
    logger_.onCreateError("The remote host's address must be IPv4 or IPv6.");
    valid = false;
  }
  if (parameters_.icmpPayloadSize != 0 && parameters_.icmpPayload == nullptr) {
    logger_.onCreateError("Expected a non-null ICMP payload for a " + std::to_string(parameters_.icmpPayloadSize) +
                          " byte payload.");
    valid = false;
  }
  if (parameters_.echoTimeout < 0) {
    logger_.onCreateError("The echo timeout must be non-negative.");
    valid = false;
  }
}

EchoRequestSequenceImpl::~EchoRequestSequenceImpl() {
  if (intervalSequence_ && neverStarted()) cancel(kStatusCancelled);
}

void EchoRequestSequenceImpl::start(SequenceCompleteCallback onComplete, EchoResponseCallback onEchoResponse,
                                    EchoRequestSentCallback onEchoRequestSent) {
  if (!acceptStart(EchoRunCallbacks{std::move(onComplete), std::move(onEchoResponse), std::move(onEchoRequestSent)},
                   "The echo request sequence complete callback cannot be null.",
                   "Attempted to start echo request sequence in the incorrect state.")) {
    return;
  }
  const std::shared_ptr<EchoRequestSequenceImpl> self = shared_from_this();
  intervalSequence_->start(
      [self](const krvco::sequence::DoneCallback& done) { return self->onReleaseNextEchoRequest(done); },
      [self](Status status) { self->onReleasesEnded(status); });
}

void EchoRequestSequenceImpl::reportEchoRequestError(uint32_t n, const std::string& text) {
  std::function<void(uint32_t, const std::string&)> report;
  {
    std::lock_guard<std::mutex> g(mutex_);
    report = logger_.onEchoRequestError;
  }
  if (report) report(n, text);
}

Status EchoRequestSequenceImpl::onReleaseNextEchoRequest(const krvco::sequence::DoneCallback& done) {
  uint32_t n;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (finalStatus_ != kStatusPending) return kStatusCancelled;
    if (nextEchoRequestNumber_ >= parameters_.numEchoRequests) return kStatusSuccess;
    n = nextEchoRequestNumber_++;
  }
  auto filter = std::make_shared<ResponseFilter>();
  std::shared_ptr<Request> request = parameters_.icmpSession->createEchoRequest(
      parameters_.remoteAddress, parameters_.icmpPayloadSize, parameters_.hopLimit, 0, 0);
  if (!request) {
    reportEchoRequestError(n, "Unable to create the echo request.");
    return kStatusNoMemory;
  }
  std::shared_ptr<OneShotTimer> timer = OneShotTimer::create(parameters_.echoTimeout);
  if (!timer) {
    reportEchoRequestError(n, "Unable to create the echo request timer.");
    request->cancel(kStatusCancelled);
    return kStatusNoMemory;
  }
  bool inserted = false;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (finalStatus_ == kStatusPending) {
      outstanding_[n] = request;
      if (n == parameters_.numEchoRequests - 1) lastEchoRequestReleased_ = true;
      inserted = true;
    }
  }
  if (!inserted) {
    timer->cancel();
    request->cancel(kStatusCancelled);
    return kStatusCancelled;
  }
  const std::shared_ptr<EchoRequestSequenceImpl> self = shared_from_this();
  timer->start([self, request](Status s) {
    if (s != kStatusCancelled) request->cancel(s);
  });
  const int64_t sendTime = echoSequenceNowUs();
  request->start(
      parameters_.icmpPayload,
      [self, request, n](int s) {
        EchoRequestSentCallback sent;
        {
          std::lock_guard<std::mutex> g(self->mutex_);
          sent = self->callbacks_.onEchoRequestSent;
        }
        if (sent) sent(n, s);
        if (s < 0) request->cancel(s);
      },
      [self, n, request, filter, sendTime, timer, done](int s, const SilAddress& from, uint8_t type, uint8_t code,
                                                         void* payload, uint16_t size, int64_t roundTripNs) {
        self->onResponse(n, request, filter, sendTime, timer, done, s, from, type, code, payload, size, roundTripNs);
      });
  return kStatusPending;
}

void EchoRequestSequenceImpl::onResponse(uint32_t n, const std::shared_ptr<Request>& request,
                                         const std::shared_ptr<ResponseFilter>& filter, int64_t sendTimeUs,
                                         const std::shared_ptr<OneShotTimer>& timer,
                                         const krvco::sequence::DoneCallback& done, Status s, const SilAddress& from,
                                         uint8_t type, uint8_t code, const void* payload, uint16_t size,
                                         int64_t roundTripNs) {
  bool first;
  EchoResponseCallback report;
  {
    std::lock_guard<std::mutex> g(mutex_);
    first = !filter->responded;
    filter->responded = true;
    if (first) {
      filter->reporting = true;
      report = callbacks_.onEchoResponse;
    } else if (s < 0 && filter->reporting) {
      // The first outcome is still being reported on another thread, which
      // cleans up once it has.
      filter->cleanupPending = true;
      return;
    }
  }
  if (first) {
    int64_t rtt = -1;
    if (s >= 0) rtt = roundTripNs >= 0 ? roundTripNs / 1000 : echoSequenceNowUs() - sendTimeUs;
    timer->cancel();
    if (report) report(n, s, from, type, code, payload, size, rtt);
    report = nullptr;
    bool cleanupHandedOver;
    {
      std::lock_guard<std::mutex> g(mutex_);
      filter->reporting = false;
      cleanupHandedOver = filter->cleanupPending;
    }
    if (s >= 0 && !cleanupHandedOver) {
      request->cancel(kStatusCancelled);  // its final call cleans up
      return;
    }
  } else if (s >= 0) {
    return;  // a later answer of a request already reported
  }
  cleanUp(n, done);
}

void EchoRequestSequenceImpl::cleanUp(uint32_t n, const krvco::sequence::DoneCallback& done) {
  bool completeNow = false;
  bool stopReleases = false;
  {
    std::lock_guard<std::mutex> g(mutex_);
    completeNow = finishOperationLocked(n);
    if (n >= parameters_.numEchoRequests - 1 && stopAfterLast_ && lastRequestFinishedLocked()) stopReleases = true;
  }
  if (completeNow) complete();
  if (stopReleases) intervalSequence_->stop(kStatusSuccess);
  done();
}

void EchoRequestSequenceImpl::stopAfterLastEchoRequest() {
  bool stopReleases = false;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (stopAfterLast_) return;
    stopAfterLast_ = true;
    stopReleases = lastEchoRequestReleased_ && lastRequestFinishedLocked();
  }
  if (stopReleases) intervalSequence_->stop(kStatusSuccess);
}

}  // namespace

std::shared_ptr<EchoRequestSequence> EchoRequestSequence::create(const Parameters& parameters, const Logger& logger) {
  if (!parameters.ownerMutex) {
    if (logger.onCreateError) logger.onCreateError("The owner's mutex is null.");
    return nullptr;
  }
  bool valid = false;
  std::shared_ptr<EchoRequestSequenceImpl> sequence(new (std::nothrow) EchoRequestSequenceImpl(parameters, logger, valid));
  if (!sequence) {
    if (logger.onCreateError) logger.onCreateError("Unable to allocate the echo request sequence.");
    return nullptr;
  }
  if (!valid) return nullptr;
  return sequence;
}

}  // namespace diags::icmp
