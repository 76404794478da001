// NetworkMonitor: watches the device's network path and tells its delegate
// (the reporting controller) that the network changed, which physical
// interface is now the active one, and that none is left.
//
// The path comes from a NetworkPathSource. RoutingPathSource is this
// system's: it follows the routing socket of the route platform layer
// (rtnetlink changes), waits for a burst of changes to settle (100 ms),
// recomputes the path and delivers it when it differs from the last one.
// Its interfaces are those that are up with a global address, the holders of
// a default route first (in the order of the routing table's dump, which
// lists a destination's routes by metric), typed by the network-interface
// layer; IPv4 and IPv6 support come from the default routes, DNS support
// from the resolver configuration, and a path is expensive only over a
// cellular interface. There are no "constrained" paths here.
//
// Path updates arrive serially on one queue of the source; the handler runs
// there and keeps `activeInterfaceIndex` for itself (start and stop take the
// lock, and stop cancels the source before it forgets the index). The
// delegate is held weakly and must accept calls from that queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace krv::reporting {

enum class NetworkInterfaceType { other, wifi, cellular, wiredEthernet, loopback };
enum class NetworkPathStatus { invalid, satisfied, unsatisfied, requiresConnection };

// "wifi", "cellular", "wiredEthernet", "loopback", "other"; "satisfied"...
const char* interfaceTypeName(NetworkInterfaceType type);
const char* pathStatusName(NetworkPathStatus status);

struct NetworkPathInterface {
  std::string name;
  uint32_t index = 0;
  NetworkInterfaceType type = NetworkInterfaceType::other;
  bool operator==(const NetworkPathInterface&) const = default;
};

struct NetworkPath {
  NetworkPathStatus status = NetworkPathStatus::invalid;
  bool isExpensive = false;
  bool supportsIPv4 = false;
  bool supportsIPv6 = false;
  bool supportsDNS = false;
  std::vector<NetworkPathInterface> availableInterfaces;
  bool operator==(const NetworkPath&) const = default;
};

// Where paths come from. start delivers the current path, then each change,
// serially on a queue of the source's own; cancel stops the deliveries and
// waits for none (one under way may finish).
class NetworkPathSource {
 public:
  using PathHandler = std::function<void(const NetworkPath&)>;
  virtual ~NetworkPathSource() = default;
  virtual void start(PathHandler handler) = 0;
  virtual void cancel() = 0;
};

// This system's path source (see above).
class RoutingPathSource final : public NetworkPathSource {
 public:
  static constexpr uint64_t kSettleMs = 100;
  RoutingPathSource();
  ~RoutingPathSource() override;
  void start(PathHandler handler) override;
  void cancel() override;

  // The path of the system as it is now, in the calling thread's network
  // namespace.
  static NetworkPath currentPath();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class NetworkMonitorDelegate {
 public:
  virtual ~NetworkMonitorDelegate() = default;
  virtual void networkDidChange() = 0;
  virtual void activeInterfaceDidChangeWithIndex(uint32_t index) = 0;
  virtual void activeInterfaceWasCleared() = 0;
};

class NetworkMonitor {
 public:
  using SourceFactory = std::function<std::unique_ptr<NetworkPathSource>()>;

  // Paths from RoutingPathSource unless `factory` makes another source.
  explicit NetworkMonitor(SourceFactory factory = nullptr);
  ~NetworkMonitor();
  NetworkMonitor(const NetworkMonitor&) = delete;
  NetworkMonitor& operator=(const NetworkMonitor&) = delete;

  std::shared_ptr<NetworkMonitorDelegate> delegate() const;
  void setDelegate(std::weak_ptr<NetworkMonitorDelegate> delegate);

  // Does nothing when already started.
  void start();
  // Ends monitoring and forgets the active interface; the delegate is not
  // told.
  void stop();
  bool isStarted() const;

  // The handler of one path (the source's queue); public for the tests of
  // the choice.
  void handlePath(const NetworkPath& path);

 private:
  const SourceFactory factory_;
  mutable std::mutex lock_;
  std::unique_ptr<NetworkPathSource> monitor_;
  std::optional<int64_t> activeInterfaceIndex_;
  std::weak_ptr<NetworkMonitorDelegate> delegate_;
};

}  // namespace krv::reporting
