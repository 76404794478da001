// An echo request sequence: a fixed number of ICMP (or ICMPv6) echo requests
// with one hop limit to one address, through the socket layer's echo session,
// paced by a MinMaxRatePolicy over the runtime's interval sequence (each echo
// request is one operation), each with its own time-out.
//
// It reports the first outcome of every request (a reply, an ICMP error the
// session attributes to it, its time-out, a send failure or its cancel) once
// through onEchoResponse, with the round-trip time in microseconds for an
// answer (a sub-millisecond hop is not a zero) and -1 otherwise, and the end
// of the whole run once through onComplete. The round trip is the session's
// (from the send to the system's receive of the answer, so a busy receiving
// thread does not lengthen it); only when the session has none does the
// sequence time the answer itself, from before the start to the callback.
// It does not interpret ICMP types. The ping engine runs one per test, the
// hop-limit sequence one per hop limit.
//
// All state is guarded by the owner's mutex, which the interval sequence and
// the owner share; no owner callback (the three of start, the logger) is
// called with it held, so the owner may take it inside them. A started
// sequence keeps itself alive through the callbacks it hands out until the
// last of them has run. Callbacks arrive on the session's completion threads
// and the timer service's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/noncopyable.h"
#include "core/status.h"
#include "base/ip/address.h"
#include "sil/icmp/echo_session.h"

namespace diags::icmp {

// (request number, status, responder, ICMP type, ICMP code, payload of a
// reply, its size, round-trip time in microseconds or -1).
using EchoResponseCallback = std::function<void(uint32_t number, Status status, const SilAddress& from, uint8_t type,
                                                uint8_t code, const void* payload, uint16_t payloadSize,
                                                int64_t roundTripTimeUs)>;
using EchoRequestSentCallback = std::function<void(uint32_t number, Status status)>;
using SequenceCompleteCallback = std::function<void(Status status)>;

class EchoRequestSequence : public krvco::noncopyable {
 public:
  struct Parameters {
    std::mutex* ownerMutex = nullptr;  // shared with the owner; outlives the sequence
    std::shared_ptr<sil::icmp::Session> icmpSession;
    SilAddress remoteAddress{};        // family 2 or 23
    const void* icmpPayload = nullptr; // owned by the caller, outlives the sequence
    uint16_t icmpPayloadSize = 0;
    uint32_t numEchoRequests = 0;
    uint8_t hopLimit = 64;
    int64_t echoTimeout = -1;          // ms, must not be negative
    int64_t minInterEchoDelay = -1;    // ms between releases; negative: none
    int64_t maxInterEchoDelay = -1;    // ms after which the next is released anyway; negative: none
    bool stopAfterLastEchoRequest = false;
  };

  // What the sequence has to say; an empty callback is replaced by one that
  // does nothing.
  struct Logger {
    Logger() : Logger(nullptr, nullptr, nullptr) {}
    Logger(std::function<void(const std::string&)> createError, std::function<void(const std::string&)> startError,
           std::function<void(uint32_t, const std::string&)> echoRequestError);

    std::function<void(const std::string&)> onCreateError;
    std::function<void(const std::string&)> onStartError;
    std::function<void(uint32_t number, const std::string&)> onEchoRequestError;
  };

  virtual ~EchoRequestSequence() = default;

  // Begins the run. Without onComplete nothing is called back (0x80000006);
  // without onEchoResponse onComplete receives 0x80000006; a sequence started
  // or cancelled before: 0x80000008. onEchoRequestSent may be empty.
  virtual void start(SequenceCompleteCallback onComplete, EchoResponseCallback onEchoResponse,
                     EchoRequestSentCallback onEchoRequestSent) = 0;
  // Ends the run as soon as its last request has finished (now, with 0, when
  // that has happened already).
  virtual void stopAfterLastEchoRequest() = 0;
  // Ends the run with `status` (2 counts as 0x80000002): every request still
  // out reports 0x80000002, then onComplete the status. Later calls change
  // nothing.
  virtual void cancel(Status status) = 0;

  // Empty, after reporting every failed check through onCreateError, for
  // invalid parameters.
  static std::shared_ptr<EchoRequestSequence> create(const Parameters& parameters, const Logger& logger);
};

}  // namespace diags::icmp
