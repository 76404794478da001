#include "diagnostics/probes/icmp/hop_limit_sequence.h"

#include <map>
#include <new>
#include <utility>
#include <vector>

#include "diagnostics/probes/icmp/outstanding_run.h"
#include "diagnostics/probes/icmp/sequence_policies.h"
#include "core/sequence.h"

// Lock rules as in echo_request_sequence.cpp: every field below the
// parameters is guarded by *ownerMutex; owner callbacks and calls into the
// interval sequence and the per-hop sequences are made after unlocking.

namespace diags::icmp {

HopLimitSequence::Logger::Logger(std::function<void(const std::string&)> createError,
                                 std::function<void(const std::string&)> startError,
                                 std::function<void(uint8_t, uint32_t, const std::string&)> hopError)
    : onCreateError(createError ? std::move(createError) : [](const std::string&) {}),
      onStartError(startError ? std::move(startError) : [](const std::string&) {}),
      onHopError(hopError ? std::move(hopError) : [](uint8_t, uint32_t, const std::string&) {}) {}

namespace {

// The owner's callbacks of start.
struct HopRunCallbacks {
  SequenceCompleteCallback onComplete;
  HopEchoResponseCallback onEchoResponse;
  HopEchoRequestSentCallback onEchoRequestSent;
};

class HopLimitSequenceImpl final : public HopLimitSequence,
                                   public OutstandingRun<uint8_t, std::shared_ptr<EchoRequestSequence>, HopRunCallbacks,
                                                         HopLimitSequence::Logger>,
                                   public std::enable_shared_from_this<HopLimitSequenceImpl> {
 public:
  HopLimitSequenceImpl(const Parameters& parameters, const Logger& logger, bool& valid);
  ~HopLimitSequenceImpl() override;

  void start(SequenceCompleteCallback onComplete, HopEchoResponseCallback onEchoResponse,
             HopEchoRequestSentCallback onEchoRequestSent) override;
  void reduceMaxHopLimit(uint8_t hopLimit) override;
  void cancel(Status status) override { cancelRun(status); }

 private:
  Status onReleaseNextEchoRequestSequence(const krvco::sequence::DoneCallback& done);
  EchoRequestSequence::Logger getEchoRequestSequenceLogger(uint8_t hopLimit);
  void reportHopError(uint8_t hopLimit, uint32_t number, const std::string& text);
  void onHopComplete(uint8_t hopLimit, Status status, const krvco::sequence::DoneCallback& done);

  const Parameters parameters_;

  uint8_t currentMaxHopLimit_;
  uint16_t nextHopLimit_;
};

HopLimitSequenceImpl::HopLimitSequenceImpl(const Parameters& parameters, const Logger& logger, bool& valid)
    : OutstandingRun(*parameters.ownerMutex, Logger(logger.onCreateError, logger.onStartError, logger.onHopError)),
      parameters_(parameters),
      currentMaxHopLimit_(parameters.maxHopLimit),
      nextHopLimit_(parameters.minHopLimit) {
  intervalSequence_ = krvco::sequence::Sequence::create(
      parameters_.ownerMutex, std::make_shared<krvco::sequence::MinMaxRatePolicy>(
                                  parameters_.minInterHopLimitDelay, parameters_.maxInterHopLimitDelay));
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
  if (parameters_.minHopLimit > parameters_.maxHopLimit) {
    logger_.onCreateError("The maximimum hop limit, " + std::to_string(parameters_.maxHopLimit) +
                          ", must greater than or equal to the minimum hop limit, " +
                          std::to_string(parameters_.minHopLimit) + ".");
    valid = false;
  }
}

HopLimitSequenceImpl::~HopLimitSequenceImpl() {
  if (intervalSequence_ && neverStarted()) cancel(kStatusCancelled);
}

void HopLimitSequenceImpl::start(SequenceCompleteCallback onComplete, HopEchoResponseCallback onEchoResponse,
                                 HopEchoRequestSentCallback onEchoRequestSent) {
  if (!acceptStart(HopRunCallbacks{std::move(onComplete), std::move(onEchoResponse), std::move(onEchoRequestSent)},
                   "The hop limit sequence complete callback cannot be null.",
                   "Attempted to start the hop limit sequence in the incorrect state.")) {
    return;
  }
  const std::shared_ptr<HopLimitSequenceImpl> self = shared_from_this();
  intervalSequence_->start(
      [self](const krvco::sequence::DoneCallback& done) { return self->onReleaseNextEchoRequestSequence(done); },
      [self](Status status) { self->onReleasesEnded(status); });
}

void HopLimitSequenceImpl::reportHopError(uint8_t hopLimit, uint32_t number, const std::string& text) {
  std::function<void(uint8_t, uint32_t, const std::string&)> report;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (runPhase_ == kCompleted) return;
    report = logger_.onHopError;
  }
  if (report) report(hopLimit, number, text);
}

EchoRequestSequence::Logger HopLimitSequenceImpl::getEchoRequestSequenceLogger(uint8_t hopLimit) {
  // Held weakly: the per-hop sequence is ours, and its errors after our end
  // go nowhere.
  const std::weak_ptr<HopLimitSequenceImpl> weak = weak_from_this();
  auto toHop = [weak, hopLimit](uint32_t number, const std::string& text) {
    if (const auto self = weak.lock()) self->reportHopError(hopLimit, number, text);
  };
  return EchoRequestSequence::Logger([toHop](const std::string& text) { toHop(0, text); },
                                     [toHop](const std::string& text) { toHop(0, text); }, toHop);
}

Status HopLimitSequenceImpl::onReleaseNextEchoRequestSequence(const krvco::sequence::DoneCallback& done) {
  EchoRequestSequence::Parameters hop;
  uint8_t h;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (finalStatus_ != kStatusPending) return kStatusCancelled;
    if (nextHopLimit_ > currentMaxHopLimit_) return kStatusSuccess;
    h = static_cast<uint8_t>(nextHopLimit_++);
    hop.stopAfterLastEchoRequest = parameters_.stopEchoSequencesAfterLastEchoRequest ||
                                   (parameters_.stopAfterLastHopLimit && h >= currentMaxHopLimit_);
  }
  hop.ownerMutex = parameters_.ownerMutex;
  hop.icmpSession = parameters_.icmpSession;
  hop.remoteAddress = parameters_.remoteAddress;
  hop.icmpPayload = parameters_.icmpPayload;
  hop.icmpPayloadSize = parameters_.icmpPayloadSize;
  hop.numEchoRequests = parameters_.numEchoRequests;
  hop.hopLimit = h;
  hop.echoTimeout = parameters_.echoTimeout;
  hop.minInterEchoDelay = parameters_.minInterEchoDelay;
  hop.maxInterEchoDelay = parameters_.maxInterEchoDelay;
  std::shared_ptr<EchoRequestSequence> sequence = EchoRequestSequence::create(hop, getEchoRequestSequenceLogger(h));
  if (!sequence) return kStatusNoMemory;

