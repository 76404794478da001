// The echo reply report as the echo tests keep it: one value per call of an
// echo request's reply callback, with a copy of the echo data (which is valid
// only during the call); and the close of an echo session that waits until
// it is gone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/ip/address.h"
#include "sil/icmp/echo_session.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/packet_builder.h"

namespace krv::testing {

struct EchoReport {
  int status = 0;
  SilAddress from{};
  uint8_t type = 0;
  uint8_t code = 0;
  Bytes data;
  bool dataNull = true;
  int64_t roundTripNs = -1;

  static EchoReport of(int status, const SilAddress& from, uint8_t type, uint8_t code, void* data, uint16_t length,
                       int64_t roundTripNs) {
    const auto* d = static_cast<const uint8_t*>(data);
    return {status, from, type, code, d ? Bytes(d, d + length) : Bytes{}, d == nullptr, roundTripNs};
  }
};

// Same family and address bytes (ports and scope ids aside).
inline bool sameAddress(const SilAddress& a, const SilAddress& b) {
  if (silFamily(a) != silFamily(b)) return false;
  return silFamily(a) == kSilFamilyIpv6 ? std::memcmp(a.m_address.ipv6.addr, b.m_address.ipv6.addr, 16) == 0
                                        : std::memcmp(a.m_address.ipv4.addr_b, b.m_address.ipv4.addr_b, 4) == 0;
}

// Closes the session, lets it go and waits until it is gone (its sockets
// closed).
inline void closeEchoSession(std::shared_ptr<sil::icmp::Session>& session) {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  session->startClose([&] {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    cv.notify_all();
  });
  session.reset();
  std::unique_lock<std::mutex> lock(mutex);
  waitBounded(cv, lock, [&] { return done; }, "the session's done never ran");
}

}  // namespace krv::testing
