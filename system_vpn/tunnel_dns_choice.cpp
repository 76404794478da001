#include "system_vpn/tunnel_dns_choice.h"

#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/files/private_files.h"
#include "system_vpn/resolv_conf_tunnel_dns.h"
#include "system_vpn/resolvconf_tunnel_dns.h"
#include "system_vpn/sd_bus_resolved.h"

namespace krv::netext {
namespace {

constexpr char kRecordHeader[] = "krv-tunnel-dns 1";
constexpr size_t kRecordMaxBytes = 8192;

bool knownResolver(const std::string& name) {
  return name == kTunnelDnsResolved || name == kTunnelDnsResolvconf || name == kTunnelDnsResolvConfFile;
}

std::string recordPathIn(const std::string& folder) { return folder + "/" + kTunnelDnsRecordFile; }
std::string savedPathIn(const std::string& folder) { return folder + "/" + kTunnelResolvConfSavedFile; }

// Takes off what a dead daemon's record names; the record goes unless the
// undo failed in a way the next start can try again.
TunnelDnsResult undoRecord(const TunnelDnsRecord& record, const TunnelDnsPlace& place, const TunnelDnsPeers& peers,
                           bool* keepRecord) {
  *keepRecord = false;
  if (record.resolver == kTunnelDnsResolved) {
    // The dead daemon's interface went with it; an index that names it still
    // is a link resolved may still hold settings for.
    if (!peers.interfaceNameOf || peers.interfaceNameOf(record.interfaceIndex) != record.interfaceName) {
      return TunnelDnsResult::success();
    }
    if (!peers.resolved) {
      *keepRecord = true;
      return TunnelDnsResult::failure(kStatusNotConfigured, "systemd-resolved: no system bus");
    }
    ResolvedTunnelDns left(peers.resolved, record.interfaceIndex, record.interfaceName, true);
    const TunnelDnsResult result = left.revert();
    *keepRecord = !result.ok();
    return result;
  }
  if (record.resolver == kTunnelDnsResolvconf) {
    if (peers.resolvconfProgram.empty() || !peers.runner) {
      return TunnelDnsResult::failure(kStatusNotFound, "resolvconf is no longer installed; its record " +
                                                           resolvconfRecordName(record.interfaceName) +
                                                           " cannot be deleted");
    }
    ResolvconfTunnelDns left(peers.resolvconfProgram, record.interfaceName, peers.runner, true);
    const TunnelDnsResult result = left.revert();
    *keepRecord = !result.ok();
    return result;
  }
  // The keeper gives the machine's file back as it is made; with nothing
  // saved, a revert says whether the tunnel's text was left in its place.
  ResolvConfFileTunnelDns left(record.path, savedPathIn(place.stateFolder));
  if (left.holdsMachineFile()) {
    *keepRecord = true;
    return TunnelDnsResult::failure(kStatusFail, "resolv.conf " + record.path + ": the machine's file cannot be given back");
  }
  return left.revert();
}

}  // namespace

std::string encodeTunnelDnsRecord(const TunnelDnsRecord& record) {
  std::string text = std::string(kRecordHeader) + "\n";
  text += "resolver=" + record.resolver + "\n";
  text += "interface=" + record.interfaceName + "\n";
  text += "index=" + std::to_string(record.interfaceIndex) + "\n";
  if (!record.path.empty()) text += "path=" + record.path + "\n";
  return text;
}

std::optional<TunnelDnsRecord> decodeTunnelDnsRecord(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line != kRecordHeader) return std::nullopt;
  TunnelDnsRecord record;
  bool haveIndex = false;
  while (std::getline(lines, line)) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) return std::nullopt;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (key == "resolver") {
      record.resolver = value;
    } else if (key == "interface") {
      record.interfaceName = value;
    } else if (key == "index") {
      char* end = nullptr;
      errno = 0;
      const unsigned long index = std::strtoul(value.c_str(), &end, 10);
      if (value.empty() || *end != 0 || errno != 0 || index == 0 || index > 0x7FFFFFFFul) return std::nullopt;
      record.interfaceIndex = static_cast<uint32_t>(index);
      haveIndex = true;
    } else if (key == "path") {
      record.path = value;
    } else {
      return std::nullopt;
    }
  }
  if (!knownResolver(record.resolver)) return std::nullopt;
  if (record.resolver == kTunnelDnsResolvConfFile) {
    if (record.path.empty() || record.path[0] != '/') return std::nullopt;
  } else if (!isValidInterfaceName(record.interfaceName) || !haveIndex) {
    return std::nullopt;
  }
  return record;
}

