// Who runs behind a flow: the code identity of a process named by its
// identity token, the process list of the captive-portal check, and the
// owner of a socket named by its endpoints.
//
// CodeIdentityResolver is the interface the content filter asks;
// CodeIdentityResolverImpl (code_identity_resolver_impl.h) answers from the
// kernel (sock_diag, /proc) and from the install manifest, which assigns
// identifiers to executable paths. There is no code signing on this system:
// an identifier is exactly as trustworthy as the root-owned manifest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "system_vpn/filter_flow.h"
#include "base/ip/address.h"

namespace krv::netext {

// Statuses of copyCode.
constexpr int32_t kCodeStatusSuccess = 0;
constexpr int32_t kCodeStatusNotPermitted = 100001;  // the process may not be inspected
constexpr int32_t kCodeStatusProcessGone = 100003;   // ended, or its id now names another process

// What is known of a process's code. The identifier is absent when the
// manifest assigns none to the executable.
struct CodeInfo {
  std::string path;  // the executable; also given with kCodeStatusNotPermitted when it could be had
  std::optional<std::string> identifier;
  std::string name;
  std::string version;
  bool operator==(const CodeInfo&) const = default;
};

// One process of a snapshot: its command name (at most 15 bytes) and
// executable path (empty when it cannot be read).
struct ProcessImage {
  int32_t pid = 0;
  std::string command;
  std::string path;
};

// A socket by its endpoints as the device sees them.
struct SocketTuple {
  SilSockAddress local{};
  SilSockAddress remote{};
  uint8_t protocol = 0;  // 6 or 17
};

class CodeIdentityResolver {
 public:
  virtual ~CodeIdentityResolver() = default;
  // 0 with `out` filled; kCodeStatusProcessGone when the token's process no
  // longer runs (a pid reused by a later process counts as gone);
  // kCodeStatusNotPermitted when the executable may not be read; any other
  // failure as a positive errno value.
  virtual int32_t copyCode(const IdentityToken& token, CodeInfo* out) = 0;
  // Every process, or nothing when the process table cannot be read.
  virtual std::optional<std::vector<ProcessImage>> processSnapshot() = 0;
  // The owner of the socket with these endpoints; nothing when no socket
  // has them. A pid of 0 means the socket was found but its process is not
  // yet known (a rescan has been asked for).
  virtual std::optional<IdentityToken> socketOwner(const SocketTuple& tuple) = 0;
};

}  // namespace krv::netext
