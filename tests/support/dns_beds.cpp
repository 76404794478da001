#include "tests/support/dns_beds.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/bounded_wait.h"
#include "tests/support/child_processes.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

namespace krv::testing {
namespace {

std::string bedShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string bedFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls `done` (a check that may start a program) until it holds, at most
// the test's wait bound; false when `alive` says the awaited peer is gone.
bool waitForBedPeer(const std::function<bool()>& done, const std::function<bool()>& alive) {
  const auto giveUp = std::chrono::steady_clock::now() + kTestWaitBound;
  while (std::chrono::steady_clock::now() < giveUp) {
    if (done()) return true;
    if (!alive()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool bedPeerRunning(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

}  // namespace

std::string extractedPeer(const std::string& package, std::string* problem) {
  const char* root = std::getenv("KRV_TEST_PEERS");
  const std::string folder = std::string(root && *root ? root : "/var/cache/krv-test-peers") + "/" + package;
  std::string version = bedFileText(folder + "/.version");
  while (!version.empty() && (version.back() == '\n' || version.back() == ' ')) version.pop_back();
  if (version.empty()) {
    *problem = package + " is not extracted in " + folder + " (scripts/bootstrap extracts it)";
    return {};
  }
  if (package == "systemd-resolved") {
    std::string installed;
    runCommand("dpkg-query -W -f='${Version}' libsystemd-shared", &installed);
    if (installed != version) {
      *problem = "the extracted systemd-resolved is " + version + ", the machine's systemd " + installed +
                 " (scripts/bootstrap extracts the matching one)";
      return {};
    }
  }
  return folder;
}

BedProgram::~BedProgram() { kill(); }

void BedProgram::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

MountBed::MountBed(const std::string& netns, const std::string& scratch) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    error_ = "pipe";
    return;
  }
  const pid_t parent = ::getpid();
  holder_ = ::fork();
  if (holder_ == 0) {
    killWithParent(parent);
    ::close(ready[0]);
    auto fail = [&](const std::string& step) {
      const std::string message = step + ": " + std::strerror(errno);
      (void)!::write(ready[1], message.data(), message.size());
      ::_exit(1);
    };
    const int ns = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) fail("network namespace " + netns);
    if (::unshare(CLONE_NEWNS) != 0) fail("mount namespace");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private mounts");
    const std::string layers = scratch + "/layers";
    ::mkdir(layers.c_str(), 0700);
    if (::mount("krv-bed", layers.c_str(), "tmpfs", 0, "mode=0700") != 0) fail("layers");
    for (const std::string dir : {"etc", "usr"}) {
      const std::string upper = layers + "/" + dir + "-upper";
      const std::string work = layers + "/" + dir + "-work";
      ::mkdir(upper.c_str(), 0755);
      ::mkdir(work.c_str(), 0755);
      const std::string options = "lowerdir=/" + dir + ",upperdir=" + upper + ",workdir=" + work;
      if (::mount("krv-bed", ("/" + dir).c_str(), "overlay", 0, options.c_str()) != 0) fail("overlay on /" + dir);
    }
    if (::mount("krv-bed", "/run", "tmpfs", 0, "mode=0755") != 0) fail("/run");
    (void)!::write(ready[1], "K", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char answer[512] = {};
  const ssize_t n = holder_ > 0 ? ::read(ready[0], answer, sizeof answer - 1) : -1;
  ::close(ready[0]);
  if (n != 1 || answer[0] != 'K') {
    error_ = n > 0 ? std::string(answer, static_cast<size_t>(n)) : "the bed's holder did not start";
    return;
  }
  const std::string proc = "/proc/" + std::to_string(holder_) + "/ns/";
  netFd_ = ::open((proc + "net").c_str(), O_RDONLY | O_CLOEXEC);
  mountFd_ = ::open((proc + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
  if (netFd_ < 0 || mountFd_ < 0) error_ = "the bed's namespaces";
}

MountBed::~MountBed() {
  if (netFd_ >= 0) ::close(netFd_);
  if (mountFd_ >= 0) ::close(mountFd_);
  if (holder_ > 0) {
    ::kill(holder_, SIGKILL);
    ::waitpid(holder_, nullptr, 0);
  }
}

int MountBed::exec(const std::string& commandLine, std::string* output) const {
  return runCommand("nsenter --target " + std::to_string(holder_) + " --mount --net -- /bin/sh -c " +
                        bedShellQuoted(commandLine),
                    output);
}

std::string MountBed::read(const std::string& path) const {
  std::string text;
  exec("cat " + bedShellQuoted(path), &text);
  return text;
}

bool MountBed::enter() const {
  return ::setns(netFd_, CLONE_NEWNET) == 0 && ::unshare(CLONE_FS) == 0 && ::setns(mountFd_, CLONE_NEWNS) == 0 &&
         ::chdir("/") == 0;
}

void MountBed::runInside(const std::function<void()>& fn) const {
  std::thread inside([&] {
    if (!enter()) {
      ADD_FAILURE() << "cannot enter the bed: " << std::strerror(errno);
      return;
    }
    fn();
  });
  inside.join();
}

std::unique_ptr<BedProgram> MountBed::start(const std::vector<std::string>& argv, const std::string& logPrefix,
                                            const std::vector<std::pair<std::string, std::string>>& environment) const {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    killWithParent(parent);
    if (!enter()) ::_exit(125);
    for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
    const int out = ::open((logPrefix + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open((logPrefix + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(126);
    std::vector<std::string> args = argv;
    std::vector<char*> raw;
    for (std::string& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  return std::make_unique<BedProgram>(pid);
}

ResolvedBed::ResolvedBed(const std::string& netns, const std::string& scratch)
    : scratch_(scratch), bed_(netns, scratch) {
  std::string problem;
  peer_ = extractedPeer("systemd-resolved", &problem);
  if (peer_.empty()) {
    error_ = problem;
    return;
  }
  if (!bed_.ok()) {
    error_ = bed_.error();
    return;
  }
  // The service's user, with ids nobody on this machine has.
  uid_t id = 64990;
  while (id > 60000 && (::getpwuid(id) || ::getgrgid(id))) --id;
  const std::string ids = std::to_string(id);
  std::string output;
  const int setup = bed_.exec(
      "set -e\n"
      "grep -q '^systemd-resolve:' /etc/passwd || echo 'systemd-resolve:x:" + ids + ":" + ids +
          ":systemd Resolver:/:/usr/sbin/nologin' >>/etc/passwd\n"
          "grep -q '^systemd-resolve:' /etc/group || echo 'systemd-resolve:x:" + ids + ":' >>/etc/group\n"
          "mkdir -p /etc/systemd /run/systemd /run/dbus\n"
          "printf '[Resolve]\\nDNS=192.0.2.53\\nDomains=home.example\\nLLMNR=no\\nMulticastDNS=no\\n' "
          ">/etc/systemd/resolved.conf\n"
          "ln -sfn /run/systemd/resolve/stub-resolv.conf /etc/resolv.conf\n",
      &output);
  if (setup != 0) {
    error_ = "setting up the bed: " + output;
    return;
  }
  // A system bus that lets everyone own and call anything: the bed is the
  // test's alone.
  writeTextFile(scratch + "/bus.conf",
                "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig>\n"
                "  <type>system</type>\n"
                "  <listen>unix:path=/run/dbus/system_bus_socket</listen>\n"
                "  <auth>EXTERNAL</auth>\n"
                "  <policy context=\"default\">\n"
                "    <allow user=\"*\"/>\n"
                "    <allow own=\"*\"/>\n"
                "    <allow send_type=\"method_call\"/>\n"
                "    <allow send_destination=\"*\"/>\n"
                "    <allow receive_sender=\"*\"/>\n"
                "  </policy>\n"
                "</busconfig>\n");
  bus_ = bed_.start({"/usr/bin/dbus-daemon", "--config-file=" + scratch + "/bus.conf", "--nofork", "--nopidfile",
                     "--print-address=1"},
                    scratch + "/dbus");
  // The bus prints its address once it accepts connections.
  const pid_t busPid = bus_->pid();
  if (!waitForBedPeer([&] { return !bedFileText(scratch + "/dbus.out").empty(); }, [&] { return bedPeerRunning(busPid); })) {
    error_ = "the system bus did not start: " + bedFileText(scratch + "/dbus.err");
    return;
  }
  resolved_ = bed_.start({peer_ + "/lib/systemd/systemd-resolved"}, scratch + "/resolved");
  const pid_t resolvedPid = resolved_->pid();
  const bool named = waitForBedPeer(
      [&] {
        std::string answer;
        bed_.exec("busctl call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus NameHasOwner s "
                  "org.freedesktop.resolve1",
                  &answer);
        return answer.find("b true") != std::string::npos;
      },
      [&] { return bedPeerRunning(resolvedPid); });
  if (!named) error_ = "systemd-resolved did not take its bus name: " + bedFileText(scratch + "/resolved.err");
}

std::string ResolvedBed::resolvectl(const std::string& arguments) const {
  std::string output;
  bed_.exec(peer_ + "/usr/bin/resolvectl --no-pager " + arguments, &output);
  return output;
}

std::string ResolvedBed::dnsState() const {
  // The configuration of every link, not the status (which also shows the
  // server resolved last used).
  // ("default-route" without a link shows the global status as well: only
  // its lines of the links are kept.)
  std::string defaultRoutes;
  std::istringstream lines(resolvectl("default-route"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Link ", 0) == 0) defaultRoutes += line + "\n";
  }
  return resolvectl("dns") + resolvectl("domain") + defaultRoutes + "--- resolv.conf\n" +
         bed_.read("/run/systemd/resolve/resolv.conf") +
         "--- stub-resolv.conf\n" + bed_.read("/run/systemd/resolve/stub-resolv.conf");
}

ResolvconfBed::ResolvconfBed(const std::string& netns, const std::string& scratch) : bed_(netns, scratch) {
  std::string problem;
  const std::string peer = extractedPeer("resolvconf", &problem);
  if (peer.empty()) {
    error_ = problem;
    return;
  }
  if (!bed_.ok()) {
    error_ = bed_.error();
    return;
  }
  // As the package's installation leaves a machine, with the uplink's record.
  std::string output;
  const int setup = bed_.exec(
      "set -e\n"
      "cp -a " + peer + "/etc/resolvconf /etc/\n"
      "mkdir -p /usr/lib/resolvconf\n"
      "cp -a " + peer + "/lib/resolvconf/. /usr/lib/resolvconf/\n"
      "cp " + peer + "/sbin/resolvconf /usr/sbin/resolvconf\n"
      "mkdir -p /run/resolvconf/interface\n"
      "ln -sfn /run/resolvconf/resolv.conf /etc/resolv.conf\n"
      "printf 'nameserver 192.0.2.53\\nsearch home.example\\n' | /usr/sbin/resolvconf -a eth0.dhclient\n"
      "/usr/sbin/resolvconf --enable-updates\n"
      "grep -q 'nameserver 192.0.2.53' /etc/resolv.conf\n",
      &output);
  if (setup != 0) error_ = "setting up resolvconf: " + output;
}

std::string ResolvconfBed::dnsState() const {
  std::string state;
  bed_.exec("cat /etc/resolv.conf; for f in /run/resolvconf/interface/*; do echo \"--- $f\"; cat \"$f\"; done",
            &state);
  return state;
}

}  // namespace krv::testing
