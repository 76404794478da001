// Real traffic through the user-space TCP endpoint (privileged tests and the
// end-to-end benchmark).
//
// The harness creates a TUN device (IFF_TUN | IFF_NO_PI, no virtio header:
// real checksums, no segmentation offload; MTU 1500), moves it into a
// uniquely named "dev" namespace (100.64.0.2/24 and fd00:64::2/64, default
// routes through the TUN) and keeps its descriptor. A pump thread reads the
// TUN into a proxy bridge and writes the bridge's packets back, each
// direction through the seeded impairment model (its seed is printed on
// failure, and the last 2000 packets can be written as a pcap). Kernel
// applications run on threads entered into "dev" and talk to addresses in
// 198.18.0.0/15 (or fd00:18::/64); behind the endpoint a test owner per
// connection acts as sink, source or echo, chosen by the remote port.
//
// The harness starts what the endpoint needs (timer service on the real
// clock, the worker pools with "toss-device", the flow table, the policy
// engine's double allowing every flow, the session core's double writing to
// the TUN) and stops it again; the caller creates the heaps first. It plays
// the packet bridge's part of adding a flow for an application's SYN.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/impairment/impairment_model.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/fake_diags_notifications.h"
#include "tests/support/fake_policy_engine.h"
#include "tests/support/fake_session_core.h"
#include "tests/support/netns.h"
#include "tests/support/tcp_test_owner.h"

namespace vpn::proxy {
class ProxyBridgeImpl;
}

namespace krv::testing {

// The byte stream of a test connection: `n` bytes from `offset` of the
// stream named by `seed` (8-byte words of a splitmix64 sequence).
void tunTestStream(uint64_t seed, uint64_t offset, uint8_t* out, size_t n);

// A running SHA-256 (hex text at the end).
class StreamDigest {
 public:
  StreamDigest();
  ~StreamDigest();
  StreamDigest(const StreamDigest&) = delete;
  StreamDigest& operator=(const StreamDigest&) = delete;
  void update(const uint8_t* data, size_t n);
  std::string finish();

 private:
  void* context_;
};
// The digest of `total` bytes of the stream `seed`.
std::string streamDigest(uint64_t seed, uint64_t total);

struct TunHarnessOptions {
  uint64_t seed = 1;
  ImpairmentProfile toEndpoint;  // packets from the device
  ImpairmentProfile toDevice;    // packets the endpoint writes
  uint32_t mtu = 1500;
  // Local proxy: flows get the PASSTHRU verdict (proxy type LocalProxy) and
  // no test proxy registers; the caller registers the local proxy on bridge().
  bool passThrough = false;
  // RPC TCP: also starts the "toss-proxy" pool (its one worker runs the RPC
  // TCP flows); the caller replaces the test proxy on bridge().
  bool proxyPool = false;
  // With passThrough: UDP, ICMP and ICMPv6 packets from the device get a
  // flow and go to the bridge too (the local proxy's datagram parts).
  bool carryDatagrams = false;
  // Benchmarks: packets pass straight between the TUN and the bridge, with
  // neither the impairment model (its profiles are not used) nor the
  // capture ring (writePcap writes no packets), so that a measurement
  // counts the bridge and what it drives rather than the test bed's copies
  // and locks.
  bool direct = false;
};

class TunEndpointHarness {
 public:
  // What serves connections to one remote port.
  struct Service {
    TcpTestOwner::Role role = TcpTestOwner::Role::Sink;
    uint64_t sourceBytes = 0;  // a Source's stream length
    uint64_t sourceSeed = 0;
    bool autoClose = true;
    // Benchmarks: no digest of what arrives, and a source of one constant
    // byte, as the kernel servers and lwIP's services do.
    bool plain = false;
  };
  // One accepted connection.
  struct Connection {
    uint16_t port = 0;
    std::unique_ptr<TcpTestOwner> owner;
    std::unique_ptr<StreamDigest> digest;  // of the received bytes (none for a plain service)
  };

