// KRVSystemInfo: the facts of the device and the client that the analytics
// pipeline reports (operating system, versions, names, the machine's
// identifier, the hardware model) and the app-group folders it keeps samples
// in. KRVNetworkInfo: the Wi-Fi details of an interface.
//
// Every fact is read afresh from the shared device information
// (shared/device_info.h) and the system-information layer, except the
// machine identifier, which is kept once read. A fact that cannot be read is
// absent; nothing here fails. The packet-tunnel provider of the shared
// extension state is reached through getPacketTunnelProvider
// (reporting/model/engine), which needs the engine's libraries.
#pragma once

#include <memory>
#include <optional>
#include <string>

class PacketTunnelProvider;
namespace krv {
class KRVWifiInfo;
}  // namespace krv

namespace krv::reporting {

class KRVSystemInfo {
 public:
  KRVSystemInfo() = delete;

  // The operating system's name as the machine gives it (os-release's NAME,
  // "Linux" without one) and the client version "14.56.22794".
  static std::string osName();
  static std::string clientVersion();
  // "major.minor.patch" of the running system; absent when unavailable.
  static std::optional<std::string> osVersion();
  // The computer's name, normalized for display.
  static std::optional<std::string> deviceName();
  // The machine's platform identifier, kept for the life of the process once
  // read; a failed read is written to the shared log (level 3) and tried
  // again on the next call.
  static std::optional<std::string> uniqueDeviceId();
  // The hardware model text (ASCII, under 64 bytes); absent when the machine
  // gives none (a container).
  static std::optional<std::string> model();
  // The hardware's maker as the firmware names it; absent when it names none.
  static std::optional<std::string> manufacturer();
  // The app-group name "Q8RT2ZK5MV.group.com.korvalis.Tessaru".
  static std::string userDefaultsGroup();
  // "<container>/Samples" and "<container>/SampleArchive", created (0700)
  // when missing and excluded from backups; absent when unavailable.
  static std::optional<std::string> getUnsentSamplesDirectory();
  static std::optional<std::string> getSampleArchiveDirectory();
  // The current packet-tunnel provider of the shared extension state; absent
  // when none. Defined in krv_reporting_model_engine.
  static std::shared_ptr<::PacketTunnelProvider> getPacketTunnelProvider();
};

class KRVNetworkInfo {
 public:
  KRVNetworkInfo() = delete;
  // The Wi-Fi details of the interface; null when unknown.
  static std::shared_ptr<KRVWifiInfo> getCurrentWifiInfo(const std::string& interfaceName);
};

}  // namespace krv::reporting
