// The shared double of the socket layer's ICMP echo session
// (sil/icmp/echo_session.h) for the probe tests: it records every echo
// request asked of it (destination, data length, hop limit, data) and lets
// the test answer, fail or end each one from any thread, with the session's
// own rules: replies only while a request is started and not ended, one final
// call with a negative status when it ends (0x80000002 for a non-negative
// cancel status), a request cancelled before its start reporting that status
// at the start, close ending every request. Thread-safe; header only.
//
// FakeIcmpSessions installs a factory for the ICMP probes' engines
// (diagnostics/probes/icmp/icmp_session_source.h) that makes one fake per
// session asked for and keeps them for the test.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "diagnostics/probes/icmp/icmp_session_source.h"
#include "sil/icmp/echo_session.h"

namespace krv::testing {

class FakeIcmpSession final : public sil::icmp::Session {
 public:
  class Request final : public sil::icmp::Session::EchoRequest {
   public:
    Request(const SilAddress& destination, uint16_t dataLength, uint8_t hopLimit, bool autoSent)
        : destination(destination), dataLength(dataLength), hopLimit(hopLimit), autoSent_(autoSent) {}

    void start(const void* bytes, const sil::icmp::SentCallback& onSent,
               const sil::icmp::EchoReplyCallback& onReply) override {
      std::vector<uint8_t> copy(dataLength);
      if (bytes && dataLength) std::memcpy(copy.data(), bytes, dataLength);
      int endedWith = 0;
      {
        std::lock_guard<std::mutex> g(mu_);
        data_ = copy;
        if (ended_) {
          endedWith = endStatus_;
        } else {
          onSent_ = onSent;
          onReply_ = onReply;
          started_ = true;
        }
      }
      if (endedWith < 0) {
        if (onSent) onSent(endedWith);
        if (onReply) onReply(endedWith, SilAddress{}, 0, 0, nullptr, 0, -1);
        return;
      }
      if (autoSent_) sent(dataLength);
    }

    void cancel(int status) override { end(status >= 0 ? kStatusCancelled : status); }

    // The send completion (bytes sent, or a negative status); false when
    // the request is not started.
    bool sent(int result) {
      sil::icmp::SentCallback callback;
      {
        std::lock_guard<std::mutex> g(mu_);
        if (!started_) return false;
        callback = onSent_;
      }
      if (callback) callback(result);
      return true;
    }
    // An answer attributed to the request, with the round trip the session
    // measured (-1: none); false once it has ended.
    bool answer(const SilAddress& from, uint8_t type, uint8_t code, std::vector<uint8_t> payload = {},
                int64_t roundTripNs = -1) {
      sil::icmp::EchoReplyCallback callback;
      {
        std::lock_guard<std::mutex> g(mu_);
        if (!started_ || ended_) return false;
        callback = onReply_;
      }
      if (callback) callback(0, from, type, code, payload.empty() ? nullptr : payload.data(),
                             static_cast<uint16_t>(payload.size()), roundTripNs);
      return true;
    }
    // An echo reply carrying the request's own data.
    bool echo(const SilAddress& from, int64_t roundTripNs = -1) {
      std::vector<uint8_t> bytes;
      {
        std::lock_guard<std::mutex> g(mu_);
        bytes = data_;
      }
      return answer(from, silFamily(from) == kSilFamilyIpv6 ? 129 : 0, 0, bytes, roundTripNs);
    }
    bool started() {
      std::lock_guard<std::mutex> g(mu_);
      return started_;
    }
    bool ended() {
      std::lock_guard<std::mutex> g(mu_);
      return ended_;
    }
    std::vector<uint8_t> data() {
      std::lock_guard<std::mutex> g(mu_);
      return data_;
    }

    const SilAddress destination;
    const uint16_t dataLength;
    const uint8_t hopLimit;

