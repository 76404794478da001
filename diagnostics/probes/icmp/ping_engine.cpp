#include "diagnostics/probes/icmp/ping_engine.h"

#include <cmath>
#include <cstring>
#include <new>

#include "diagnostics/probes/icmp/echo_request_sequence.h"
#include "diagnostics/probes/icmp/probe_engine_run.h"
#include "diagnostics/probes/icmp/probe_events.h"
#include "core/clock.h"
#include "eventlog/event_call.h"
#include "base/ip/address_text.h"

namespace diags::icmp {

namespace ev = probeev;

bool EchoResponse::isEchoReply() const {
  if (status < 0) return false;
  const uint16_t family = silFamily(remoteAddress);
  if (family == kSilFamilyIpv4) return icmpType == 0 && icmpCode == 0;
  if (family == kSilFamilyIpv6) return icmpType == 129 && icmpCode == 0;
  return false;
}

bool EchoResponse::isTimeExceeded() const {
  if (status < 0) return false;
  const uint16_t family = silFamily(remoteAddress);
  if (family == kSilFamilyIpv4) return icmpType == 11 && icmpCode == 0;
  if (family == kSilFamilyIpv6) return icmpType == 3 && icmpCode == 0;
  return false;
}

bool EchoResponse::isDestinationUnreachable() const {
  if (status < 0) return false;
  const uint16_t family = silFamily(remoteAddress);
  if (family == kSilFamilyIpv4) return icmpType == 3;
  if (family == kSilFamilyIpv6) return icmpType == 1;
  return false;
}

EchoResponse echoResponseOf(Status status, const SilAddress& from, uint8_t type, uint8_t code, const void* payload,
                            uint16_t size, int64_t roundTripTimeUs, const std::vector<uint8_t>& sent) {
  EchoResponse record;
  record.status = status;
  if (status < 0) return record;
  record.remoteAddress = from;
  record.icmpType = type;
  record.icmpCode = code;
  record.payloadMatches = size == sent.size() && (size == 0 || std::memcmp(payload, sent.data(), size) == 0);
  record.roundTripTimeUs = roundTripTimeUs;
  return record;
}

std::vector<uint8_t> echoPayload(uint16_t size) {
  std::vector<uint8_t> payload(size);
  for (uint32_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(0x20 + i % 95);
  return payload;
}

std::string probeAddressText(const SilAddress& address) {
  if (!silIsIpFamily(silFamily(address))) return std::string();
  const tagSIL_NETADDRESS_GENERIC net = silNetFromAddress(&address);
  const SilNetText text = silNetToText(&net, kSilFormatNoPrefix | kSilFormatNoPort);
  return std::string(text.text);
}

std::string probeHostDescription(const SilAddress& address, const std::string& hostName) {
  std::string text = probeAddressText(address);
  if (!hostName.empty()) text += " (" + hostName + ")";
  return text;
}

namespace {

bool probeTraceOn() { return evtEnabled(199, kEvtLevelDebug); }

class PingTestImpl final : public PingTest, public ProbeEngineRun {
 public:
  explicit PingTestImpl(const TestParameters& parameters)
      : parameters_(parameters),
        host_(probeHostDescription(parameters.m_remoteHostAddress, parameters.m_remoteHostName)),
        payload_(echoPayload(parameters.m_icmpPayloadSize)) {}

  void start(CompletionCallback completion) override;
  void cancel(Status status) override { completeTest(status); }

 private:
  bool createSequence() override;
  bool hasSequence() override { return sequence_ != nullptr; }
  void startSequence() override;
  void cancelSequence() override { sequence_->cancel(kStatusCancelled); }
  void report() override;
  void traceStartError(const std::string& text) override {
    if (probeTraceOn()) krv::evt::report(ev::EV_DIAGS_PINGTEST_START_ERROR, kEvtLevelDebug, host_, text);
  }
  void onEchoResponse(uint32_t number, Status status, const SilAddress& from, uint8_t type, uint8_t code,
                      const void* payload, uint16_t size, int64_t rtt);
  std::shared_ptr<PingTestImpl> self() { return std::static_pointer_cast<PingTestImpl>(shared_from_this()); }

  const TestParameters parameters_;
  const std::string host_;
  const std::vector<uint8_t> payload_;
  std::shared_ptr<EchoRequestSequence> sequence_;
  CompletionCallback completion_;  // guarded by mutex_
  TestResults results_;            // guarded by mutex_
};

void PingTestImpl::start(CompletionCallback completion) {
  if (!acceptStart<TestResults>(completion_, std::move(completion))) return;
  if (probeTraceOn()) {
    krv::evt::report(ev::EV_DIAGS_PINGTEST_START, kEvtLevelDebug, host_, parameters_.m_numAttempts,
                     parameters_.m_icmpPayloadSize, parameters_.m_hopLimit,
                     static_cast<int32_t>(parameters_.m_echoTimeout), static_cast<int32_t>(parameters_.m_intraEchoDelay),
                     parameters_.m_tunnelMode == 0 ? "Inside" : "Outside");
  }
  runAcceptedStart(parameters_.m_testTimeout, silFamily(parameters_.m_remoteHostAddress), parameters_.m_tunnelMode);
}

bool PingTestImpl::createSequence() {
  EchoRequestSequence::Parameters p;
  p.ownerMutex = &mutex_;
  p.icmpSession = session_;
  p.remoteAddress = parameters_.m_remoteHostAddress;
  p.icmpPayload = payload_.empty() ? nullptr : payload_.data();
  p.icmpPayloadSize = parameters_.m_icmpPayloadSize;
  p.numEchoRequests = parameters_.m_numAttempts;
  p.hopLimit = parameters_.m_hopLimit;
  p.echoTimeout = parameters_.m_echoTimeout;
  p.minInterEchoDelay = parameters_.m_intraEchoDelay;
  p.maxInterEchoDelay = -1;
  p.stopAfterLastEchoRequest = true;
  const std::string host = host_;
  EchoRequestSequence::Logger logger(
      [host](const std::string& text) {
        if (probeTraceOn()) krv::evt::report(ev::EV_DIAGS_PINGTEST_CREATE_ERROR, kEvtLevelDebug, host, text);
      },
      [host](const std::string& text) {
        if (probeTraceOn()) krv::evt::report(ev::EV_DIAGS_PINGTEST_START_ERROR, kEvtLevelDebug, host, text);
      },
      [host](uint32_t, const std::string& text) {
        if (probeTraceOn()) krv::evt::report(ev::EV_DIAGS_PINGTEST_PING_ERROR, kEvtLevelDebug, host, text);
      });
  sequence_ = EchoRequestSequence::create(p, logger);
  return sequence_ != nullptr;
}

void PingTestImpl::startSequence() {
  const std::shared_ptr<PingTestImpl> engine = self();
  sequence_->start([engine](Status status) { engine->onSequenceComplete(status); },
                   [engine](uint32_t number, Status status, const SilAddress& from, uint8_t type, uint8_t code,
                            const void* payload, uint16_t size, int64_t rtt) {
                     engine->onEchoResponse(number, status, from, type, code, payload, size, rtt);
                   },
                   [engine](uint32_t number, Status status) {
                     if (!probeTraceOn()) return;
                     if (status >= 0) {
                       krv::evt::report(ev::EV_DIAGS_PINGTEST_SEND_SUCCEEDED, kEvtLevelDebug, engine->host_, number);
                     } else {
                       krv::evt::report(ev::EV_DIAGS_PINGTEST_SEND_FAILED, kEvtLevelDebug, engine->host_, number,
                                        status);
                     }
                   });
}

void PingTestImpl::onEchoResponse(uint32_t number, Status status, const SilAddress& from, uint8_t type, uint8_t code,
                                  const void* payload, uint16_t size, int64_t rtt) {
  if (status < 0 && probeTraceOn()) {
    krv::evt::report(ev::EV_DIAGS_PINGTEST_NO_RESPONSE, kEvtLevelDebug, host_, number, status);
  }
  const EchoResponse record = echoResponseOf(status, from, type, code, payload, size, rtt, payload_);
  {
    std::lock_guard<std::mutex> g(mutex_);
    results_.echoResponses.push_back(record);
  }
  if (status < 0 || !probeTraceOn()) return;
  const std::string from_text = probeAddressText(record.remoteAddress);
  if (record.isEchoReply()) {
    krv::evt::report(ev::EV_DIAGS_PINGTEST_ECHO_REPLY, kEvtLevelDebug, host_, number, from_text,
                     static_cast<uint32_t>(size), record.payloadMatches ? "true" : "false");
  } else {
    krv::evt::report(ev::EV_DIAGS_PINGTEST_ERROR_RESPONSE, kEvtLevelDebug, host_, number, from_text, type, code);
  }
}

void PingTestImpl::report() {
  TestResults results;
  CompletionCallback completion;
  {
    std::lock_guard<std::mutex> g(mutex_);
    results = results_;
    results.status = status_;
    completion = std::move(completion_);
    completion_ = nullptr;
  }
  // In microseconds, each figure rounded to whole ms only at the end.
  int64_t sumUs = 0;
  int64_t minUs = -1;
  int64_t maxUs = -1;
  for (const EchoResponse& r : results.echoResponses) {
    if (r.isEchoReply()) {
      ++results.numEchoReplies;
      if (minUs == -1 || r.roundTripTimeUs < minUs) minUs = r.roundTripTimeUs;
      if (r.roundTripTimeUs > maxUs) maxUs = r.roundTripTimeUs;
      sumUs += r.roundTripTimeUs;
    } else if (r.status >= 0) {
      ++results.numErrorResponses;
    }
  }
  if (results.numEchoReplies != 0) {
    results.minRtt = krv::roundedMillisOfMicros(minUs);
    results.maxRtt = krv::roundedMillisOfMicros(maxUs);
    results.avgRtt = static_cast<int64_t>(std::round(static_cast<double>(sumUs) / results.numEchoReplies / 1000.0));
  }
  const size_t records = results.echoResponses.size();
  if (records != 0) {
    results.packetLossPercent =
        static_cast<float>(records - results.numEchoReplies) / static_cast<float>(records) * 100.0f;
  }
  results.testDuration = elapsedMs();
  if (probeTraceOn()) {
    if (results.numEchoReplies != 0) {
      krv::evt::report(ev::EV_DIAGS_PINGTEST_COMPLETE_WITH_REPLIES, kEvtLevelDebug, host_, results.status,
                       static_cast<uint32_t>(records), results.numEchoReplies, static_cast<uint32_t>(results.minRtt),
                       static_cast<uint32_t>(results.avgRtt), static_cast<uint32_t>(results.maxRtt),
                       results.numErrorResponses, static_cast<uint32_t>(results.testDuration));
    } else {
      krv::evt::report(ev::EV_DIAGS_PINGTEST_COMPLETE_WITH_NO_REPLIES, kEvtLevelDebug, host_, results.status,
                       static_cast<uint32_t>(records), results.numErrorResponses,
                       static_cast<uint32_t>(results.testDuration));
    }
  }
  if (completion) completion(results);
}

}  // namespace

std::shared_ptr<PingTest> PingTest::create(const TestParameters& parameters) {
  const std::string host = probeHostDescription(parameters.m_remoteHostAddress, parameters.m_remoteHostName);
  bool valid = true;
  if (!silIsIpFamily(silFamily(parameters.m_remoteHostAddress))) {
    if (probeTraceOn()) {
      krv::evt::report(ev::EV_DIAGS_PINGTEST_CREATE_ERROR, kEvtLevelDebug, host,
                       "The remote host's address must be IPv4 or IPv6.");
    }
    valid = false;
  }
  if (parameters.m_echoTimeout < 0) {
    if (probeTraceOn()) {
      krv::evt::report(ev::EV_DIAGS_PINGTEST_CREATE_ERROR, kEvtLevelDebug, host, "The echo timeout must be non-negative.");
    }
    valid = false;
  }
  if (!valid) return nullptr;
  std::shared_ptr<PingTestImpl> engine(new (std::nothrow) PingTestImpl(parameters));
  if (!engine && probeTraceOn()) {
    krv::evt::report(ev::EV_DIAGS_PINGTEST_CREATE_ERROR, kEvtLevelDebug, host, "Out of memory.");
  }
  return engine;
}

}  // namespace diags::icmp
