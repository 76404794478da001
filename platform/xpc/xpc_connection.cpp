#include "platform/xpc/xpc_connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace krv::platform::xpc {

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

bool Incoming::reply(Value arguments, const std::vector<int>& descriptors) {
  if (!replier) return false;
  auto once = std::move(replier);
  replier = nullptr;
  return once(std::move(arguments), descriptors);
}

// --- framing ---------------------------------------------------------------------------------

namespace {

constexpr std::size_t kRecordSize = 32 * 1024;
constexpr std::size_t kLengthBytes = 4;

bool sendRecord(int fd, const std::uint8_t* data, std::size_t size, const std::vector<int>& fds) {
  iovec iov{const_cast<std::uint8_t*>(data), size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kXpcMaxDescriptors)];
  if (!fds.empty()) {
    std::memset(control, 0, sizeof(control));
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
  }
  for (;;) {
    const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(size)) return true;
    if (sent < 0 && errno == EINTR) continue;
    return false;
  }
}

// Receives one record; descriptors that come with it are appended. -1 on error or truncation.
ssize_t receiveRecord(int fd, std::uint8_t* buffer, std::vector<Descriptor>& descriptors,
                      bool& malformed) {
  iovec iov{buffer, kRecordSize};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kXpcMaxDescriptors)];
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t got;
  do {
    got = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return -1;
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
    if (cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_RIGHTS) {
      const std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int received;
        std::memcpy(&received, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
        descriptors.emplace_back(received);
      }
    }
  }
  if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) malformed = true;
  return got;
}

}  // namespace

bool writeFrameBytes(int fd, const std::vector<std::uint8_t>& bytes,
                     const std::vector<int>& descriptors) {
  if (bytes.size() > kXpcFrameCap || descriptors.size() > kXpcMaxDescriptors) return false;
  std::vector<std::uint8_t> record(std::min(bytes.size() + kLengthBytes, kRecordSize));
  const auto length = static_cast<std::uint32_t>(bytes.size());
  record[0] = static_cast<std::uint8_t>(length >> 24);
  record[1] = static_cast<std::uint8_t>(length >> 16);
  record[2] = static_cast<std::uint8_t>(length >> 8);
  record[3] = static_cast<std::uint8_t>(length);
  std::size_t offset = record.size() - kLengthBytes;
  std::memcpy(record.data() + kLengthBytes, bytes.data(), offset);
  if (!sendRecord(fd, record.data(), record.size(), descriptors)) return false;
  while (offset < bytes.size()) {
    const std::size_t chunk = std::min(kRecordSize, bytes.size() - offset);
    if (!sendRecord(fd, bytes.data() + offset, chunk, {})) return false;
    offset += chunk;
  }
  return true;
}

ReadStatus readFrameBytes(int fd, std::vector<std::uint8_t>& bytes,
                          std::vector<Descriptor>& descriptors) {
  // One record buffer per reading thread, not a fresh one per frame.
  thread_local std::vector<std::uint8_t> record(kRecordSize);
  bool malformed = false;
  descriptors.clear();
  ssize_t got = receiveRecord(fd, record.data(), descriptors, malformed);
  if (got <= 0) return ReadStatus::Closed;
  if (malformed || got < static_cast<ssize_t>(kLengthBytes)) return ReadStatus::Malformed;
  const std::size_t length = (std::size_t{record[0]} << 24) | (std::size_t{record[1]} << 16) |
                             (std::size_t{record[2]} << 8) | std::size_t{record[3]};
  if (length > kXpcFrameCap) return ReadStatus::TooLarge;
  const std::size_t first = static_cast<std::size_t>(got) - kLengthBytes;
  if (first > length) return ReadStatus::Malformed;
  // A frame that spans records fills every record but its last.
  if (first < length && static_cast<std::size_t>(got) != kRecordSize) return ReadStatus::Malformed;
  bytes.assign(record.begin() + kLengthBytes, record.begin() + got);
  while (bytes.size() < length) {
    std::vector<Descriptor> stray;
    got = receiveRecord(fd, record.data(), stray, malformed);
    if (got <= 0) return ReadStatus::Closed;
    if (malformed || !stray.empty()) return ReadStatus::Malformed;
    const std::size_t missing = length - bytes.size();
    if (static_cast<std::size_t>(got) > missing) return ReadStatus::Malformed;
    if (static_cast<std::size_t>(got) < missing && static_cast<std::size_t>(got) != kRecordSize)
      return ReadStatus::Malformed;
    bytes.insert(bytes.end(), record.begin(), record.begin() + got);
  }
  return ReadStatus::Ok;
}

// --- connection -------------------------------------------------------------------------------

struct Connection::State : std::enable_shared_from_this<Connection::State> {
  struct Pending {
    ReplyHandler onReply;  // empty for a synchronous waiter
    std::optional<CallResult> result;
    // A synchronous caller waits on it; it lives with the entry, so a reply
    // can wake the caller after the lock is given up.
    bool synchronous = false;
    std::condition_variable waiter;
  };

  int fd = -1;
  std::mutex writeMutex;