   private:
    void end(int status) {
      sil::icmp::EchoReplyCallback callback;
      {
        std::lock_guard<std::mutex> g(mu_);
        if (ended_) return;
        ended_ = true;
        endStatus_ = status;
        if (!started_) return;
        callback = std::move(onReply_);
        onReply_ = nullptr;
        onSent_ = nullptr;
      }
      if (callback) callback(status, SilAddress{}, 0, 0, nullptr, 0, -1);
    }

    const bool autoSent_;
    std::mutex mu_;
    bool started_ = false;
    bool ended_ = false;
    int endStatus_ = 0;
    std::vector<uint8_t> data_;
    sil::icmp::SentCallback onSent_;
    sil::icmp::EchoReplyCallback onReply_;
  };

  FakeIcmpSession(uint16_t family, int tunnelMode) : family(family), tunnelMode(tunnelMode) {}

  uint16_t getFamily() override { return family; }

  void startClose(const std::function<void()>& done) override {
    std::vector<std::shared_ptr<Request>> all;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_) return;
      closed_ = true;
      all = requests_;
    }
    for (const auto& r : all) r->cancel(kStatusCancelled);
    if (done) done();
  }

  std::shared_ptr<EchoRequest> createEchoRequest(const SilAddress& destination, uint16_t dataLength, uint8_t hopLimit,
                                                 uint8_t, uint8_t) override {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_ || (failCreateFrom >= 0 && static_cast<int>(requests_.size()) >= failCreateFrom)) return nullptr;
    auto r = std::make_shared<Request>(destination, dataLength, hopLimit, autoSent);
    requests_.push_back(r);
    return r;
  }

  std::vector<std::shared_ptr<Request>> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }
  size_t requestCount() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_.size();
  }
  std::shared_ptr<Request> request(size_t i) {
    std::lock_guard<std::mutex> g(mu_);
    return i < requests_.size() ? requests_[i] : nullptr;
  }
  // The requests with this hop limit, in creation order.
  std::vector<std::shared_ptr<Request>> requestsAt(uint8_t hop) {
    std::vector<std::shared_ptr<Request>> out;
    for (const auto& r : requests()) {
      if (r->hopLimit == hop) out.push_back(r);
    }
    return out;
  }
  bool closed() {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }

  const uint16_t family;
  const int tunnelMode;
  std::atomic<bool> autoSent{true};  // report each send as done at its start
  std::atomic<int> failCreateFrom{-1};  // requests from this index on cannot be made

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::shared_ptr<Request>> requests_;
};

// Installs the fake sessions as the probes' ICMP sessions for its lifetime.
class FakeIcmpSessions {
 public:
  FakeIcmpSessions() {
    diags::icmp::setIcmpSessionFactory([this](uint16_t family, int tunnelMode) -> std::shared_ptr<sil::icmp::Session> {
      std::shared_ptr<FakeIcmpSession> session;
      std::function<void()> hook;
      {
        std::lock_guard<std::mutex> g(mu_);
        hook = onCreate;
        if (!refuse) {
          session = std::make_shared<FakeIcmpSession>(family, tunnelMode);
          session->autoSent = autoSent.load();
          sessions_.push_back(session);
        }
      }
      if (hook) hook();
      return session;
    });
  }
  ~FakeIcmpSessions() { diags::icmp::setIcmpSessionFactory(nullptr); }
  FakeIcmpSessions(const FakeIcmpSessions&) = delete;
  FakeIcmpSessions& operator=(const FakeIcmpSessions&) = delete;

  std::shared_ptr<FakeIcmpSession> last() {
    std::lock_guard<std::mutex> g(mu_);
    return sessions_.empty() ? nullptr : sessions_.back();
  }
  size_t count() {
    std::lock_guard<std::mutex> g(mu_);
    return sessions_.size();
  }

  std::atomic<bool> refuse{false};  // no session can be opened
  std::atomic<bool> autoSent{true};
  // Runs (on the creating thread) each time a session is asked for; set
  // while no engine runs.
  std::function<void()> onCreate;

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeIcmpSession>> sessions_;
};

}  // namespace krv::testing
