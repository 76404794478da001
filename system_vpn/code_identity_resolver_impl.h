// CodeIdentityResolverImpl: the code identity of processes from the kernel.
//
// - The owner of a socket: one sock_diag exact lookup of its endpoints gives
//   the socket's user and inode; the inode's process comes from a map of
//   every process's open sockets (/proc/<pid>/fd), kept by the resolver's own
//   thread. A caller never scans /proc: an inode missing from the map asks
//   the thread to rescan (at most every 250 ms) and the owner is answered
//   with pid 0 for now.
// - A process's code: its start time (/proc/<pid>/stat, read before and
//   after, so a reused pid counts as gone), its executable (/proc/<pid>/exe)
//   and the identifier the install manifest assigns to that path (lines
//   "AppIdentifier=<identifier> <absolute path>").
//
// SocketDestroyMonitor reports the endpoints of every TCP and UDP socket the
// kernel destroys (the sock_diag destroy groups; needs CAP_NET_ADMIN).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "system_vpn/code_identity_resolver.h"

namespace krv::netext {

constexpr uint32_t kSocketRescanIntervalMs = 250;

// The manifest's identifiers by executable path; empty when it cannot be read.
std::map<std::string, std::string> readManifestIdentifiers(const std::string& manifestPath);

// What one exact lookup of a socket's endpoints found.
struct SocketDiagEntry {
  uint32_t uid = 0;
  uint64_t inode = 0;
};
// One sock_diag exact-lookup round trip (IPv4 or IPv6, TCP or UDP); nothing
// when no socket has these endpoints or the kernel cannot be asked.
std::optional<SocketDiagEntry> socketDiagLookup(const SocketTuple& tuple);

class CodeIdentityResolverImpl final : public CodeIdentityResolver {
 public:
  explicit CodeIdentityResolverImpl(std::string manifestPath, std::string procRoot = "/proc");
  ~CodeIdentityResolverImpl() override;
  CodeIdentityResolverImpl(const CodeIdentityResolverImpl&) = delete;
  CodeIdentityResolverImpl& operator=(const CodeIdentityResolverImpl&) = delete;

  int32_t copyCode(const IdentityToken& token, CodeInfo* out) override;
  std::optional<std::vector<ProcessImage>> processSnapshot() override;
  std::optional<IdentityToken> socketOwner(const SocketTuple& tuple) override;

  // The owner with a rescan on the caller's thread when the inode is not yet
  // known (tools and tests, never the packet path).
  std::optional<IdentityToken> socketOwnerNow(const SocketTuple& tuple);
  // Rescans the open sockets of every process now.
  void rescan();
  // Rescans the thread has made.
  uint64_t rescans() const;
  // Called on the resolver's thread after each of its rescans (null: none).
  // Returns only once a call of the previous listener has ended.
  void setRescanListener(std::function<void()> listener);

 private:
  std::optional<IdentityToken> ownerOf(const SocketDiagEntry& entry);
  void requestRescan();
  void rescanLoop();

  const std::string procRoot_;
  const std::map<std::string, std::string> identifiers_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::unordered_map<uint64_t, int32_t> inodeOwners_;
  bool rescanWanted_ = false;
  bool stopping_ = false;
  uint64_t rescans_ = 0;
  std::mutex listenerMu_;  // held while the listener runs; never taken under mu_
  std::function<void()> rescanListener_;  // guarded by listenerMu_
  std::thread thread_;
};

class SocketDestroyMonitor {
 public:
  using Handler = std::function<void(const SocketTuple& tuple)>;
  // Joins the destroy groups and reports on a thread of its own; null when
  // the groups cannot be joined.
  static std::unique_ptr<SocketDestroyMonitor> start(Handler handler);
  ~SocketDestroyMonitor();
  SocketDestroyMonitor(const SocketDestroyMonitor&) = delete;
  SocketDestroyMonitor& operator=(const SocketDestroyMonitor&) = delete;

 private:
  SocketDestroyMonitor() = default;
  void readLoop();

  Handler handler_;
  int socket_ = -1;
  int wake_ = -1;
  std::thread thread_;
};

}  // namespace krv::netext