  std::mutex mutex;
  bool resumed = false;
  bool closed = false;
  bool stopHandlers = false;
  bool invalidationQueued = false;
  std::atomic<std::uint64_t> nextSequence{1};
  std::unordered_map<std::uint64_t, std::shared_ptr<Pending>> pending;
  std::deque<std::function<void()>> work;
  std::condition_variable workReady;
  SchemaTable schema;
  Handler handler;
  InvalidationHandler invalidation;
  std::thread reader;
  std::thread handlerThread;

  ~State() {
    if (fd >= 0) ::close(fd);
  }

  void post(std::function<void()> item) {
    {
      std::lock_guard lock(mutex);
      work.push_back(std::move(item));
    }
    workReady.notify_one();
  }

  bool sendFrame(const Frame& frame, const std::vector<int>& descriptors) {
    const auto bytes = encodeFrame(frame);
    if (bytes.size() > kXpcFrameCap) return false;
    std::lock_guard lock(writeMutex);
    {
      std::lock_guard stateLock(mutex);
      if (closed) return false;
    }
    return writeFrameBytes(fd, bytes, descriptors);
  }

  // Marks the connection closed, fails every pending reply and queues the invalidation handler once.
  void close() {
    std::unordered_map<std::uint64_t, std::shared_ptr<Pending>> failed;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      ::shutdown(fd, SHUT_RDWR);
      failed.swap(pending);
      for (auto& [sequence, entry] : failed) {
        if (entry->synchronous) {
          entry->result = CallResult{CallStatus::Invalidated, Value::array(), {}};
          entry->waiter.notify_all();
        } else if (entry->onReply) {
          work.push_back([onReply = std::move(entry->onReply)]() mutable {
            onReply(CallResult{CallStatus::Invalidated, Value::array(), {}});
          });
        }
      }
      if (!invalidationQueued) {
        invalidationQueued = true;
        work.push_back([self = shared_from_this()] {
          InvalidationHandler once;
          {
            std::lock_guard lock(self->mutex);
            once = std::move(self->invalidation);
            self->invalidation = nullptr;
            self->handler = nullptr;  // drops references the handlers hold
          }
          if (once) once();
        });
      }
      stopHandlers = true;
    }
    workReady.notify_all();
  }

  void deliverReply(Frame& frame, std::vector<Descriptor>& descriptors) {
    std::unique_lock lock(mutex);
    const auto found = pending.find(frame.sequence);
    if (found == pending.end()) return;  // late reply after a timeout, or an unknown sequence
    auto entry = found->second;
    pending.erase(found);
    CallResult result{frame.kind == FrameKind::Reply ? CallStatus::Ok : CallStatus::Refused,
                      std::move(frame.arguments), std::move(descriptors)};
    if (entry->synchronous) {
      entry->result = std::move(result);
      lock.unlock();  // the caller wakes to a free lock
      entry->waiter.notify_all();
      return;
    }
    if (entry->onReply) {
      work.push_back([onReply = std::move(entry->onReply),
                      result = std::make_shared<CallResult>(std::move(result))]() mutable {
        onReply(std::move(*result));
      });
      lock.unlock();
      workReady.notify_one();
    }
  }

  void deliverIncoming(Frame& frame, std::vector<Descriptor>& descriptors) {
    const bool isCall = frame.kind == FrameKind::Call;
    bool accepted = false;
    {
      std::lock_guard lock(mutex);
      const auto method = schema.find(frame.selector);
      accepted = method != schema.end() && method->second.hasReply == isCall &&
                 checkArguments(method->second.arguments, frame.arguments, descriptors.size());
    }
    if (!accepted) {
      if (isCall) {
        Frame error{FrameKind::Error, frame.sequence, frame.selector, Value::array()};
        sendFrame(error, {});
      }
      return;
    }
    auto incoming = std::make_shared<Incoming>();
    incoming->selector = std::move(frame.selector);
    incoming->arguments = std::move(frame.arguments);
    incoming->descriptors = std::move(descriptors);
    incoming->expectsReply = isCall;
    if (isCall) {
      std::weak_ptr<State> weak = weak_from_this();
      const std::uint64_t sequence = frame.sequence;
      std::string selector = incoming->selector;
      incoming->replier = [weak, sequence, selector](Value arguments,
                                                     const std::vector<int>& fds) {
        const auto self = weak.lock();
        if (!self) return false;
        Frame reply{FrameKind::Reply, sequence, selector,
                    arguments.is_array() ? std::move(arguments) : Value::array()};
        return self->sendFrame(reply, fds);
      };
    }
    post([this, incoming] {
      Handler current;
      {
        std::lock_guard lock(mutex);
        current = handler;
      }
      if (current) current(*incoming);
    });
  }

  void readerLoop() {
    for (;;) {
      std::vector<std::uint8_t> bytes;
      std::vector<Descriptor> descriptors;
      if (readFrameBytes(fd, bytes, descriptors) != ReadStatus::Ok) break;
      Frame frame;
      // A peer that sends something that is not a frame is dropped.
      if (decodeFrame(bytes.data(), bytes.size(), frame) != FrameStatus::Ok) break;
      if (frame.kind == FrameKind::Reply || frame.kind == FrameKind::Error) {
        deliverReply(frame, descriptors);
      } else {
        deliverIncoming(frame, descriptors);
      }
    }
    close();
  }

  void handlerLoop() {
    for (;;) {
      std::function<void()> item;
      {
        std::unique_lock lock(mutex);
        workReady.wait(lock, [this] { return !work.empty() || stopHandlers; });
        if (work.empty()) return;
        item = std::move(work.front());
        work.pop_front();
      }
      item();
    }
  }
};

