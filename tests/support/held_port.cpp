#include "tests/support/held_port.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/bounded_wait.h"

namespace krv::testing {
namespace {

// The inodes of the sockets among the process's descriptors.
std::set<unsigned long> socketInodes(pid_t pid) {
  std::set<unsigned long> inodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkError;
    const std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
    if (linkError || target.rfind("socket:[", 0) != 0) continue;
    inodes.insert(std::stoul(target.substr(8)));
  }
  return inodes;
}

// Whether one of the sockets of a /proc/net table (tcp, tcp6, udp, udp6) is
// on `port`, in the state wanted (TCP: listening), among `inodes`.
bool tableHolds(const std::string& path, HeldPortKind kind, uint16_t port, const std::set<unsigned long>& inodes) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    const size_t colon = local.rfind(':');
    if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    if (kind == HeldPortKind::kTcpListen && state != "0A") continue;
    if (inodes.count(inode)) return true;
  }
  return false;
}

}  // namespace

bool processHoldsPort(pid_t pid, HeldPortKind kind, uint16_t port) {
  const std::set<unsigned long> inodes = socketInodes(pid);
  if (inodes.empty()) return false;
  const std::string net = "/proc/" + std::to_string(pid) + "/net/";
  const char* const tables[2][2] = {{"udp", "udp6"}, {"tcp", "tcp6"}};
  for (const char* table : tables[kind == HeldPortKind::kUdp ? 0 : 1]) {
    if (tableHolds(net + table, kind, port, inodes)) return true;
  }
  return false;
}

bool waitForHeldPort(pid_t pid, HeldPortKind kind, uint16_t port, const std::function<bool()>& running) {
  const auto giveUp = std::chrono::steady_clock::now() + kTestWaitBound;
  while (!processHoldsPort(pid, kind, port)) {
    if (!running() || std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace krv::testing
