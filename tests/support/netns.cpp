#include "tests/support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/support/engine_test.h"

namespace krv::testing {
namespace {
std::atomic<int> g_counter{0};
}

std::string privilegeProblem() {
  if (geteuid() != 0) return "needs root (network namespaces, TUN, raw sockets)";
  if (runCommand("command -v ip >/dev/null 2>&1") != 0) return "the 'ip' command (iproute2) is missing";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is not available";
  static const std::string probe = [] {
    const std::string n = "krvprobe" + std::to_string(getpid());
    if (runCommand("ip netns add " + n + " >/dev/null 2>&1") != 0) {
      return std::string("cannot create network namespaces");
    }
    runCommand("ip netns del " + n + " >/dev/null 2>&1");
    return std::string();
  }();
  return probe;
}

int runCommand(const std::string& commandLine, std::string* output) {
  FILE* p = popen((commandLine + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[512];
  std::string out;
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int rc = pclose(p);
  if (output) *output = out;
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

NetNamespace::NetNamespace(const std::string& tag) {
  name_ = "krvt" + std::to_string(getpid()) + "_" + tag + std::to_string(g_counter++);
  // Many test programs add and delete namespaces at once; `ip netns add`
  // can lose a race on the shared /run/netns mount, so it gets three tries.
  for (int attempt = 0; attempt < 3 && !ok_; ++attempt) {
    if (attempt > 0) {
      runCommand("ip netns del " + name_ + " >/dev/null 2>&1");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ok_ = runCommand("ip netns add " + name_, &error_) == 0 && exec("ip link set lo up", &error_) == 0;
  }
  if (ok_) error_.clear();
}

NetNamespace::~NetNamespace() { runCommand("ip netns del " + name_ + " >/dev/null 2>&1"); }

int NetNamespace::exec(const std::string& commandLine, std::string* output) const {
  // The whole command line runs inside the namespace, chains included.
  std::string quoted = "'";
  for (char c : commandLine) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return runCommand("ip netns exec " + name_ + " sh -c " + quoted, output);
}

void NetNamespace::runInside(const std::function<void()>& fn) const {
  std::thread t([&] {
    const std::string path = "/var/run/netns/" + name_;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) close(fd);
      ADD_FAILURE() << "cannot enter namespace " << name_;
      return;
    }
    close(fd);
    fn();
  });
  t.join();
}

bool NetNamespace::linkTo(NetNamespace& peer, const std::string& localIfName, const std::string& localAddr,
                          const std::string& peerIfName, const std::string& peerAddr) {
  const std::string tmpA = "kva" + std::to_string(getpid() % 100000) + std::to_string(g_counter++);
  const std::string tmpB = "kvb" + std::to_string(getpid() % 100000) + std::to_string(g_counter++);
  if (runCommand("ip link add " + tmpA + " type veth peer name " + tmpB) != 0) return false;
  if (runCommand("ip link set " + tmpA + " netns " + name_) != 0) return false;
  if (runCommand("ip link set " + tmpB + " netns " + peer.name_) != 0) return false;
  return exec("ip link set " + tmpA + " name " + localIfName) == 0 &&
         peer.exec("ip link set " + tmpB + " name " + peerIfName) == 0 &&
         exec("ip addr add " + localAddr + " dev " + localIfName) == 0 &&
         peer.exec("ip addr add " + peerAddr + " dev " + peerIfName) == 0 &&
         exec("ip link set " + localIfName + " up") == 0 &&
         peer.exec("ip link set " + peerIfName + " up") == 0;
}

}  // namespace krv::testing
