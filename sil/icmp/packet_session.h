// The ICMP echo machinery at the level of whole IP packets.
//
// A packet Session owns one ICMP Socket (icmp_socket.h) of one family. Each
// echo request it creates gets a key (family, the process identifier, the
// next process-wide sequence number; echo_packet.h) and stays pending until
// it is cancelled or the session closes: every ICMP message the socket
// receives whose key matches it (echo replies and ICMP errors that quote the
// request alike) is delivered to its onReceive callback. The caller's packet
// must carry the request's identifier and sequence number in its echo
// header. The session has no timer: time-outs belong to the caller, who
// cancels the request when its own time runs out.
//
// Each delivery carries its round trip: from just before the request went
// to the socket to when the system received the answer, so the answer's way
// through the receiving threads never counts; when the system gave no
// receive time, to the delivery.
//
// Every started request ends with exactly one onReceive(negative status,
// null, -1): from cancel (the status given, 0x80000002 for a non-negative one),
// from the session's close (kStatusCancelled), or from a failed start. A
// cancel that meets a delivery is reported by the delivering thread right
// after that delivery.
//
// A shutdown guard keeps the close from running while any create, start or
// delivery is inside the session; the last of them closes the socket and
// cancels every pending request. The session's `done` runs when the session
// object is destroyed, after all of that and after every holder (caller,
// requests, the socket's receive handler) has let go.
//
// Users: the echo session interface (echo_session.h) for the probe tests,
// and the local proxy's ICMP flows. Callable from any thread; onReceive with
// status 0 runs on the ready-socket manager thread, onSent on the thread
// that completes the send. No lock is held while a callback runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "core/noncopyable.h"
#include "core/shutdown_guard.h"
#include "core/status.h"
#include "sil/icmp/echo_packet.h"
#include "sil/icmp/icmp_socket.h"

struct PacketInfo;

namespace sil::icmp::packet {

class SessionImpl;
class EchoRequestImpl;

using SentCallback = std::function<void(int result)>;
// An answer (status 0, the packet, its round trip in nanoseconds, -1 when
// unknown) or the end (a negative status, null, -1).
using ReceiveCallback = std::function<void(int status, PacketInfo* packet, int64_t roundTripNs)>;

class Session : public krvco::noncopyable {
 public:
  class EchoRequest {
   public:
    virtual ~EchoRequest() = default;
    virtual uint16_t getSequenceNumber() = 0;
    // Sends `packet` (an ICMP or ICMPv6 echo request as a whole IP packet,
    // not copied: it must stay valid until onSent has been called). onSent
    // gets the bytes sent or a negative status; onReceive every answer with
    // status 0, then the final negative status.
    virtual void start(const void* packet, uint16_t length, const SentCallback& onSent,
                       const ReceiveCallback& onReceive) = 0;
    virtual void cancel(int status) = 0;
  };

  virtual ~Session() = default;
  // The family of the socket's local address; 0 without a socket.
  virtual uint16_t getFamily() = 0;
  // The first call closes the session; its `done` runs when the session is
  // destroyed. Later calls store nothing and their `done` never runs.
  virtual void startClose(const std::function<void()>& done) = 0;
  // Empty when the session is not open or the key is already pending.
  virtual std::shared_ptr<EchoRequest> createEchoRequest() = 0;
  virtual uint16_t getIdentifier() = 0;
  virtual bool init(uint16_t family, TunnelMode mode, bool dontFragment) = 0;
  virtual std::shared_ptr<SessionImpl> sharedFromThis() = 0;
  virtual uint16_t nextSequenceNumber() = 0;
};

class SessionImpl : public Session {
 public:
  explicit SessionImpl(uint16_t family) : family_(family) {}
  ~SessionImpl() override;

  uint16_t getFamily() override;
  void startClose(const std::function<void()>& done) override;
  std::shared_ptr<EchoRequest> createEchoRequest() override;
  bool init(uint16_t family, TunnelMode mode, bool dontFragment) override;

