// krv-vpnctl: the system's side of the VPN profiles of this machine. It keeps
// the VPN configurations (add, remove, list; a password goes into the
// keychain, never into the record) and asks the provider host over its
// control socket to start, stop, put to sleep or wake the tunnel, or for its
// status.
//
//   krv-vpnctl add NAME --server ADDRESS [--user NAME] [--password-stdin]
//                       [--routing 0|1|2] [--per-app] [--include-all-networks]
//                       [--identity-ref HEX] [--config KEY=VALUE]...
//                       [--filter-config KEY=VALUE]... [--filter-identity-ref HEX]
//   krv-vpnctl remove NAME | list
//   krv-vpnctl start NAME [--option KEY=VALUE]... [--system]
//   krv-vpnctl stop [--reason N] | sleep | wake | status
//   krv-vpnctl filter-start NAME | filter-stop   the content filter, with the
//                                 filter configuration of the profile NAME
//   (any command) --socket PATH   the control socket (default $KRV_PROVIDER_SOCKET
//                                 or /run/krv/provider.sock)
//   krv-vpnctl --help             the usage and the exit statuses, on standard output
//
// status prints the provider's state, the session's connection state by
// number and name, and every profile by name with its system VPN status;
// list and status name a profile the application made by its description,
// followed by the record's name.
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/keychain/keychain.h"
#include "system_vpn/provider_control.h"
#include "system_vpn/vpn_configuration_store.h"

