// The socket layer's maps of system error numbers and runtime statuses.
#include <gtest/gtest.h>

#include <cerrno>

#include "sil/sock/socket.h"

namespace {

struct ErrnoCase {
  int error;
  Status general;
  Status connect;
};

// Every error the layer names, with both maps side by side; the connect map
// differs on purpose for several of them.
const ErrnoCase kErrnoCases[] = {
    {0, kStatusSuccess, kStatusSuccess},
    {EPERM, kStatusSilAccessDenied, kStatusSilFailure},
    {ENOENT, kStatusSilNoEntry, kStatusSilFailure},
    {ESRCH, kStatusSilNoProcess, kStatusSilFailure},
    {EINTR, kStatusSilFailure, kStatusSilInterrupted},
    {ENOMEM, kStatusSilUnusable, kStatusSilFailure},
    {EACCES, kStatusSilAccessDenied, kStatusSilFailure},
    {EBUSY, kStatusSilFailure, kStatusSilTimeout},
    {ENODEV, kStatusSilNoDevice, kStatusSilNoDevice},
    {EINVAL, kStatusSilInvalidArg, kStatusSilInvalidArg},
    {EMFILE, kStatusSilUnusable, kStatusSilFailure},
    {EPIPE, kStatusSilConnectionReset, kStatusSilFailure},
    {EAGAIN, kStatusSilFailure, kStatusSilFailure},
    {EINPROGRESS, kStatusSilFailure, kStatusSilFailure},
    {EMSGSIZE, kStatusSilMessageTooLong, kStatusSilMessageTooLong},
    {EPROTOTYPE, kStatusSilProtocolNotSupported, kStatusSilFailure},
    {ENOPROTOOPT, kStatusSilProtocolNotSupported, kStatusSilFailure},
    {EPROTONOSUPPORT, kStatusSilProtocolNotSupported, kStatusSilFailure},
    {EOPNOTSUPP, kStatusSilFailure, kStatusSilFailure},
    {EADDRINUSE, kStatusSilAddressInUse, kStatusSilAddressInUse},
    {EADDRNOTAVAIL, kStatusSilBadAddress, kStatusSilAddressInUse},
    {ENETDOWN, kStatusSilFailure, kStatusSilHostDown},
    {ENETUNREACH, kStatusSilNetUnreachable, kStatusSilNetUnreachable},
    {ECONNABORTED, kStatusSilFailure, kStatusSilFailure},
    {ECONNRESET, kStatusSilConnectionReset, kStatusSilConnectionReset},
    {ENOBUFS, kStatusSilUnusable, kStatusSilUnusable},
    {EISCONN, kStatusSilFailure, kStatusSilFailure},
    {ENOTCONN, kStatusSilNotConnected, kStatusSilNotConnected},
    {ETIMEDOUT, kStatusSilTimeout, kStatusSilTimeout},
    {ECONNREFUSED, kStatusSilConnectionRefused, kStatusSilConnectionRefused},
    {EHOSTDOWN, kStatusSilHostDown, kStatusSilFailure},
    {EHOSTUNREACH, kStatusSilHostUnreachable, kStatusSilHostUnreachable},
    {ECANCELED, kStatusSilCancelled, kStatusSilFailure},
    {EBADF, kStatusSilFailure, kStatusSilFailure},
};

TEST(SilSockErrnoMap, GeneralAndConnectMapsBySymbol) {
  for (const ErrnoCase& c : kErrnoCases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(SILSock::silSockErrnoToResult(c.error), c.general) << statusName(SILSock::silSockErrnoToResult(c.error));
    EXPECT_EQ(SILSock::silSockConnectErrnoToResult(c.error), c.connect)
        << statusName(SILSock::silSockConnectErrnoToResult(c.error));
  }
}

TEST(SilSockErrnoMap, RuntimeStatusesBothWays) {
  const struct {
    Status runtime;
    Status layer;
  } pairs[] = {
      {kStatusSuccess, kStatusSuccess},
      {kStatusBufferTooSmall, kStatusSilBufferTooSmall},
      {kStatusInvalidArg, kStatusSilInvalidArg},
      {kStatusNoMemory, kStatusSilUnusable},
      {kStatusCancelled, kStatusSilCancelled},
      {kStatusTimeout, kStatusSilTimeout},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(statusName(p.runtime));
    EXPECT_EQ(SILSock::silSockResultFromRuntime(p.runtime), p.layer);
    EXPECT_EQ(SILSock::silSockResultToRuntime(p.layer), p.runtime);
  }
  EXPECT_EQ(SILSock::silSockResultFromRuntime(kStatusNotFound), kStatusSilFailure);
  EXPECT_EQ(SILSock::silSockResultToRuntime(kStatusSilShuttingDown), kStatusFail);
  EXPECT_EQ(SILSock::silSockResultToRuntime(kStatusSilPending), kStatusFail);
}

}  // namespace