  // Behind the requests' start and cancel and the socket's receive handler.
  void startEchoRequest(const std::shared_ptr<EchoRequestImpl>& request, const void* packet, uint16_t length,
                        const SentCallback& onSent, const ReceiveCallback& onReceive);
  void cancelEchoRequest(const std::shared_ptr<EchoRequestImpl>& request, int status);
  // `receivedNs`: the system's receive time (monotonic), 0 for none.
  void onPacket(PacketInfo& packet, uint64_t receivedNs);

  // Why the last init failed (the socket's creation status).
  Status initStatus() const { return initStatus_; }

 private:
  void closeNow();

  const uint16_t family_;
  krvco::ShutdownManager guard_;
  std::mutex mutex_;
  std::function<void()> closeDone_;
  std::map<EchoKey, std::shared_ptr<EchoRequestImpl>> pending_;
  std::shared_ptr<Socket> socket_;
  Status initStatus_ = kStatusSuccess;
};

class PlatformSessionImpl final : public SessionImpl, public std::enable_shared_from_this<PlatformSessionImpl> {
 public:
  explicit PlatformSessionImpl(uint16_t family) : SessionImpl(family) {}

  uint16_t getIdentifier() override { return echoIdentifier(); }
  uint16_t nextSequenceNumber() override { return nextEchoSequenceNumber(); }
  std::shared_ptr<SessionImpl> sharedFromThis() override { return shared_from_this(); }
};

struct PlatformSession {
  // An open session, or empty when its socket cannot be made (`status`, when
  // given, receives the socket's creation status).
  static std::shared_ptr<Session> create(uint16_t family, TunnelMode mode, bool dontFragment,
                                         Status* status = nullptr);
};

class EchoRequestImpl final : public Session::EchoRequest, public std::enable_shared_from_this<EchoRequestImpl> {
 public:
  enum State : uint32_t { kCreated = 0, kStarted = 1, kDelivering = 2, kCompleted = 3 };

  EchoRequestImpl(std::shared_ptr<SessionImpl> session, const EchoKey& key);

  uint16_t getSequenceNumber() override { return key_.sequenceNumber; }
  void start(const void* packet, uint16_t length, const SentCallback& onSent,
             const ReceiveCallback& onReceive) override;
  void cancel(int status) override;

  const EchoKey& key() const { return key_; }

  // Notes the moment right before the request's packet goes to the socket.
  void markSent();
  // The round trip of an answer the system received at `receivedNs`
  // (monotonic; 0, or a time before the send: now), or -1 before the send.
  int64_t roundTripNs(uint64_t receivedNs) const;

  // The state machine; every call under the session's mutex. A callback
  // handed back has been moved out of the request; the caller runs it after
  // releasing the mutex.
  Status onStart(const ReceiveCallback& callback);
  ReceiveCallback beginDelivery();
  ReceiveCallback endDelivery(Status* status);
  ReceiveCallback complete(Status status);

 private:
  const std::shared_ptr<SessionImpl> session_;
  const EchoKey key_;
  State state_ = kCreated;
  ReceiveCallback onReceivePacket_;
  Status status_ = kStatusPending;
  std::atomic<uint64_t> sentNs_{0};  // 0 until the send
};

// One send of a request's packet; deletes itself when the send completes.
class EchoSendContext final : public Socket::SendContext {
 public:
  EchoSendContext(bool& ok, const std::shared_ptr<Socket>& socket, void* packet, uint16_t length,
                  const SentCallback& onSent);
  ~EchoSendContext() override;

  // A context with its buffer made, or null.
  static EchoSendContext* create(const std::shared_ptr<Socket>& socket, void* packet, uint16_t length,
                                 const SentCallback& onSent);

  SILSock::CSGBuffer* getBuffer() override { return buffer_; }
  void onComplete(int result) override;

 private:
  SentCallback onSent_;
  SILSock::CSGBuffer* buffer_ = nullptr;
};

}  // namespace sil::icmp::packet
