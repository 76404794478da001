#include "platform/stream/socket_stream.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace krv::platform {

namespace socket_stream_impl {
constexpr size_t kStageBytes = 16384;
}  // namespace socket_stream_impl

// The one TCP connection behind both streams. Its thread holds a reference
// until it ends, so the streams never wait for it: closing both marks it
// closing and wakes it, and the thread closes the socket on its way out.
class SocketStreamConnection : public std::enable_shared_from_this<SocketStreamConnection> {
 public:
  SocketStreamConnection(std::string host, uint16_t port)
      : host_(std::move(host)), port_(port), wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~SocketStreamConnection() {
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
  }

  void setDelegate(int side, StreamEventHandler handler) {
    std::lock_guard g(mu_);
    sides_[side].handler = std::move(handler);
  }
  void schedule(int side, dispatch::QueuePtr queue) {
    std::lock_guard g(mu_);
    sides_[side].queue = std::move(queue);
  }
  void setTls(StreamTlsSettings settings) {
    std::lock_guard g(mu_);
    tlsSettings_ = std::move(settings);
  }
  void setProtection(SocketProtection protection) {
    std::lock_guard g(mu_);
    protection_ = std::move(protection);
  }

  void open(int side) {
    std::lock_guard g(mu_);
    Side& s = sides_[side];
    if (s.opened || s.closed) return;
    s.opened = true;
    if (status_ == StreamStatus::kOpen) {
      postLocked(side, StreamEvent::kOpenCompleted);
      if (side == 0) inputArmed_ = true; else outputArmed_ = true;
      wakeLocked();
      return;
    }
    if (started_ || wake_ < 0) return;
    started_ = true;
    status_ = StreamStatus::kOpening;
    std::thread([self = shared_from_this()] { self->run(); }).detach();
  }

  void close(int side) {
    std::lock_guard g(mu_);
    Side& s = sides_[side];
    if (s.closed) return;
    s.closed = true;
    s.handler = nullptr;
    s.queue = nullptr;
    if (!sides_[0].closed || !sides_[1].closed) return;
    closing_ = true;
    if (!started_) return;  // no thread: the destructor closes what there is
    wakeLocked();
  }

  StreamStatus status(int side) const {
    std::lock_guard g(mu_);
    if (sides_[side].closed) return StreamStatus::kClosed;
    if (error_) return StreamStatus::kError;
    if (side == 0 && atEnd_) return StreamStatus::kAtEnd;
    return status_;
  }
  std::optional<StreamError> error() const {
    std::lock_guard g(mu_);
    return error_;
  }

  bool hasBytesAvailable() {
    std::lock_guard g(mu_);
    if (!usableLocked(0) || atEnd_) return false;
    if (stagedEnd_ || stagedError_ || stagedAt_ < staged_.size()) return true;
    if (tls_) {
      if (tls_->pending() > 0) return true;
      staged_.resize(socket_stream_impl::kStageBytes);
      stagedAt_ = 0;
      const TlsClient::Io io = tls_->read(staged_.data(), staged_.size());
      staged_.resize(io.count);
      if (io.count > 0) return true;
      if (io.atEnd) return stagedEnd_ = true;
      if (io.progress == TlsClient::Progress::kFailed) {
        stagedError_ = StreamError{kStreamTlsErrorDomain, tls_->failure().code, tls_->failure().description};
        return true;
      }
      armLocked(0);
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) return true;
    armLocked(0);
    return false;
  }