RecordedTunnelDns::RecordedTunnelDns(std::unique_ptr<TunnelDns> inner, std::string recordPath, TunnelDnsRecord record)
    : inner_(std::move(inner)), recordPath_(std::move(recordPath)), record_(std::move(record)) {}

TunnelDnsResult RecordedTunnelDns::apply(const DnsSettings& settings) {
  if (settings.servers.empty()) {
    // Nothing to apply: the inner one takes off what an earlier apply set,
    // and nothing is recorded.
    const TunnelDnsResult result = inner_->apply(settings);
    if (result.ok()) ::unlink(recordPath_.c_str());
    return result;
  }
  const std::string text = encodeTunnelDnsRecord(record_);
  int error = 0;
  if (failed(platform::writeFileAtomically(
          recordPath_, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), &error))) {
    return TunnelDnsResult::failure(statusFromSystemCode(static_cast<uint32_t>(error ? error : EIO)),
                                    "the tunnel's DNS record " + recordPath_ + ": " + std::strerror(error ? error : EIO));
  }
  const TunnelDnsResult result = inner_->apply(settings);
  // A failed apply left nothing, unless its own undo failed too.
  if (!result.ok() && inner_->revert().ok()) ::unlink(recordPath_.c_str());
  return result;
}

TunnelDnsResult RecordedTunnelDns::revert() {
  const TunnelDnsResult result = inner_->revert();
  if (result.ok()) ::unlink(recordPath_.c_str());
  return result;
}

TunnelDnsPeers machineTunnelDnsPeers() {
  TunnelDnsPeers peers;
  peers.resolved = std::make_shared<SdBusResolved>();
  peers.resolvconfProgram = findResolvconfProgram();
  peers.runner = std::make_shared<SpawnProgramRunner>();
  peers.interfaceNameOf = [](uint32_t index) {
    char name[IF_NAMESIZE] = {};
    return ::if_indextoname(index, name) ? std::string(name) : std::string();
  };
  return peers;
}

TunnelDnsStart startTunnelDns(const TunnelDnsPlace& place, const TunnelDnsPeers& peers) {
  TunnelDnsStart start;
  const std::string recordPath = recordPathIn(place.stateFolder);
  std::vector<uint8_t> bytes;
  if (platform::readWholeFile(recordPath, &bytes, kRecordMaxBytes) != kStatusNotFound) {
    const std::optional<TunnelDnsRecord> left =
        decodeTunnelDnsRecord(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    bool keep = false;
    if (left) {
      start.leftRecord = left;
      start.leftUndone = undoRecord(*left, place, peers, &keep);
    } else {
      start.leftRecord = TunnelDnsRecord{};
      start.leftUndone = TunnelDnsResult::failure(kStatusInvalidArg, "the tunnel's DNS record " + recordPath +
                                                                         " cannot be read; it is removed");
    }
    if (!keep) ::unlink(recordPath.c_str());
  }

  TunnelDnsRecord record;
  record.interfaceName = place.interfaceName;
  record.interfaceIndex = place.interfaceIndex;
  std::unique_ptr<TunnelDns> chosen;
  if (!place.resolvConfPath.empty()) {
    record.resolver = kTunnelDnsResolvConfFile;
    record.path = place.resolvConfPath;
  } else if (peers.resolved && peers.resolved->running()) {
    record.resolver = kTunnelDnsResolved;
    chosen = std::make_unique<ResolvedTunnelDns>(peers.resolved, place.interfaceIndex, place.interfaceName);
  } else if (!peers.resolvconfProgram.empty() && peers.runner) {
    record.resolver = kTunnelDnsResolvconf;
    chosen = std::make_unique<ResolvconfTunnelDns>(peers.resolvconfProgram, place.interfaceName, peers.runner);
  } else {
    record.resolver = kTunnelDnsResolvConfFile;
    record.path = place.machineResolvConf;
  }
  if (!chosen) chosen = std::make_unique<ResolvConfFileTunnelDns>(record.path, savedPathIn(place.stateFolder));
  start.dns = std::make_unique<RecordedTunnelDns>(std::move(chosen), recordPath, std::move(record));
  return start;
}

}  // namespace krv::netext
