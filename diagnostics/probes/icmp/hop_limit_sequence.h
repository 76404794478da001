// A hop-limit sequence: probes the path to one address hop by hop. For each
// hop limit from a minimum to a maximum it runs one echo request sequence
// (echo_request_sequence.h) whose requests carry that hop limit, paces the
// hop limits with a MinMaxRatePolicy over the runtime's interval sequence,
// and reports every echo outcome tagged with its hop limit. It interprets no
// ICMP type: the traceroute engine does, and lowers the highest hop limit
// still to probe with reduceMaxHopLimit once the destination has answered.
//
// Its state, its interval sequence and every per-hop sequence share the
// owner's mutex; no owner callback is made with it held. A started sequence
// keeps itself alive through the callbacks it hands out until the last has
// run. Several hop limits may be in flight at once when the maximum
// inter-hop-limit delay is not negative.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "diagnostics/probes/icmp/echo_request_sequence.h"

namespace diags::icmp {

// (hop limit, then the eight values of EchoResponseCallback).
using HopEchoResponseCallback =
    std::function<void(uint8_t hopLimit, uint32_t number, Status status, const SilAddress& from, uint8_t type,
                       uint8_t code, const void* payload, uint16_t payloadSize, int64_t roundTripTimeUs)>;
using HopEchoRequestSentCallback = std::function<void(uint32_t hopLimit, uint32_t number, Status status)>;

class HopLimitSequence : public krvco::noncopyable {
 public:
  struct Parameters {
    std::mutex* ownerMutex = nullptr;
    std::shared_ptr<sil::icmp::Session> icmpSession;
    SilAddress remoteAddress{};
    const void* icmpPayload = nullptr;
    uint16_t icmpPayloadSize = 0;
    uint32_t numEchoRequests = 0;      // per hop limit
    uint8_t minHopLimit = 1;
    uint8_t maxHopLimit = 30;
    int64_t echoTimeout = -1;
    int64_t minInterEchoDelay = -1;
    int64_t maxInterEchoDelay = -1;
    int64_t minInterHopLimitDelay = -1;  // between the starts of two hop limits; negative: none
    int64_t maxInterHopLimitDelay = -1;  // the next hop limit starts anyway; negative: none
    bool stopEchoSequencesAfterLastEchoRequest = false;
    bool stopAfterLastHopLimit = false;
  };

  struct Logger {
    Logger() : Logger(nullptr, nullptr, nullptr) {}
    Logger(std::function<void(const std::string&)> createError, std::function<void(const std::string&)> startError,
           std::function<void(uint8_t, uint32_t, const std::string&)> hopError);

    std::function<void(const std::string&)> onCreateError;
    std::function<void(const std::string&)> onStartError;
    // Every error a per-hop sequence reports; the number is 0 for its
    // creation and start errors.
    std::function<void(uint8_t hopLimit, uint32_t number, const std::string&)> onHopError;
  };

  virtual ~HopLimitSequence() = default;

  // As EchoRequestSequence::start, with the hop limit added to each outcome.
  virtual void start(SequenceCompleteCallback onComplete, HopEchoResponseCallback onEchoResponse,
                     HopEchoRequestSentCallback onEchoRequestSent) = 0;
  // No hop limit above `hopLimit` is probed any more; the per-hop sequences
  // above it end (with 0). A value not below the current maximum does nothing.
  virtual void reduceMaxHopLimit(uint8_t hopLimit) = 0;
  virtual void cancel(Status status) = 0;

  static std::shared_ptr<HopLimitSequence> create(const Parameters& parameters, const Logger& logger);
};

}  // namespace diags::icmp
