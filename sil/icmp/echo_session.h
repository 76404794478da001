// The ICMP echo session through which the ping and traceroute probes send
// echo requests.
//
// The caller names a destination, a data length, a hop limit and a type of
// service; the session builds the echo request packet (echo_packet.h), sends
// it through its packet session (packet_session.h) and reports twice:
// onSent once with the send outcome, and onReply for every answer (an echo
// reply, or an ICMP error that quotes the request, such as a router's
// time-exceeded or a destination-unreachable message) with the responding
// address, type and code, the echo data of a reply, and the round trip from
// just before the send to the system's receive of the answer
// (packet_session.h). A final onReply with a negative status ends the
// request: its cancel, the session's close, or a failed start.
//
// The session keeps no timer: a started request waits for answers until it is
// cancelled, so each time-out (per echo or per probe) is the caller's, who
// cancels the request when it expires (for example with kStatusTimeout).
//
// Calling order: create once per family; per echo createEchoRequest, start
// with exactly dataLength bytes of data, cancel when done; finally
// startClose(done). `done` runs when the session is gone. The caller holds
// the session and its requests; live requests keep their session alive.
// Tunnel mode 0 sends through the tunnel and fails when there is none.
//
// Owned by the socket interface layer; used by the network probe tests.
// Callable from any thread; answers arrive on the ready-socket manager
// thread; no lock is held while a callback runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "core/noncopyable.h"
#include "core/status.h"
#include "base/ip/address.h"
#include "sil/icmp/echo_packet.h"
#include "sil/icmp/icmp_socket.h"
#include "sil/icmp/packet_session.h"

namespace sil::icmp {

class EchoRequestImpl;

using SentCallback = packet::SentCallback;

class Session : public krvco::noncopyable {
 public:
  class EchoRequest {
   public:
    virtual ~EchoRequest() = default;
    // `data` holds the request's dataLength bytes (null leaves them zero);
    // it is copied before start returns.
    virtual void start(const void* data, const SentCallback& onSent, const EchoReplyCallback& onReply) = 0;
    // Ends the request: its final onReply carries `status` (0x80000002 for a
    // non-negative one). A second cancel does nothing.
    virtual void cancel(int status) = 0;
  };

  virtual ~Session() = default;
  // The family the session was created for (2 or 23).
  virtual uint16_t getFamily() = 0;
  // The first call cancels every live request and closes the session; `done`
  // runs when the session is gone. Later calls do nothing.
  virtual void startClose(const std::function<void()>& done) = 0;
  // Empty for a destination of another family, a data length too large for
  // one packet, or a session that is closing or refuses the request.
  // `reserved` is not used.
  virtual std::shared_ptr<EchoRequest> createEchoRequest(const SilAddress& destination, uint16_t dataLength,
                                                         uint8_t hopLimit, uint8_t reserved,
                                                         uint8_t typeOfService) = 0;

  // A session, or empty when its packet session cannot be made (`status`,
  // when given, receives the socket's creation status).
  static std::shared_ptr<Session> create(uint16_t family, TunnelMode mode, Status* status = nullptr);
};

class SessionImpl final : public Session, public std::enable_shared_from_this<SessionImpl> {
 public:
  explicit SessionImpl(uint16_t family) : family_(family) {}
  ~SessionImpl() override;

  uint16_t getFamily() override { return family_; }
  void startClose(const std::function<void()>& done) override;
  std::shared_ptr<EchoRequest> createEchoRequest(const SilAddress& destination, uint16_t dataLength,
                                                 uint8_t hopLimit, uint8_t reserved, uint8_t typeOfService) override;

 private:
  friend class Session;
  friend class EchoRequestImpl;

  const uint16_t family_;
  std::mutex mutex_;
  std::shared_ptr<packet::Session> packetSession_;
  std::set<std::shared_ptr<EchoRequestImpl>> requests_;
};

class EchoRequestImpl final : public Session::EchoRequest, public std::enable_shared_from_this<EchoRequestImpl> {
 public:
  explicit EchoRequestImpl(std::shared_ptr<SessionImpl> session) : session_(std::move(session)) {}
  ~EchoRequestImpl() override;

  void start(const void* data, const SentCallback& onSent, const EchoReplyCallback& onReply) override;
  void cancel(int status) override;

 private:
  friend class SessionImpl;

  const std::shared_ptr<SessionImpl> session_;
  // Guarded by the session's mutex.
  std::shared_ptr<packet::Session::EchoRequest> packetRequest_;
  std::shared_ptr<EchoRequestPacket> packet_;
  int status_ = kStatusPending;
};

}  // namespace sil::icmp
