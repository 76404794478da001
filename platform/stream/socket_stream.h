// Socket streams: our stand-in for the platform's pair of socket streams to
// a host and port (the input and the output side of one TCP connection),
// as the HTTP client's transport outside the tunnel uses them.
//
// getStreamsToHost gives both streams, unopened. Opening the first one
// starts the connection on a thread of its own ("stream tcp"): getaddrinfo,
// a non-blocking connect over the addresses in turn (each socket handed to
// the protection hook before it connects: the socket layer keeps it out of
// the tunnel that way), then the TLS handshake when the input stream was
// told to negotiate TLS. Each stream reports its events to its delegate on
// the queue it is scheduled on: open completed (connected, and after the
// handshake), bytes available, space available, error (a failure of the
// connection before it opened goes to the input stream) and end
// encountered. Bytes available and space available are announced once, and
// again after each read or write, while the condition holds. The peer's
// orderly end is announced as bytes available: the read then returns 0 and
// the stream is at its end (end encountered follows).
//
// Reads and writes never block and may be called from any one thread at a
// time. The streams close independently; the connection ends (the socket
// closed, a TLS session told so) once both are closed or released. Not
// there: system proxies, racing the addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/dispatch.h"
#include "platform/stream/tls_client.h"

namespace krv::platform {

// Stream events, with the platform's values.
enum class StreamEvent : uint32_t {
  kOpenCompleted = 1,
  kHasBytesAvailable = 2,
  kHasSpaceAvailable = 4,
  kErrorOccurred = 8,
  kEndEncountered = 16,
};

enum class StreamStatus { kNotOpen, kOpening, kOpen, kAtEnd, kClosed, kError };

// Error domains of a stream's error: TLS status codes, errno values, and the
// name-resolution failure (code 2).
inline constexpr const char* kStreamTlsErrorDomain = "NSOSStatusErrorDomain";
inline constexpr const char* kStreamPosixErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* kStreamNetworkErrorDomain = "kCFErrorDomainCFNetwork";
inline constexpr int64_t kStreamHostNotFound = 2;

struct StreamError {
  std::string domain;
  int64_t code = 0;
  std::string description;
};

using StreamEventHandler = std::function<void(StreamEvent event)>;
// Called on the connection's thread with each socket before it connects
// (its address family: AF_INET or AF_INET6).
using SocketProtection = std::function<void(int fd, int family)>;

// The TLS properties of the input stream.
struct StreamTlsSettings {
  bool negotiate = false;  // the security level "negotiated TLS"
  // How the server's chain is judged; empty: against the system anchors for
  // the host name (the platform's own validation).
  TlsPeerCheck peerCheck;
};

// A read when nothing is waiting yet (ask hasBytesAvailable first).
constexpr int64_t kStreamNoBytesYet = -2;

class SocketStreamConnection;

class SocketStream {
 public:
  virtual ~SocketStream();
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  // Events go to `handler` (null: none) on the scheduled queue.
  void setDelegate(StreamEventHandler handler);
  void scheduleOn(dispatch::QueuePtr queue);
  void unschedule();
  void open();
  // No event of this stream runs after close returned (one already queued
  // finds the stream closed).
  void close();
  StreamStatus streamStatus() const;
  std::optional<StreamError> streamError() const;

 protected:
  SocketStream(std::shared_ptr<SocketStreamConnection> connection, int side)
      : connection_(std::move(connection)), side_(side) {}
  std::shared_ptr<SocketStreamConnection> connection_;
  const int side_;
};

class SocketInputStream final : public SocketStream {
 public:
  SocketInputStream(std::shared_ptr<SocketStreamConnection> connection) : SocketStream(std::move(connection), 0) {}
  // Before open.
  void setTlsSettings(StreamTlsSettings settings);
  void setSocketProtection(SocketProtection protection);
  // True when a read returns bytes, the end (0) or a failure (-1).
  bool hasBytesAvailable();
  // At most maxLength bytes: their count, 0 at the end, -1 on failure
  // (streamError), kStreamNoBytesYet when nothing is waiting.
  int64_t read(uint8_t* buffer, size_t maxLength);
};

class SocketOutputStream final : public SocketStream {
 public:
  SocketOutputStream(std::shared_ptr<SocketStreamConnection> connection) : SocketStream(std::move(connection), 1) {}
  // The bytes taken (0 when the socket has no room now), -1 on failure.
  int64_t write(const uint8_t* data, size_t length);
};

// Both streams of a new connection to host and port.
void getStreamsToHost(const std::string& host, uint16_t port, std::shared_ptr<SocketInputStream>* input,
                      std::shared_ptr<SocketOutputStream>* output);

}  // namespace krv::platform