  Status result = kStatusPending;
  std::shared_ptr<EchoRequestSequence> endEarly;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (finalStatus_ != kStatusPending) {
      result = kStatusCancelled;
    } else if (h > currentMaxHopLimit_) {
      result = kStatusSuccess;
    } else {
      outstanding_[h] = sequence;
      if (h == currentMaxHopLimit_ && !parameters_.stopEchoSequencesAfterLastEchoRequest &&
          parameters_.stopAfterLastHopLimit) {
        endEarly = sequence;
      }
    }
  }
  if (result != kStatusPending) {
    sequence->cancel(kStatusCancelled);
    return result;
  }
  if (endEarly) endEarly->stopAfterLastEchoRequest();
  const std::shared_ptr<HopLimitSequenceImpl> self = shared_from_this();
  sequence->start(
      [self, h, done](Status status) { self->onHopComplete(h, status, done); },
      [self, h](uint32_t number, Status status, const SilAddress& from, uint8_t type, uint8_t code,
                const void* payload, uint16_t size, int64_t rtt) {
        HopEchoResponseCallback forward;
        {
          std::lock_guard<std::mutex> g(self->mutex_);
          forward = self->callbacks_.onEchoResponse;
        }
        if (forward) forward(h, number, status, from, type, code, payload, size, rtt);
      },
      [self, h](uint32_t number, Status status) {
        HopEchoRequestSentCallback forward;
        {
          std::lock_guard<std::mutex> g(self->mutex_);
          forward = self->callbacks_.onEchoRequestSent;
        }
        if (forward) forward(h, number, status);
      });
  return kStatusPending;
}

void HopLimitSequenceImpl::onHopComplete(uint8_t hopLimit, Status status, const krvco::sequence::DoneCallback& done) {
  if (failed(status)) {
    cancel(status);
  } else {
    bool lastHop;
    {
      std::lock_guard<std::mutex> g(mutex_);
      lastHop = parameters_.stopAfterLastHopLimit && hopLimit >= currentMaxHopLimit_;
    }
    if (lastHop) intervalSequence_->stop(kStatusSuccess);
  }
  bool completeNow = false;
  std::shared_ptr<EchoRequestSequence> finished;  // released after the lock
  {
    std::lock_guard<std::mutex> g(mutex_);
    completeNow = finishOperationLocked(hopLimit, &finished);
  }
  finished = nullptr;
  if (completeNow) complete();
  done();
}

void HopLimitSequenceImpl::reduceMaxHopLimit(uint8_t hopLimit) {
  std::shared_ptr<EchoRequestSequence> endEarly;
  std::vector<std::shared_ptr<EchoRequestSequence>> above;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (hopLimit >= currentMaxHopLimit_) return;
    currentMaxHopLimit_ = hopLimit;
    if (!parameters_.stopEchoSequencesAfterLastEchoRequest && parameters_.stopAfterLastHopLimit) {
      const auto it = outstanding_.find(hopLimit);
      if (it != outstanding_.end()) endEarly = it->second;
    }
    for (auto it = outstanding_.upper_bound(hopLimit); it != outstanding_.end(); ++it) above.push_back(it->second);
  }
  if (endEarly) endEarly->stopAfterLastEchoRequest();
  for (const auto& sequence : above) sequence->cancel(kStatusSuccess);
}

}  // namespace

std::shared_ptr<HopLimitSequence> HopLimitSequence::create(const Parameters& parameters, const Logger& logger) {
  if (!parameters.ownerMutex) {
    if (logger.onCreateError) logger.onCreateError("The owner's mutex is null.");
    return nullptr;
  }
  bool valid = false;
  std::shared_ptr<HopLimitSequenceImpl> sequence(new (std::nothrow) HopLimitSequenceImpl(parameters, logger, valid));
  if (!sequence) {
    if (logger.onCreateError) logger.onCreateError("Unable to allocate the HopLimitSequenceImpl.");
    return nullptr;
  }
  if (!valid) return nullptr;
  return sequence;
}

}  // namespace diags::icmp
