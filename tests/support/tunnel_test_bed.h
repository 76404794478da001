// The namespace bed of the tunnel's tests: three network namespaces of the
// test's own, removed when the bed goes away.
//
//   dev  (the device)  --uplink A 10.201.1.2/24 <-> 10.201.1.1/24, fd71:1::/64--  gw  (the gateway)
//                      --uplink B 10.201.2.2/24 <-> 10.201.2.1/24, fd71:2::/64--
//   gw   10.201.3.1/24 <-> 10.201.3.2/24  corp (servers behind the gateway)
//
// The gateway's service address 10.201.0.1/32 (fd71::1/128) sits on a dummy
// interface in gw (on gw's loopback where the kernel lacks dummy
// interfaces); dev reaches it by a host route over the active uplink (A
// at first) and has no other route. Forwarding is off in gw, so dev reaches
// corp only through the tunnel. Client-against-gateway tests run here: the
// client refuses loopback servers, while 10/8 is an ordinary scope.
//
// The probe path (addProbePath) puts two more namespaces behind corp, which
// then forwards: r1 on 10.201.4.0/24 (corp 10.201.4.1, r1 10.201.4.2) and
// far on 10.201.5.0/24 (r1 10.201.5.1, far 10.201.5.2); gw routes both via
// corp. The ICMP errors of corp and r1 are not rate-limited. r1 answers
// 10.201.5.99 with host unreachable, and can be made silent (its time
// exceeded dropped).
//
// The laptop layout (useLaptopUplinks) sets dev up the way a laptop or a
// branch router is: both uplinks up, each with a default route (uplink A
// metric 100, uplink B metric 200, for IPv4 and IPv6), no host route to the
// service address (reached through the default routes only), IPv6 on with
// the kernel's behaviour on a link going down (its addresses go with it).
//
// Privileged (root, namespaces): tests that use it carry the label
// `privileged` and start with KRV_REQUIRE_PRIVILEGES().
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/gateway/test_gateway.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

namespace krv::testing {

inline constexpr const char* kBedServiceAddress = "10.201.0.1";
inline constexpr const char* kBedServiceAddress6 = "fd71::1";
inline constexpr const char* kBedDevAddressA = "10.201.1.2";
inline constexpr const char* kBedGwAddressA = "10.201.1.1";
inline constexpr const char* kBedDevAddressB = "10.201.2.2";
inline constexpr const char* kBedGwAddressB = "10.201.2.1";
inline constexpr const char* kBedDevAddress6A = "fd71:1::2";
inline constexpr const char* kBedDevAddress6B = "fd71:2::2";
inline constexpr const char* kBedGwCorpAddress = "10.201.3.1";
inline constexpr const char* kBedCorpAddress = "10.201.3.2";
inline constexpr const char* kBedR1Address = "10.201.4.2";
inline constexpr const char* kBedFarAddress = "10.201.5.2";
inline constexpr const char* kBedRejectedAddress = "10.201.5.99";

enum class Uplink : uint8_t { kA, kB };
enum class BedNamespace : uint8_t { kDev, kGw, kCorp, kR1, kFar };

// krv-testgw running in gw. Killed with the object if still running.
class BedGatewayProcess {
 public:
  BedGatewayProcess(pid_t pid, std::vector<std::string> addresses) : pid_(pid), addresses_(std::move(addresses)) {}
  ~BedGatewayProcess();
  BedGatewayProcess(const BedGatewayProcess&) = delete;
  BedGatewayProcess& operator=(const BedGatewayProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The addresses it listens on, from its ready file.
  const std::vector<std::string>& addresses() const { return addresses_; }
  // Sends the signal and waits for the exit: its status, or -1 when it did
  // not exit normally (or not within the test wait bound).
  int stop(int signal);

 private:
  pid_t pid_;
  std::vector<std::string> addresses_;
  bool reaped_ = false;
};

class TunnelTestBed {
 public:
  TunnelTestBed();
  ~TunnelTestBed();
  TunnelTestBed(const TunnelTestBed&) = delete;
  TunnelTestBed& operator=(const TunnelTestBed&) = delete;

  // False, with the failed step in problem(), when the bed could not be built.
  bool ok() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }

  NetNamespace& dev() { return *dev_; }
  NetNamespace& gw() { return *gw_; }
  NetNamespace& corp() { return *corp_; }

  // Runs fn on a thread inside the namespace; threads it starts stay there.
  void runInDev(const std::function<void()>& fn) { dev_->runInside(fn); }
  void runInGw(const std::function<void()>& fn) { gw_->runInside(fn); }
  void runInCorp(const std::function<void()>& fn) { corp_->runInside(fn); }
  // Runs a shell command line in a namespace; its exit status.
  int exec(BedNamespace where, const std::string& commandLine, std::string* output = nullptr);

  // A gateway of this process in gw (its sockets and threads there), started;
  // null, with the reason in problem(), when it does not start. The bed
  // stops it.
  gateway::TestGateway* startGateway(gateway::GatewayConfig config = {}, gateway::GatewayResponders responders = {});
  // krv-testgw in gw with these arguments and a ready file of the bed's;
  // returns once it listens, or null when it exits first.
  std::unique_ptr<BedGatewayProcess> spawnGateway(const std::vector<std::string>& args);

  // Makes an uplink the active one: its link up, the host routes to the
  // service addresses over it, the other uplink's link down in dev. The
  // device's source address changes with it.
  bool useUplink(Uplink uplink);
  Uplink activeUplink() const { return active_; }
  // The device's address on the active uplink.
  std::string deviceAddress() const { return active_ == Uplink::kA ? kBedDevAddressA : kBedDevAddressB; }
  // The laptop layout (above) in place of the host route over one uplink.
  // Call it before the daemon starts.
  bool useLaptopUplinks();
  // Brings an uplink of the laptop layout back as the system would after
  // its link returns: dev's end up, its IPv6 address and its default routes
  // (with their metrics) added again.
  bool restoreLaptopUplink(Uplink uplink);
  // Drops every frame on an uplink in both directions, at both ends, with no
  // change of link or route (a path that passes nothing); false removes it.
  bool setUplinkSilent(Uplink uplink, bool silent);
  // Sets the MTU of both ends of an uplink.
  bool setUplinkMtu(Uplink uplink, int mtu);

  // Adds the probe path behind corp (r1 and far); false, with the failed
  // step in problem(), when it cannot be built.
  bool addProbePath();
  NetNamespace& r1() { return *r1_; }
  NetNamespace& far() { return *far_; }
  // r1 drops (or sends again) its time-exceeded answers.
  bool setR1Silent(bool silent);

 private:
  bool step(bool done, const std::string& what);
  static bool ipBatch(const std::string& ns, const std::string& lines);
  NetNamespace& in(BedNamespace where);

  std::unique_ptr<NetNamespace> dev_;
  std::unique_ptr<NetNamespace> gw_;
  std::unique_ptr<NetNamespace> corp_;
  std::unique_ptr<NetNamespace> r1_;
  std::unique_ptr<NetNamespace> far_;
  std::vector<std::unique_ptr<gateway::TestGateway>> gateways_;
  TempDir files_;
  int spawned_ = 0;
  Uplink active_ = Uplink::kA;
  std::string problem_;
};

}  // namespace krv::testing