Connection::Connection(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<Connection> Connection::adopt(int fd, PeerIdentity peer) {
  auto state = std::make_shared<State>();
  state->fd = fd;
  std::shared_ptr<Connection> connection(new Connection(std::move(state)));
  connection->peer_ = std::move(peer);
  return connection;
}

Connection::~Connection() {
  invalidate();
  for (std::thread* thread : {&state_->reader, &state_->handlerThread}) {
    if (!thread->joinable()) continue;
    if (thread->get_id() == std::this_thread::get_id()) {
      thread->detach();  // the last reference went away inside a handler; the state outlives it
    } else {
      thread->join();
    }
  }
}

void Connection::setExportedSchema(SchemaTable schema) {
  std::lock_guard lock(state_->mutex);
  state_->schema = std::move(schema);
}

void Connection::setHandler(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

void Connection::setInvalidationHandler(InvalidationHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->invalidation = std::move(handler);
}

void Connection::resume() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->resumed) return;
    state_->resumed = true;
  }
  // The threads keep the state alive; they end when the connection closes.
  state_->handlerThread = std::thread([state = state_] { state->handlerLoop(); });
  state_->reader = std::thread([state = state_] { state->readerLoop(); });
}

bool Connection::send(const std::string& selector, Value arguments,
                      const std::vector<int>& descriptors) {
  Frame frame{FrameKind::OneWay, state_->nextSequence++, selector,
              arguments.is_array() ? std::move(arguments) : Value::array()};
  return state_->sendFrame(frame, descriptors);
}

void Connection::callAsync(const std::string& selector, Value arguments, ReplyHandler onReply,
                           const std::vector<int>& descriptors) {
  const std::uint64_t sequence = state_->nextSequence++;
  auto entry = std::make_shared<State::Pending>();
  entry->onReply = std::move(onReply);
  bool registered = false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->closed) registered = state_->pending.emplace(sequence, entry).second;
  }
  if (!registered) {
    // Already closed: no handler queue will run it any more.
    entry->onReply(CallResult{CallStatus::Invalidated, Value::array(), {}});
    return;
  }
  Frame frame{FrameKind::Call, sequence, selector,
              arguments.is_array() ? std::move(arguments) : Value::array()};
  if (state_->sendFrame(frame, descriptors)) return;
  // Not sent: fail it here unless the close already took it.
  std::unique_lock lock(state_->mutex);
  if (state_->pending.erase(sequence) == 0 || !entry->onReply) return;
  state_->work.push_back([onReply = std::move(entry->onReply)]() mutable {
    onReply(CallResult{CallStatus::Invalidated, Value::array(), {}});
  });
  lock.unlock();
  state_->workReady.notify_one();
}

CallResult Connection::callSync(const std::string& selector, Value arguments,
                                std::chrono::milliseconds bound,
                                const std::vector<int>& descriptors) {
  const std::uint64_t sequence = state_->nextSequence++;
  auto entry = std::make_shared<State::Pending>();
  entry->synchronous = true;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return CallResult{CallStatus::Invalidated, Value::array(), {}};
    state_->pending.emplace(sequence, entry);
  }
  Frame frame{FrameKind::Call, sequence, selector,
              arguments.is_array() ? std::move(arguments) : Value::array()};
  const bool sent = state_->sendFrame(frame, descriptors);
  std::unique_lock lock(state_->mutex);
  if (!sent && !entry->result) {
    state_->pending.erase(sequence);
    return CallResult{CallStatus::Invalidated, Value::array(), {}};
  }
  entry->waiter.wait_for(lock, bound, [&] { return entry->result.has_value(); });
  if (!entry->result) {
    state_->pending.erase(sequence);
    return CallResult{CallStatus::TimedOut, Value::array(), {}};
  }
  return std::move(*entry->result);
}

void Connection::invalidate() {
  bool resumed;
  {
    std::lock_guard lock(state_->mutex);
    resumed = state_->resumed;
  }
  state_->close();
  if (!resumed) {
    // No handler thread runs: run what close queued (the invalidation handler) here.
    std::deque<std::function<void()>> queued;
    {
      std::lock_guard lock(state_->mutex);
      queued.swap(state_->work);
    }
    for (auto& item : queued) item();
  }
}

bool Connection::valid() const {
  std::lock_guard lock(state_->mutex);
  return !state_->closed;
}

std::shared_ptr<Connection> connectToService(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return nullptr;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return nullptr;
  }
  PeerIdentity peer;
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
    peer.gid = credentials.gid;
  }
  return Connection::adopt(fd, std::move(peer));
}

}  // namespace krv::platform::xpc
