// Readiness of a peer program that a test starts (a RADIUS server, a name
// server): the program itself holds a socket bound to its port, seen in the
// program's own network namespace. A port seen bound is not enough: another
// process on the machine may hold that port, and the program then fails to
// bind it; the socket must be one of the program's own descriptors.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>

namespace krv::testing {

enum class HeldPortKind : uint8_t {
  kUdp,        // a UDP socket bound to the port
  kTcpListen,  // a TCP socket listening on the port
};

// Whether process `pid` holds a socket of `kind` on local port `port` (any
// address, IPv4 or IPv6). Reads /proc/<pid>/net and /proc/<pid>/fd (root, or
// the process's own user).
bool processHoldsPort(pid_t pid, HeldPortKind kind, uint16_t port);

// Polls until the process holds the port: true; false as soon as `running`
// answers false (the program ended) or when the test wait bound passes.
bool waitForHeldPort(pid_t pid, HeldPortKind kind, uint16_t port, const std::function<bool()>& running);

}  // namespace krv::testing