  explicit TunEndpointHarness(const TunHarnessOptions& options);
  ~TunEndpointHarness();
  TunEndpointHarness(const TunEndpointHarness&) = delete;
  TunEndpointHarness& operator=(const TunEndpointHarness&) = delete;

  // Empty when everything came up; else what failed.
  const std::string& problem() const { return problem_; }
  const NetNamespace& device() const { return *ns_; }
  ImpairmentModel& impairment() { return impairment_; }
  uint64_t seed() const { return impairment_.seed(); }
  const std::string& tunName() const { return tunName_; }
  vpn::proxy::ProxyBridgeImpl& bridge() { return *bridge_; }
  // The session core's double the endpoint writes through (virtual addresses).
  FakeSessionCore& session() { return session_; }

  void serve(uint16_t port, const Service& service);
  // Runs fn on a thread inside "dev" and waits for it.
  void runInDevice(const std::function<void()>& fn) { ns_->runInside(fn); }

  // The connections accepted so far, oldest first (owned by the harness).
  std::vector<Connection*> connections();
  // Waits (real time) until `count` connections were accepted and all of
  // them closed; false on timeout.
  bool waitClosed(size_t count, std::chrono::milliseconds timeout);
  uint32_t flowCount();
  // Writes the last 2000 packets as a pcap file; its path.
  std::string writePcap(const std::string& tag);
  // Packets the pump moved each way.
  uint64_t packetsToEndpoint() const { return toEndpoint_.load(); }
  uint64_t packetsToDevice() const { return toDevice_.load(); }

  // The harness of the accept callback (one at a time).
  static TunEndpointHarness* current();
  Status accept(const std::shared_ptr<vpn::proxy::TcpSocket>& socket, const SilSockAddress& remote,
                const vpn::proxy::VPN_FLOW_PARAMS& params, vpn::proxy::TcpSocketEvents** owner);

 private:
  bool start(const TunHarnessOptions& options);
  void stop();
  void pump();
  void toEndpoint(ImpairmentModel::Packet&& packet);
  void toDevice(ImpairmentModel::Packet&& packet);
  // The device's packet into the bridge (toEndpoint after the capture).
  void carry(uint8_t* data, size_t n);
  Status writeFromEndpoint(const PacketInfo& packet);
  void record(const uint8_t* data, size_t n);

  std::string problem_;
  std::unique_ptr<NetNamespace> ns_;
  std::string tunName_;
  int fd_ = -1;
  ImpairmentModel impairment_;
  FakePolicyEngine policy_;
  FakeSessionCore session_;
  FakeDiagsNotifications diags_;
  std::unique_ptr<vpn::proxy::ProxyBridgeImpl> bridge_;
  bool timerStarted_ = false;
  bool tossStarted_ = false;
  bool flowTableCreated_ = false;
  bool carryDatagrams_ = false;
  bool direct_ = false;
  std::atomic<bool> stopping_{false};
  std::thread pump_;
  std::atomic<uint64_t> toEndpoint_{0};
  std::atomic<uint64_t> toDevice_{0};

  std::mutex mu_;
  std::vector<std::pair<uint16_t, Service>> services_;
  std::vector<std::unique_ptr<Connection>> connections_;

  std::mutex ringMu_;
  struct Captured {
    uint64_t timeUs;
    std::vector<uint8_t> bytes;
  };
  std::vector<Captured> ring_;
  size_t ringNext_ = 0;
};

// Kernel-side helpers, for code running inside "dev".
// A connected TCP socket to address:port (text form, IPv4 or IPv6); -1 on failure.
int deviceConnect(const std::string& address, uint16_t port, int timeoutMs = kTestWaitBoundMs);
// Writes all n bytes; false on error.
bool deviceWriteAll(int fd, const uint8_t* data, size_t n);

}  // namespace krv::testing
