#include "diagnostics/probes/icmp/traceroute_engine.h"

#include <cstring>
#include <new>

#include "diagnostics/probes/icmp/hop_limit_sequence.h"
#include "diagnostics/probes/icmp/probe_engine_run.h"
#include "diagnostics/probes/icmp/probe_events.h"
#include "eventlog/event_call.h"

namespace diags::icmp {
namespace {

namespace trev = probeev;

bool tracerouteTraceOn() { return evtEnabled(199, kEvtLevelDebug); }

std::string delayText(int64_t ms) { return ms < 0 ? std::string("disabled") : std::to_string(ms) + "ms"; }

class TracerouteTestImpl final : public TracerouteTest, public ProbeEngineRun {
 public:
  explicit TracerouteTestImpl(const TestParameters& parameters)
      : parameters_(parameters),
        host_(probeHostDescription(parameters.remoteHostAddress, parameters.remoteHostName)),
        payload_(echoPayload(parameters.icmpPayloadSize)),
        destinationHopLimit_(parameters.maxHopLimit) {}

  void start(CompletionCallback completion, EchoResponseCallback onEchoResponse) override;
  void cancel(Status status) override { completeTest(status); }

 private:
  bool createSequence() override;
  bool hasSequence() override { return sequence_ != nullptr; }
  void startSequence() override;
  void cancelSequence() override { sequence_->cancel(kStatusCancelled); }
  void report() override;
  void traceStartError(const std::string& text) override {
    if (tracerouteTraceOn()) krv::evt::report(trev::EV_DIAGS_TRACEROUTETEST_START_ERROR, kEvtLevelDebug, host_, text);
  }
  void onEchoResponse(uint8_t hopLimit, uint32_t number, Status status, const SilAddress& from, uint8_t type,
                      uint8_t code, const void* payload, uint16_t size, int64_t rtt);
  std::shared_ptr<TracerouteTestImpl> self() {
    return std::static_pointer_cast<TracerouteTestImpl>(shared_from_this());
  }