namespace {

using namespace krv::netext;

constexpr char kAppGroup[] = "Q8RT2ZK5MV.group.com.korvalis.Tessaru";

// The exit statuses; --help lists them.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotRunning = 3;
constexpr int kExitNotAllowed = 4;

constexpr char kUsage[] =
    "usage: krv-vpnctl [--socket PATH] add NAME --server ADDRESS [--user NAME] [--password-stdin]\n"
    "                  [--routing 0|1|2] [--per-app] [--include-all-networks] [--identity-ref HEX]\n"
    "                  [--config KEY=VALUE]... [--filter-config KEY=VALUE]... [--filter-identity-ref HEX]\n"
    "       krv-vpnctl remove NAME | list\n"
    "       krv-vpnctl start NAME [--option KEY=VALUE]... [--system]\n"
    "       krv-vpnctl stop [--reason N] | sleep | wake | status\n"
    "       krv-vpnctl filter-start NAME | filter-stop\n"
    "       krv-vpnctl --help\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  the request failed\n"
    "  2  wrong command line\n"
    "  3  the Strandway service (its provider host) is not running\n"
    "  4  this user may not make the request\n";

int usage() {
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

// The session's connection states by number, as status names them.
const char* connectionStateName(uint32_t state) {
  static constexpr const char* kNames[] = {"disconnected", "idle",        "connecting", "connected",
                                           "unreachable",  "passthrough", "roaming",    "unloaded"};
  return state < std::size(kNames) ? kNames[state] : "unknown";
}

// A profile's system VPN status, as status names it.
const char* vpnStatusName(int32_t status) {
  static constexpr const char* kNames[] = {"invalid",   "disconnected", "connecting",
                                           "connected", "reasserting",  "disconnecting"};
  return status >= 0 && static_cast<size_t>(status) < std::size(kNames) ? kNames[status] : "unknown";
}

// The exit status of a request that got no answer: nobody listens, this
// user may not reach the socket, or another failure.
int exitForUnanswered(Status sent) {
  if (sent == kStatusNotFound) return kExitNotRunning;
  if (sent == statusFromSystemCode(EACCES) || sent == statusFromSystemCode(EPERM)) return kExitNotAllowed;
  return kExitFailed;
}

bool splitPair(const std::string& text, std::string* key, std::string* value) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  *key = text.substr(0, eq);
  *value = text.substr(eq + 1);
  return true;
}

bool parseUnsigned(const char* text, uint32_t max, uint32_t* out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (errno != 0 || !end || *end != '\0' || end == text || v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

std::optional<std::vector<uint8_t>> hexBytes(const std::string& text) {
  if (text.size() % 2) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); i += 2) {
    char pair[3] = {text[i], text[i + 1], 0};
    char* end = nullptr;
    const long v = std::strtol(pair, &end, 16);
    if (!end || *end) return std::nullopt;
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

krv::platform::GenericPasswordKey passwordKey(const std::string& profile) {
  return {kAppGroup, kVpnPasswordService, profile};
}

int add(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  VpnConfiguration c;
  c.name = args[0];
  bool readPassword = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto next = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
    if (a == "--server") {
      const std::string* v = next();
      if (!v) return usage();
      c.serverAddress = *v;
    } else if (a == "--user") {
      const std::string* v = next();
      if (!v) return usage();
      c.username = *v;
    } else if (a == "--password-stdin") {
      readPassword = true;
    } else if (a == "--routing") {
      const std::string* v = next();
      if (!v || !parseUnsigned(v->c_str(), kMaxRoutingMethod, &c.routingMethod)) return usage();
    } else if (a == "--per-app") {
      c.perApp = true;
    } else if (a == "--include-all-networks") {
      c.includeAllNetworks = true;
    } else if (a == "--identity-ref") {
      const std::string* v = next();
      if (!v || !(c.identityReference = hexBytes(*v))) return usage();
    } else if (a == "--config") {
      const std::string* v = next();
      std::string key, value;
      if (!v || !splitPair(*v, &key, &value)) return usage();
      c.providerConfiguration[key] = krv::platform::PlistValue(value);
    } else if (a == "--filter-config") {
      const std::string* v = next();
      std::string key, value;
      if (!v || !splitPair(*v, &key, &value)) return usage();
      if (!c.filterVendorConfiguration) c.filterVendorConfiguration = krv::platform::PlistValue::Dictionary{};
      (*c.filterVendorConfiguration)[key] = krv::platform::PlistValue(value);
    } else if (a == "--filter-identity-ref") {
      const std::string* v = next();
      if (!v || !(c.filterIdentityReference = hexBytes(*v))) return usage();
    } else {
      return usage();
    }
  }
  if (!isValidProfileName(c.name) || c.serverAddress.empty()) {
    std::fprintf(stderr, "krv-vpnctl: a profile needs a name of A-Z a-z 0-9 . _ - and a server\n");
    return 2;
  }
  if (readPassword) {
    // The first line of standard input; an empty one (or none) is no
    // password, and nothing is stored.
    std::string password;
    std::getline(std::cin, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty()) {
      std::fprintf(stderr, "krv-vpnctl: --password-stdin: no password on standard input; %s is not added\n",
                   c.name.c_str());
      return kExitFailed;
    }
    std::shared_ptr<krv::platform::Keychain> keychain = krv::platform::processKeychain();
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(password.data()), password.size());
    auto status = keychain->addGenericPassword(passwordKey(c.name),
                                               krv::platform::KeychainAccessibility::AfterFirstUnlockThisDeviceOnly,
                                               bytes);
    if (status == krv::platform::kKeychainDuplicateItem) status = keychain->updateGenericPassword(passwordKey(c.name), bytes);
    std::fill(password.begin(), password.end(), '\0');
    if (status != krv::platform::kKeychainSuccess) {
      std::fprintf(stderr, "krv-vpnctl: the password could not be stored (keychain status %d)\n",
                   static_cast<int>(status));
      return kExitFailed;
    }
    c.passwordReference = std::vector<uint8_t>(c.name.begin(), c.name.end());
  }
  std::optional<VpnConfigurationStore> store = VpnConfigurationStore::forAppGroup(kAppGroup);
  if (!store || store->save(c) != kStatusSuccess) {
    std::fprintf(stderr, "krv-vpnctl: the configuration could not be saved\n");
    return kExitFailed;
  }
  std::printf("added %s\n", c.name.c_str());
  return 0;
}

int remove(const std::vector<std::string>& args) {
  if (args.size() != 1) return usage();
  std::optional<VpnConfigurationStore> store = VpnConfigurationStore::forAppGroup(kAppGroup);
  const Status s = store ? store->remove(args[0]) : kStatusFail;
  (void)krv::platform::processKeychain()->deleteGenericPassword(passwordKey(args[0]));
  if (s != kStatusSuccess) {
    std::fprintf(stderr, "krv-vpnctl: no profile %s\n", args[0].c_str());
    return kExitFailed;
  }
  std::printf("removed %s\n", args[0].c_str());
  return 0;
}

// A profile as people know it: the description the application gave it
// (its record is named by an identifier), else the record's name.
std::string shownName(const std::string& name, const std::optional<VpnConfiguration>& c) {
  if (c && c->localizedDescription && !c->localizedDescription->empty()) return *c->localizedDescription;
  return name;
}

int list() {
  std::optional<VpnConfigurationStore> store = VpnConfigurationStore::forAppGroup(kAppGroup);
  if (!store) return kExitFailed;
  for (const std::string& name : store->names()) {
    VpnConfiguration c;
    if (store->load(name, &c) != kStatusSuccess) continue;
    const std::string shown = shownName(name, c);
    // The record's name, which remove and start take, follows a description.
    if (shown == name) {
      std::printf("%s\t%s\n", name.c_str(), c.serverAddress.c_str());
    } else {
      std::printf("%s\t%s\t%s\n", shown.c_str(), c.serverAddress.c_str(), name.c_str());
    }
  }
  return 0;
}

int control(const std::string& socketPath, const std::string& command, const std::vector<std::string>& args) {
  ProviderControlRequest r;
  if (command == "start") {
    if (args.empty()) return usage();
    r.command = ControlCommand::kStart;
    r.profile = args[0];
    r.options = krv::platform::PlistValue::Dictionary{};
    for (size_t i = 1; i < args.size(); ++i) {
      std::string key, value;
      if (args[i] == "--system") {
        r.options.reset();
      } else if (args[i] == "--option" && i + 1 < args.size() && splitPair(args[i + 1], &key, &value)) {
        if (r.options) (*r.options)[key] = krv::platform::PlistValue(value);
        ++i;
      } else {
        return usage();
      }
    }
  } else if (command == "stop") {
    r.command = ControlCommand::kStop;
    if (args.size() == 2 && args[0] == "--reason") {
      uint32_t reason = 0;
      if (!parseUnsigned(args[1].c_str(), 1000, &reason)) return usage();
      r.stopReason = reason;
    } else if (!args.empty()) {
      return usage();
    }
  } else if (command == "filter-start") {
    if (args.size() != 1) return usage();
    r.command = ControlCommand::kFilterStart;
    r.profile = args[0];
  } else if (command == "filter-stop") {
    if (!args.empty()) return usage();
    r.command = ControlCommand::kFilterStop;
  } else if (command == "sleep" || command == "wake" || command == "status") {
    if (!args.empty()) return usage();
    r.command = command == "sleep" ? ControlCommand::kSleep
                                   : (command == "wake" ? ControlCommand::kWake : ControlCommand::kStatus);
  } else {
    return usage();
  }
  ProviderControlResponse response;
  const Status s = sendProviderControlRequest(socketPath, r, &response);
  if (s != kStatusSuccess) {
    std::fprintf(stderr, "krv-vpnctl: the provider host at %s does not answer (%s)\n", socketPath.c_str(),
                 statusName(s));
    return exitForUnanswered(s);
  }
  std::printf("status %s\nprovider %s\nconnection state %u (%s)\n", statusName(response.status),
              response.providerState.c_str(), response.connectionState,
              connectionStateName(response.connectionState));
  if (!response.note.empty()) std::printf("note %s\n", response.note.c_str());
  if (response.error) {
    std::printf("error %s %lld %s\n", response.error->domain.c_str(), static_cast<long long>(response.error->code),
                response.error->description.c_str());
  }
  if (r.command == ControlCommand::kStatus) {
    // Every profile by name with its system VPN status.
    ProviderControlRequest list;
    list.command = ControlCommand::kList;
    ProviderControlResponse profiles;
    if (sendProviderControlRequest(socketPath, list, &profiles) == kStatusSuccess && profiles.status >= 0) {
      std::optional<VpnConfigurationStore> store = VpnConfigurationStore::forAppGroup(kAppGroup);
      for (const ControlProfileEntry& e : profiles.profiles) {
        std::optional<VpnConfiguration> c = e.configuration;
        if (!c && store) {
          VpnConfiguration stored;
          if (store->load(e.name, &stored) == kStatusSuccess) c = stored;
        }
        const std::string shown = shownName(e.name, c);
        if (shown == e.name) {
          std::printf("profile %s %s\n", e.name.c_str(), vpnStatusName(e.vpnStatus));
        } else {
          std::printf("profile %s %s (%s)\n", shown.c_str(), vpnStatusName(e.vpnStatus), e.name.c_str());
        }
      }
    }
  }
  const int exit = response.status == kStatusAccessDenied
                       ? kExitNotAllowed
                       : (response.status < 0 || response.error ? kExitFailed : kExitOk);
  if (exit != kExitOk) {
    // Why, on standard error, for whoever runs the command from a script.
    std::string why;
    if (response.status == kStatusNotFound && !r.profile.empty()) {
      why = "no profile " + r.profile;
    } else if (response.status == kStatusAccessDenied) {
      why = "this user may not ask it";
    } else if (response.error) {
      why = response.error->description;
    } else {
      why = std::string("refused (") + statusName(response.status) + ")";
    }
    if (!response.note.empty()) why += " (" + response.note + ")";
    std::fprintf(stderr, "krv-vpnctl: %s: %s\n", command.c_str(), why.c_str());
  }
  return exit;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
  }
  std::string socketPath = defaultProviderControlPath();
  if (args.size() >= 2 && args[0] == "--socket") {
    socketPath = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage();
  const std::string command = args[0];
  args.erase(args.begin());
  if (command == "add") return add(args);
  if (command == "remove") return remove(args);
  if (command == "list") return args.empty() ? list() : usage();
  return control(socketPath, command, args);
}