  int64_t read(uint8_t* buffer, size_t maxLength) {
    std::lock_guard g(mu_);
    if (!usableLocked(0)) return -1;
    if (atEnd_) return 0;
    if (maxLength == 0) return kStreamNoBytesYet;
    size_t got = 0;
    if (stagedAt_ < staged_.size()) {
      got = std::min(maxLength, staged_.size() - stagedAt_);
      std::memcpy(buffer, staged_.data() + stagedAt_, got);
      stagedAt_ += got;
      if (stagedAt_ == staged_.size()) staged_.clear(), stagedAt_ = 0;
    }
    if (tls_) {
      // A TLS read gives one record at most: gather every record waiting.
      while (got < maxLength && !stagedEnd_ && !stagedError_) {
        const TlsClient::Io io = tls_->read(buffer + got, maxLength - got);
        got += io.count;
        if (io.count > 0) continue;
        if (io.atEnd) stagedEnd_ = true;
        if (io.progress == TlsClient::Progress::kFailed) {
          stagedError_ = StreamError{kStreamTlsErrorDomain, tls_->failure().code, tls_->failure().description};
        }
        break;
      }
    }
    if (got > 0) {
      armLocked(0);
      return static_cast<int64_t>(got);
    }
    if (stagedEnd_) return endLocked();
    if (stagedError_) return failLocked(*stagedError_);
    if (tls_) {
      armLocked(0);
      return kStreamNoBytesYet;
    }
    const ssize_t n = ::recv(fd_, buffer, maxLength, MSG_DONTWAIT);
    if (n > 0) {
      armLocked(0);
      return n;
    }
    if (n == 0) return endLocked();
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      armLocked(0);
      return kStreamNoBytesYet;
    }
    return failLocked(posixError(errno));
  }

  int64_t write(const uint8_t* data, size_t length) {
    std::lock_guard g(mu_);
    if (!usableLocked(1)) return -1;
    if (length == 0) return 0;
    if (tls_) {
      const TlsClient::Io io = tls_->write(data, length);
      if (io.progress == TlsClient::Progress::kFailed) {
        return failLocked({kStreamTlsErrorDomain, tls_->failure().code, tls_->failure().description});
      }
      armLocked(1);
      return static_cast<int64_t>(io.count);
    }
    const ssize_t n = ::send(fd_, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      armLocked(1);
      return n;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      armLocked(1);
      return 0;
    }
    return failLocked(posixError(errno));
  }

 private:
  struct Side {
    StreamEventHandler handler;
    dispatch::QueuePtr queue;
    bool opened = false;
    bool closed = false;
  };

  static StreamError posixError(int error) {
    return {kStreamPosixErrorDomain, error, std::strerror(error)};
  }

  bool usableLocked(int side) const {
    return !sides_[side].closed && !error_ && status_ == StreamStatus::kOpen && fd_ >= 0;
  }
  void wakeLocked() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }
  void armLocked(int side) {
    (side == 0 ? inputArmed_ : outputArmed_) = true;
    wakeLocked();
  }
  int64_t endLocked() {
    atEnd_ = true;
    stagedEnd_ = false;
    postLocked(0, StreamEvent::kEndEncountered);
    return 0;
  }
  int64_t failLocked(StreamError e) {
    error_ = std::move(e);
    stagedError_.reset();
    return -1;
  }
  void postLocked(int side, StreamEvent event) {
    const Side& s = sides_[side];
    if (!s.opened || s.closed || !s.queue || !s.handler) return;
    s.queue->async([handler = s.handler, event] { handler(event); });
  }

  // Waits for the socket's events or a wake-up; false once closing.
  bool waitFor(int fd, short events) {
    pollfd p[2] = {{fd, events, 0}, {wake_, POLLIN, 0}};
    while (::poll(p, 2, -1) < 0 && errno == EINTR) {
    }
    uint64_t drained;
    [[maybe_unused]] const ssize_t n = ::read(wake_, &drained, sizeof drained);
    std::lock_guard g(mu_);
    return !closing_;
  }

  void failOpen(StreamError e) {
    std::lock_guard g(mu_);
    status_ = StreamStatus::kError;
    error_ = std::move(e);
    postLocked(0, StreamEvent::kErrorOccurred);
  }

  int connectAny() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port_);
    const int rc = ::getaddrinfo(host_.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
      failOpen({kStreamNetworkErrorDomain, kStreamHostNotFound, ::gai_strerror(rc)});
      return -1;
    }
    SocketProtection protection;
    {
      std::lock_guard g(mu_);
      protection = protection_;
    }
    int lastError = ECONNREFUSED;
    int fd = -1;
    for (addrinfo* a = list; a && fd < 0; a = a->ai_next) {
      fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        lastError = errno;
        continue;
      }
      if (protection) protection(fd, a->ai_family);
      int error = 0;
      if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
          if (!waitFor(fd, POLLOUT)) {
            ::close(fd);
            ::freeaddrinfo(list);
            return -2;
          }
          socklen_t length = sizeof error;
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        }
      }
      if (error != 0) {
        lastError = error;
        ::close(fd);
        fd = -1;
      }
    }
    ::freeaddrinfo(list);
    if (fd < 0) failOpen(posixError(lastError));
    return fd;
  }

  void run() {
    pthread_setname_np(pthread_self(), "stream tcp");
    const int fd = connectAny();
    if (fd < 0) return finish();
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    StreamTlsSettings settings;
    {
      std::lock_guard g(mu_);
      fd_ = fd;
      settings = tlsSettings_;
    }
    std::unique_ptr<TlsClient> tls;
    if (settings.negotiate) {
      tls = TlsClient::create(fd, host_, settings.peerCheck ? settings.peerCheck : defaultTlsPeerCheck(host_));
      if (!tls) {
        failOpen({kStreamTlsErrorDomain, kTlsErrorProtocol, "no TLS session"});
        return finish();
      }
      for (;;) {
        const TlsClient::Progress p = tls->handshake();
        if (p == TlsClient::Progress::kDone) break;
        if (p == TlsClient::Progress::kFailed) {
          failOpen({kStreamTlsErrorDomain, tls->failure().code, tls->failure().description});
          return finish();
        }
        if (!waitFor(fd, p == TlsClient::Progress::kWantRead ? POLLIN : POLLOUT)) return finish();
      }
    }
    {
      std::lock_guard g(mu_);
      tls_ = std::move(tls);
      if (closing_) return finishLocked();
      status_ = StreamStatus::kOpen;
      inputArmed_ = outputArmed_ = true;
      postLocked(0, StreamEvent::kOpenCompleted);
      postLocked(1, StreamEvent::kOpenCompleted);
    }
    ioLoop();
    finish();
  }

  void ioLoop() {
    for (;;) {
      pollfd p[2] = {{-1, 0, 0}, {wake_, POLLIN, 0}};
      {
        std::lock_guard g(mu_);
        if (closing_) return;
        const bool open = status_ == StreamStatus::kOpen && !error_;
        if (open && inputArmed_ && !atEnd_) {
          if (tls_ && (tls_->pending() > 0 || stagedAt_ < staged_.size())) {
            inputArmed_ = false;
            postLocked(0, StreamEvent::kHasBytesAvailable);
          } else {
            p[0].events |= POLLIN;
          }
        }
        if (open && outputArmed_) p[0].events |= POLLOUT;
        if (p[0].events) p[0].fd = fd_;
      }
      while (::poll(p, 2, -1) < 0 && errno == EINTR) {
      }
      if (p[1].revents) {
        uint64_t drained;
        [[maybe_unused]] const ssize_t n = ::read(wake_, &drained, sizeof drained);
      }
      std::lock_guard g(mu_);
      if (closing_) return;
      const short r = p[0].revents;
      if ((r & (POLLIN | POLLHUP | POLLERR)) && (p[0].events & POLLIN) && inputArmed_) {
        inputArmed_ = false;
        postLocked(0, StreamEvent::kHasBytesAvailable);
      }
      if ((r & (POLLOUT | POLLHUP | POLLERR)) && (p[0].events & POLLOUT) && outputArmed_) {
        outputArmed_ = false;
        postLocked(1, StreamEvent::kHasSpaceAvailable);
      }
    }
  }

  void finish() {
    std::lock_guard g(mu_);
    finishLocked();
  }
  void finishLocked() {
    if (tls_ && closing_ && !error_) tls_->shutdown();
    tls_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!error_) status_ = StreamStatus::kClosed;
  }

  const std::string host_;
  const uint16_t port_;
  const int wake_;

  mutable std::mutex mu_;
  Side sides_[2];
  StreamTlsSettings tlsSettings_;
  SocketProtection protection_;
  bool started_ = false;
  bool closing_ = false;
  StreamStatus status_ = StreamStatus::kNotOpen;
  std::optional<StreamError> error_;
  bool atEnd_ = false;
  bool inputArmed_ = false;
  bool outputArmed_ = false;
  int fd_ = -1;
  std::unique_ptr<TlsClient> tls_;
  // Bytes a TLS availability test read ahead, and what it met instead.
  std::vector<uint8_t> staged_;
  size_t stagedAt_ = 0;
  bool stagedEnd_ = false;
  std::optional<StreamError> stagedError_;
};

