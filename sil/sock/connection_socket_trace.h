// Traces of the stream socket's system calls.
//
// A SyscallTrace is taken for one call (or a few) from the socket's debug
// logger; without a logger, or while the logger's category is not enabled
// at Debug level, every trace costs a test. Each trace keeps errno as the
// system call left it. The shapes follow the EV_SIL_BSD_* events of
// connection_socket_events.h. Owned by the socket interface layer; used by
// the stream socket only.
#pragma once

#include <cstdint>
#include <utility>

#include "base/ip/address.h"
#include "sil/sock/debug_logger.h"

namespace SILSock {

class SyscallTrace {
 public:
  SyscallTrace() = default;
  explicit SyscallTrace(DebugLoggerRef logger) : logger_(std::move(logger)) {}

  bool on() const;
  const char* loggerName() const { return logger_ ? logger_->name.c_str() : ""; }

  // close, shutdown: result, or errno when the call failed.
  void call(const char* method, const char* name, int fd, int result, int error) const;
  // bind, getsockname, getpeername, connect.
  void addressCall(const char* method, const char* name, int fd, const SilSockAddress* address, int result,
                   int error) const;
  // FIONREAD: the bytes waiting, or errno.
  void bytesWaiting(const char* method, int fd, int result, int64_t value, int error) const;
  // recv, read, sendmsg of a batch: the requested length and the count.
  void io(const char* method, const char* name, int fd, uint64_t requested, bool sent, int64_t result,
          int error) const;
  // recvmsg, sendmsg of one message header.
  void vectorIo(const char* method, const char* name, int fd, uint64_t iovecs, uint64_t total, int flags,
                bool sent, int64_t result, int error) const;
  void linger(const char* method, int fd, int on, int seconds, int result, int error) const;
  // A 4-byte option read or written.
  void intOption(const char* method, bool set, int fd, int level, int option, int value, int result,
                 int error) const;
  // The TCP connection information: the bytes still in the send buffer.
  void connectionInfo(const char* method, int fd, int result, uint64_t sendBytes, int error) const;

 private:
  DebugLoggerRef logger_;
};

}  // namespace SILSock
