#include "sil/sock/connection_socket_trace.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "eventlog/event_call.h"
#include "sil/sock/connection_socket_events.h"

namespace SILSock {

namespace {

// Keeps errno across a trace.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }
  ErrnoKeeper(const ErrnoKeeper&) = delete;
  ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

 private:
  int saved_;
};

const char* label(bool sent) { return sent ? "bytesSent" : "bytesRead"; }

// The sockopt trace's fixed size of an int option.
constexpr uint32_t kIntSize = sizeof(int);

}  // namespace

bool SyscallTrace::on() const { return logger_ && evtEnabled(logger_->category, kEvtLevelDebug); }

void SyscallTrace::call(const char* method, const char* name, int fd, int result, int error) const {
  if (!on()) return;
  ErrnoKeeper keep;
  if (result < 0) {
    krv::evt::reportIn(logger_->category, EV_SIL_BSD_OPERATION_FAIL, kEvtLevelDebug, loggerName(), name, fd, error,
                       method);
  } else {
    krv::evt::reportIn(logger_->category, EV_SIL_BSD_OPERATION_PASS, kEvtLevelDebug, loggerName(), name, fd, result,
                       method);
  }
}

void SyscallTrace::addressCall(const char* method, const char* name, int fd, const SilSockAddress* address,
                               int result, int error) const {
  if (!on()) return;
  ErrnoKeeper keep;
  if (result < 0) {
    krv::evt::reportIn(logger_->category, EV_SIL_BSD_ADDRESS_OPERATION_FAIL, kEvtLevelDebug, loggerName(), name,
                       fd, address, error, method);
  } else {
    krv::evt::reportIn(logger_->category, EV_SIL_BSD_ADDRESS_OPERATION_PASS, kEvtLevelDebug, loggerName(), name,
                       fd, address, result, method);
  }
}

void SyscallTrace::bytesWaiting(const char* method, int fd, int result, int64_t value, int error) const {
  if (!on()) return;
  ErrnoKeeper keep;
  if (result < 0) {
    krv::evt::reportIn(logger_->category, EV_SIL_BSD_IOCTL_OPERATION_FAIL, kEvtLevelDebug, loggerName(), fd,
                       "FIONREAD", result, "bytesWaiting", error, method);
  } else {
    krv::evt::reportIn(logger_->category, EV_SIL_BSD_IOCTL_OPERATION_PASS, kEvtLevelDebug, loggerName(), fd,
                       "FIONREAD", result, "bytesWaiting", value, method);
  }
}

void SyscallTrace::io(const char* method, const char* name, int fd, uint64_t requested, bool sent, int64_t result,
                      int error) const {
  if (!on()) return;
  ErrnoKeeper keep;
  if (result < 0) {
    krv::evt::reportIn(logger_->category, EV_SIL_BSD_IO_OPERATION_FAIL, kEvtLevelDebug, loggerName(), name, fd,
                       requested, label(sent), error, method);
  } else {
    krv::evt::reportIn(logger_->category, EV_SIL_BSD_IO_OPERATION_PASS, kEvtLevelDebug, loggerName(), name, fd,
                       requested, label(sent), result, method);
  }
}

void SyscallTrace::vectorIo(const char* method, const char* name, int fd, uint64_t iovecs, uint64_t total,
                            int flags, bool sent, int64_t result, int error) const {
  if (!on()) return;
  ErrnoKeeper keep;
  char flagText[24] = "";
  if (flags != 0) std::snprintf(flagText, sizeof flagText, ", flags=0x%x", static_cast<unsigned>(flags));
  if (result < 0) {
    krv::evt::reportIn(logger_->category, EV_SIL_BSD_VECTOR_IO_OPERATION_FAIL, kEvtLevelDebug, loggerName(), name,
                       fd, iovecs, total, flagText, label(sent), error, method);
  } else {
    krv::evt::reportIn(logger_->category, EV_SIL_BSD_VECTOR_IO_OPERATION_PASS, kEvtLevelDebug, loggerName(), name,
                       fd, iovecs, total, flagText, label(sent), result, method);
  }
}

void SyscallTrace::linger(const char* method, int fd, int on, int seconds, int result, int error) const {
  if (!this->on()) return;
  ErrnoKeeper keep;
  if (result < 0) {
    krv::evt::reportIn(logger_->category, EV_SIL_BSD_SOCKET_OPERATION_FAIL, kEvtLevelDebug, loggerName(), "set",
                       fd, SOL_SOCKET, SO_LINGER, static_cast<uint32_t>(sizeof(::linger)), result, error, method);
  } else {
    krv::evt::reportIn(logger_->category, EV_SIL_BSD_SET_SOCKET_OPERATION_PASS_LINGER, kEvtLevelDebug,
                       loggerName(), fd, on, seconds, result, method);
  }
}

void SyscallTrace::intOption(const char* method, bool set, int fd, int level, int option, int value, int result,
                             int error) const {
  if (!on()) return;
  ErrnoKeeper keep;
  const char* verb = set ? "set" : "get";
  if (result < 0) {
    krv::evt::reportIn(logger_->category, EV_SIL_BSD_SOCKET_OPERATION_FAIL, kEvtLevelDebug, loggerName(), verb, fd,
                       level, option, kIntSize, result, error, method);
  } else {
    krv::evt::reportIn(logger_->category, EV_SIL_BSD_SOCKET_OPERATION_PASS_INT, kEvtLevelDebug, loggerName(), verb,
                       fd, level, option, value, result, method);
  }
}

void SyscallTrace::connectionInfo(const char* method, int fd, int result, uint64_t sendBytes, int error) const {
  if (!on()) return;
  ErrnoKeeper keep;
  if (result < 0) {
    krv::evt::reportIn(logger_->category, EV_SIL_BSD_SOCKET_OPERATION_FAIL, kEvtLevelDebug, loggerName(), "get",
                       fd, IPPROTO_TCP, TCP_INFO, static_cast<uint32_t>(sizeof(tcp_info)), result, error, method);
  } else {
    krv::evt::reportIn(logger_->category, EV_SIL_BSD_GET_SOCKET_OPERATION_PASS_INFO, kEvtLevelDebug, loggerName(),
                       fd, result, sendBytes, method);
  }
}

}  // namespace SILSock
