// Machines with a real resolver for the tunnel's DNS tests, none of which
// touches the machine the tests run on.
//
// MountBed: a holder process in a mount namespace of its own, inside the
// test's network namespace, where /etc and /usr are overlays whose changes
// stay in the namespace and /run is an empty tmpfs. Programs, threads and
// forked children the test puts there see the machine's files with the bed's
// changes. The mounts go with the last process inside.
//
// ResolvedBed: a system bus (dbus-daemon with a configuration of the test's
// own, listening on the bed's /run/dbus/system_bus_socket) and Debian's
// systemd-resolved, run from the package files scripts/bootstrap extracts,
// as user systemd-resolve (added to the bed's /etc/passwd). Its global DNS
// is 192.0.2.53 with the domain home.example; /etc/resolv.conf points at its
// stub, as on a desktop that uses it.
//
// ResolvconfBed: Debian's resolvconf installed into the bed from the
// extracted package, /etc/resolv.conf linked to its file, updates enabled,
// and the uplink's record "eth0.dhclient" (192.0.2.53, home.example) in it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace krv::testing {

// The folder of an extracted peer package ("systemd-resolved",
// "resolvconf"); empty with *problem saying why when it is missing or, for
// systemd-resolved, not of the machine's systemd version.
std::string extractedPeer(const std::string& package, std::string* problem);

// A program started inside a bed, killed (with its bed's holder gone, or by
// the test) when the test ends.
class BedProgram {
 public:
  explicit BedProgram(pid_t pid) : pid_(pid) {}
  ~BedProgram();
  BedProgram(const BedProgram&) = delete;
  BedProgram& operator=(const BedProgram&) = delete;
  pid_t pid() const { return pid_; }
  // SIGKILL and reap: a crash.
  void kill();

 private:
  pid_t pid_;
};

class MountBed {
 public:
  // `netns`: a network namespace's name; `scratch`: a folder of the test.
  MountBed(const std::string& netns, const std::string& scratch);
  ~MountBed();
  MountBed(const MountBed&) = delete;
  MountBed& operator=(const MountBed&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // A shell command line inside the bed; its exit status (and output).
  int exec(const std::string& commandLine, std::string* output = nullptr) const;
  // The contents of a file of the bed, read from inside.
  std::string read(const std::string& path) const;
  // Runs fn on a thread inside the bed: the threads it starts are inside too.
  void runInside(const std::function<void()>& fn) const;
  // Moves a process just forked (one thread) into the bed; false on failure.
  bool enter() const;
  // A path of the bed as a process outside reaches it (through the holder's root).
  std::string outside(const std::string& path) const { return "/proc/" + std::to_string(holder_) + "/root" + path; }
  // Starts argv inside the bed, its output in <logPrefix>.out and .err.
  std::unique_ptr<BedProgram> start(const std::vector<std::string>& argv, const std::string& logPrefix,
                                    const std::vector<std::pair<std::string, std::string>>& environment = {}) const;

 private:
  pid_t holder_ = -1;
  int netFd_ = -1;
  int mountFd_ = -1;
  std::string error_;
};

class ResolvedBed {
 public:
  ResolvedBed(const std::string& netns, const std::string& scratch);
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const MountBed& bed() const { return bed_; }

  // resolvectl (the package's) inside the bed with `arguments`; its output.
  std::string resolvectl(const std::string& arguments) const;
  // What the machine's resolvers see: resolved's servers, domains and
  // default routes, globally and on every link, and the resolv.conf files it
  // writes.
  std::string dnsState() const;

 private:
  std::string peer_;
  std::string scratch_;
  MountBed bed_;
  std::unique_ptr<BedProgram> bus_;
  std::unique_ptr<BedProgram> resolved_;
  std::string error_;
};

class ResolvconfBed {
 public:
  ResolvconfBed(const std::string& netns, const std::string& scratch);
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const MountBed& bed() const { return bed_; }

  // What the machine's resolvers see: /etc/resolv.conf, and resolvconf's
  // records by name.
  std::string dnsState() const;

 private:
  MountBed bed_;
  std::string error_;
};

}  // namespace krv::testing
