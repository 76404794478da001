// The ICMP endpoint that the echo sessions run on.
//
// A Socket wraps one ICMPv4 or ICMPv6 datagram socket of the socket layer's
// default provider. Its receive handler sees every arriving ICMP message as a
// parsed IP packet, with the system's receive time when the datagram came
// with one; send hands a complete IP packet (an echo request) to the
// socket and reports the outcome through the caller's SendContext; a count
// of operations in progress lets close run while sends are still out: the
// platform socket is closed once, after the last of them has ended.
//
// Tunnel mode 0 binds the socket to the tunnel adapter's interface so that
// its packets travel through the tunnel (the probe tests); any other mode
// leaves it unbound (the local proxy). A socket that must go through the
// tunnel is never created while there is no tunnel interface.
//
// An open socket keeps itself alive (selfReference) until the platform close
// has completed, whatever its creators let go; the close completion drops the
// receive handler and that reference. No lock is taken: the operation count,
// the closed flag and the final-close flag are atomics.
//
// Owned by the socket interface layer; used by the packet echo session and
// by the local proxy. Callers run on any thread; the receive handler runs on
// the socket layer's ready-socket manager thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/noncopyable.h"
#include "core/status.h"
#include "base/ip/address.h"

struct PacketInfo;

namespace SILSock {
class CProvider;
class CCompletionContextFactory;
class CCompletionContext;
class CDatagramSocket;
class CSGBuffer;
}  // namespace SILSock

namespace sil::icmp {

enum class TunnelMode : int32_t {
  InsideTunnel = 0,   // bound to the tunnel interface
  OutsideTunnel = 1,  // routed like any socket of the extension; every value but 0 behaves so
};

class Socket : public krvco::noncopyable {
 public:
  // The caller's record of one send. `socket` keeps the socket alive until
  // the send has completed; onComplete is called exactly once, with the
  // bytes sent (>= 0) or a negative status.
  class SendContext : public krvco::noncopyable {
   public:
    virtual ~SendContext() = default;
    virtual SILSock::CSGBuffer* getBuffer() = 0;
    virtual void onComplete(int result) = 0;

    std::shared_ptr<Socket> socket;
  };

  // The packet, and when the system received it (nanoseconds on the
  // monotonic scale of krv::systemClock()), or 0 when it did not say.
  using ReceiveHandler = std::function<void(PacketInfo& packet, uint64_t receivedNs)>;

  virtual ~Socket();

  // The low 16 bits of the current process id.
  virtual uint16_t getIdentifier() = 0;
  // Closes the platform socket with the close completion; runs once.
  virtual void finalClose();
  virtual std::shared_ptr<Socket> sharedFromThis() = 0;
  // Mode 0 binds to the tunnel interface: kStatusInvalidArg for a family
  // other than 2 or 23, kStatusNotConfigured when there is no tunnel
  // interface, kStatusInvalidState for an index with bit 31 set, else the
  // option's status. Other modes give 0. Don't-fragment is then set when
  // asked; its outcome does not change the result.
  virtual Status configure(uint16_t family, TunnelMode mode, bool dontFragment) = 0;

  // An open socket, or empty on any failure (nothing stays open); `status`,
  // when given, receives the reason: kStatusSilBadAddress for a family other
  // than 2 or 23, the provider's and the socket creation's results, the
  // configuration's status, kStatusNoMemory.
  static std::shared_ptr<Socket> create(uint16_t family, TunnelMode mode, bool dontFragment,
                                        Status* status = nullptr);

  // Registers the handler for every parsed datagram. kStatusInvalidState
  // when closed; kStatusSilAlreadyRegistered for a second call; else the
  // registration's status.
  Status startReceive(const ReceiveHandler& handler);
  // Sends the context's buffer; the outcome always arrives through
  // context->onComplete (kStatusInvalidState when closed, kStatusNoMemory when
  // no completion context can be made, kStatusInvalidArg when the context
  // does not hold this socket, else the socket layer's result).
  void send(SendContext* context, const SilSockAddress* destination);
  // Starts closing; never fails, may be called again.
  void close();
  // The portable 28-byte local address (IPv4: the first 8 bytes); all zero
  // when closed or when the query fails.
  SilSockAddress getLocalAddress();
  // A scatter/gather buffer over the caller's bytes (not copied: they must
  // stay valid until the send that uses the buffer has completed); null on
  // failure.
  SILSock::CSGBuffer* createSendBuffer(void* data, uint16_t length);

 protected:
  Socket() = default;

  // Operation counting: begin fails (and ends at once) when closed; the end
  // that leaves no operation on a closed socket starts the final close.
  bool beginOperation();
  void endOperation();

  static void datagramHandler(SILSock::CDatagramSocket* socket, int32_t status, SILSock::CSGBuffer* datagram,
                              uint32_t flags, const SilSockAddress* source);
  static void sendCompleted(SILSock::CCompletionContext* completion, void* context);
  static void closeCompleted(SILSock::CCompletionContext* completion, void* context);

  std::atomic<uint32_t> activeOperations_{0};
  std::atomic<uint8_t> closed_{0};
  std::atomic<uint8_t> finalCloseStarted_{0};
  std::atomic<uint8_t> receiveStarted_{0};
  SILSock::CProvider* provider_ = nullptr;
  SILSock::CCompletionContextFactory* completionFactory_ = nullptr;
  SILSock::CCompletionContext* closeCompletion_ = nullptr;
  SILSock::CDatagramSocket* platformSocket_ = nullptr;
  std::shared_ptr<Socket> selfReference_;
  ReceiveHandler receiveHandler_;
};

class SocketImpl final : public Socket, public std::enable_shared_from_this<SocketImpl> {
 public:
  SocketImpl() = default;

  uint16_t getIdentifier() override;
  std::shared_ptr<Socket> sharedFromThis() override;
  Status configure(uint16_t family, TunnelMode mode, bool dontFragment) override;
};

}  // namespace sil::icmp