  const TestParameters parameters_;
  const std::string host_;
  const std::vector<uint8_t> payload_;
  std::shared_ptr<HopLimitSequence> sequence_;
  CompletionCallback completion_;        // guarded by mutex_
  EchoResponseCallback onEchoResponse_;  // set before the sequence starts, then only read
  TestResults results_;                  // guarded by mutex_
  uint8_t destinationHopLimit_;          // guarded by mutex_
};

void TracerouteTestImpl::start(CompletionCallback completion, EchoResponseCallback onEchoResponse) {
  if (!acceptStart<TestResults>(completion_, std::move(completion))) return;
  onEchoResponse_ = onEchoResponse ? std::move(onEchoResponse) : EchoResponseCallback(
      [](uint8_t, uint32_t, Status, const SilAddress&, uint8_t, uint8_t, const void*, uint16_t, int64_t) {});
  if (tracerouteTraceOn()) {
    krv::evt::report(trev::EV_DIAGS_TRACEROUTETEST_START, kEvtLevelDebug, host_, parameters_.numAttempts,
                     parameters_.icmpPayloadSize, parameters_.minHopLimit, parameters_.maxHopLimit,
                     static_cast<int32_t>(parameters_.echoTimeout), delayText(parameters_.minInterEchoDelay),
                     delayText(parameters_.maxInterEchoDelay), delayText(parameters_.minInterHopLimitDelay),
                     delayText(parameters_.maxInterHopLimitDelay), parameters_.tunnelMode == 0 ? "Inside" : "Outside");
  }
  runAcceptedStart(parameters_.testTimeout, silFamily(parameters_.remoteHostAddress), parameters_.tunnelMode);
}

bool TracerouteTestImpl::createSequence() {
  HopLimitSequence::Parameters p;
  p.ownerMutex = &mutex_;
  p.icmpSession = session_;
  p.remoteAddress = parameters_.remoteHostAddress;
  p.icmpPayload = payload_.empty() ? nullptr : payload_.data();
  p.icmpPayloadSize = parameters_.icmpPayloadSize;
  p.numEchoRequests = parameters_.numAttempts;
  p.minHopLimit = parameters_.minHopLimit;
  p.maxHopLimit = parameters_.maxHopLimit;
  p.echoTimeout = parameters_.echoTimeout;
  p.minInterEchoDelay = parameters_.minInterEchoDelay;
  p.maxInterEchoDelay = parameters_.maxInterEchoDelay;
  p.minInterHopLimitDelay = parameters_.minInterHopLimitDelay;
  p.maxInterHopLimitDelay = parameters_.maxInterHopLimitDelay;
  p.stopEchoSequencesAfterLastEchoRequest = true;
  p.stopAfterLastHopLimit = true;
  const std::string host = host_;
  HopLimitSequence::Logger logger(
      [host](const std::string& text) {
        if (tracerouteTraceOn()) krv::evt::report(trev::EV_DIAGS_TRACEROUTETEST_CREATE_ERROR, kEvtLevelDebug, host, text);
      },
      [host](const std::string& text) {
        if (tracerouteTraceOn()) krv::evt::report(trev::EV_DIAGS_TRACEROUTETEST_START_ERROR, kEvtLevelDebug, host, text);
      },
      [host](uint8_t hopLimit, uint32_t number, const std::string& text) {
        if (tracerouteTraceOn()) {
          krv::evt::report(trev::EV_DIAGS_TRACEROUTETEST_ECHO_REQUEST_ERROR, kEvtLevelDebug, host, hopLimit, number,
                           text);
        }
      });
  sequence_ = HopLimitSequence::create(p, logger);
  return sequence_ != nullptr;
}

void TracerouteTestImpl::startSequence() {
  const std::shared_ptr<TracerouteTestImpl> engine = self();
  sequence_->start(
      [engine](Status status) { engine->onSequenceComplete(status); },
      [engine](uint8_t hopLimit, uint32_t number, Status status, const SilAddress& from, uint8_t type, uint8_t code,
               const void* payload, uint16_t size, int64_t rtt) {
        engine->onEchoResponse(hopLimit, number, status, from, type, code, payload, size, rtt);
      },
      [engine](uint32_t hopLimit, uint32_t number, Status status) {
        if (!tracerouteTraceOn()) return;
        if (status >= 0) {
          krv::evt::report(trev::EV_DIAGS_TRACEROUTETEST_SEND_SUCCEEDED, kEvtLevelDebug, engine->host_, hopLimit, number);
        } else {
          krv::evt::report(trev::EV_DIAGS_TRACEROUTETEST_SEND_FAILED, kEvtLevelDebug, engine->host_, hopLimit, number,
                           status);
        }
      });
}

void TracerouteTestImpl::onEchoResponse(uint8_t hopLimit, uint32_t number, Status status, const SilAddress& from,
                                        uint8_t type, uint8_t code, const void* payload, uint16_t size, int64_t rtt) {
  onEchoResponse_(hopLimit, number, status, from, type, code, payload, size, rtt);
  if (status < 0 && tracerouteTraceOn()) {
    krv::evt::report(trev::EV_DIAGS_TRACEROUTETEST_NO_RESPONSE, kEvtLevelDebug, host_, hopLimit, number, status);
  }
  const EchoResponse record = echoResponseOf(status, from, type, code, payload, size, rtt, payload_);
  if (hopLimit >= parameters_.minHopLimit) {
    std::lock_guard<std::mutex> g(mutex_);
    const size_t hopIndex = hopLimit - parameters_.minHopLimit;
    if (results_.hops.size() < hopIndex + 1) results_.hops.resize(hopIndex + 1);
    std::vector<EchoResponse>& echoes = results_.hops[hopIndex];
    if (echoes.size() < static_cast<size_t>(number) + 1) echoes.resize(static_cast<size_t>(number) + 1);
    echoes[number] = record;
  }
  if (status < 0) return;
  if (tracerouteTraceOn()) {
    const std::string fromText = probeAddressText(record.remoteAddress);
    if (record.isEchoReply()) {
      krv::evt::report(trev::EV_DIAGS_TRACEROUTETEST_ECHO_REPLY, kEvtLevelDebug, host_, hopLimit, number, fromText,
                       static_cast<uint32_t>(size), record.payloadMatches ? "true" : "false");
    } else {
      krv::evt::report(trev::EV_DIAGS_TRACEROUTETEST_ERROR_RESPONSE, kEvtLevelDebug, host_, hopLimit, number, fromText,
                       type, code);
    }
  }
  if (!record.isEchoReply() && !record.isDestinationUnreachable()) return;
  bool lowered = false;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (hopLimit < destinationHopLimit_) {
      destinationHopLimit_ = hopLimit;
      lowered = true;
    }
  }
  if (lowered) sequence_->reduceMaxHopLimit(hopLimit);
}

void TracerouteTestImpl::report() {
  TestResults results;
  CompletionCallback completion;
  {
    std::lock_guard<std::mutex> g(mutex_);
    results = results_;
    results.status = status_;
    const size_t keep = static_cast<size_t>(destinationHopLimit_) - parameters_.minHopLimit + 1;
    if (results.hops.size() > keep) results.hops.resize(keep);
    completion = std::move(completion_);
    completion_ = nullptr;
  }
  results.testDuration = elapsedMs();
  if (tracerouteTraceOn()) {
    krv::evt::report(trev::EV_DIAGS_TRACEROUTETEST_COMPLETE, kEvtLevelDebug, host_, results.status,
                     static_cast<uint32_t>(results.testDuration));
  }
  if (completion) completion(results);
}

}  // namespace

std::shared_ptr<TracerouteTest> TracerouteTest::create(const TestParameters& parameters) {
  const std::string host = probeHostDescription(parameters.remoteHostAddress, parameters.remoteHostName);
  auto traceCreateError = [&host](const std::string& text) {
    if (tracerouteTraceOn()) krv::evt::report(trev::EV_DIAGS_TRACEROUTETEST_CREATE_ERROR, kEvtLevelDebug, host, text);
  };
  bool valid = true;
  if (!silIsIpFamily(silFamily(parameters.remoteHostAddress))) {
    traceCreateError("The remote host's address must be IPv4 or IPv6.");
    valid = false;
  }
  if (parameters.minHopLimit > parameters.maxHopLimit) {
    traceCreateError("The maximimum hop limit, " + std::to_string(parameters.maxHopLimit) +
                     ", must greater than or equal to the minimum hop limit, " +
                     std::to_string(parameters.minHopLimit) + ".");
    valid = false;
  }
  if (parameters.echoTimeout < 0) {
    traceCreateError("The echo timeout must be non-negative.");
    valid = false;
  }
  if (!valid) return nullptr;
  std::shared_ptr<TracerouteTestImpl> engine(new (std::nothrow) TracerouteTestImpl(parameters));
  if (!engine) traceCreateError("Out of memory.");
  return engine;
}

}  // namespace diags::icmp
