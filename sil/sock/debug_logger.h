// The debug logger a caller attaches to a stream socket (option 0xFFFF, 1):
// a name that the socket's trace lines carry and the event category they
// are reported in. The socket keeps a shared reference; the option's value
// is a DebugLoggerRef (16 bytes), passed by address. Owned by the socket
// interface layer; the local proxy attaches one per re-originated flow.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace SILSock {

struct DebugLogger {
  std::string name;
  uint32_t category = 0;
};

using DebugLoggerRef = std::shared_ptr<DebugLogger>;
static_assert(sizeof(DebugLoggerRef) == 16);

}  // namespace SILSock
