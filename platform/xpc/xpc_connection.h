// One connection of the local service: framed calls, replies and one-way messages over a
// SOCK_SEQPACKET Unix socket, with descriptors passed alongside.
//
// Incoming calls are checked against the exported schema on the reader thread and run one at a time
// on the connection's serial handler queue. Outgoing calls wait for their reply with a bound; when the
// peer goes away every pending reply fails and the invalidation handler runs once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/xpc/xpc_frame.h"

namespace krv::platform::xpc {

// An owned descriptor.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

struct PeerIdentity {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string executable;
};

enum class CallStatus { Ok, Refused, Invalidated, TimedOut };

struct CallResult {
  CallStatus status = CallStatus::Invalidated;
  Value arguments = Value::array();
  std::vector<Descriptor> descriptors;
};

class Connection;

// One incoming call or one-way message, handed to the handler on the serial queue.
struct Incoming {
  std::string selector;
  Value arguments;
  std::vector<Descriptor> descriptors;
  bool expectsReply = false;

  // Answers the call (once; later answers and answers to one-way messages are dropped). The
  // descriptors are sent and stay owned by the caller. False when nothing was sent.
  bool reply(Value arguments, const std::vector<int>& descriptors = {});

  std::function<bool(Value, const std::vector<int>&)> replier;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Handler = std::function<void(Incoming&)>;
  using InvalidationHandler = std::function<void()>;
  using ReplyHandler = std::function<void(CallResult)>;

  // Takes ownership of a connected SOCK_SEQPACKET socket.
  static std::shared_ptr<Connection> adopt(int fd, PeerIdentity peer);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Set before resume(). Calls and one-way messages whose selector is not in the exported schema, or
  // whose arguments it refuses, never reach the handler; refused calls are answered with an error frame.
  void setExportedSchema(SchemaTable schema);
  void setHandler(Handler handler);
  void setInvalidationHandler(InvalidationHandler handler);
  void resume();

  // One-way message. False when the connection is gone or the frame is too large.
  bool send(const std::string& selector, Value arguments, const std::vector<int>& descriptors = {});
  // Call with the reply delivered on the handler queue.
  void callAsync(const std::string& selector, Value arguments, ReplyHandler onReply,
                 const std::vector<int>& descriptors = {});
  // Call that waits at most `bound` for the reply; never call it from the handler queue.
  CallResult callSync(const std::string& selector, Value arguments,
                      std::chrono::milliseconds bound, const std::vector<int>& descriptors = {});

  // Closes the connection, fails pending replies and runs the invalidation handler (once).
  void invalidate();
  bool valid() const;
  const PeerIdentity& peer() const { return peer_; }

  struct State;

 private:
  explicit Connection(std::shared_ptr<State> state);

  PeerIdentity peer_;
  std::shared_ptr<State> state_;
};

// App side: connects to the service socket at `path`. Null when the connection is refused.
std::shared_ptr<Connection> connectToService(const std::string& path);

// Low-level framing over SOCK_SEQPACKET, exposed for tests and tools: a frame is sent as a first
// record carrying its 4-byte big-endian length (and any descriptors), then continuation records.
bool writeFrameBytes(int fd, const std::vector<std::uint8_t>& bytes, const std::vector<int>& descriptors);
enum class ReadStatus { Ok, Closed, TooLarge, Malformed };
ReadStatus readFrameBytes(int fd, std::vector<std::uint8_t>& bytes, std::vector<Descriptor>& descriptors);

}  // namespace krv::platform::xpc