SocketStream::~SocketStream() { connection_->close(side_); }
void SocketStream::setDelegate(StreamEventHandler handler) { connection_->setDelegate(side_, std::move(handler)); }
void SocketStream::scheduleOn(dispatch::QueuePtr queue) { connection_->schedule(side_, std::move(queue)); }
void SocketStream::unschedule() { connection_->schedule(side_, nullptr); }
void SocketStream::open() { connection_->open(side_); }
void SocketStream::close() { connection_->close(side_); }
StreamStatus SocketStream::streamStatus() const { return connection_->status(side_); }
std::optional<StreamError> SocketStream::streamError() const { return connection_->error(); }

void SocketInputStream::setTlsSettings(StreamTlsSettings settings) { connection_->setTls(std::move(settings)); }
void SocketInputStream::setSocketProtection(SocketProtection protection) {
  connection_->setProtection(std::move(protection));
}
bool SocketInputStream::hasBytesAvailable() { return connection_->hasBytesAvailable(); }
int64_t SocketInputStream::read(uint8_t* buffer, size_t maxLength) { return connection_->read(buffer, maxLength); }
int64_t SocketOutputStream::write(const uint8_t* data, size_t length) { return connection_->write(data, length); }

void getStreamsToHost(const std::string& host, uint16_t port, std::shared_ptr<SocketInputStream>* input,
                      std::shared_ptr<SocketOutputStream>* output) {
  auto connection = std::make_shared<SocketStreamConnection>(host, port);
  if (input) *input = std::make_shared<SocketInputStream>(connection);
  if (output) *output = std::make_shared<SocketOutputStream>(connection);
}

}  // namespace krv::platform
