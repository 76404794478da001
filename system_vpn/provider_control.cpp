#include "system_vpn/provider_control.h"

#include <time.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/access/shared_access.h"
#include "platform/xpc/xpc_listener.h"

namespace krv::netext {

namespace {

using nlohmann::json;

constexpr uint32_t kServerIoTimeoutMs = 5000;  // the answer's writes

uint64_t steadyMs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}
constexpr size_t kMaxOptions = 64;
constexpr size_t kMaxOptionText = 1024;

const char* commandName(ControlCommand c) {
  switch (c) {
    case ControlCommand::kStart: return "start";
    case ControlCommand::kStop: return "stop";
    case ControlCommand::kSleep: return "sleep";
    case ControlCommand::kWake: return "wake";
    case ControlCommand::kStatus: return "status";
    case ControlCommand::kFilterStart: return "filter-start";
    case ControlCommand::kFilterStop: return "filter-stop";
    case ControlCommand::kList: return "list";
    case ControlCommand::kSave: return "save";
    case ControlCommand::kRemove: return "remove";
    case ControlCommand::kFilterLoad: return "filter-load";
    case ControlCommand::kFilterSave: return "filter-save";
  }
  return "status";
}

bool commandFromName(const std::string& name, ControlCommand* out) {
  for (ControlCommand c : {ControlCommand::kStart, ControlCommand::kStop, ControlCommand::kSleep, ControlCommand::kWake,
                           ControlCommand::kStatus, ControlCommand::kFilterStart, ControlCommand::kFilterStop,
                           ControlCommand::kList, ControlCommand::kSave, ControlCommand::kRemove,
                           ControlCommand::kFilterLoad, ControlCommand::kFilterSave}) {
    if (name == commandName(c)) {
      *out = c;
      return true;
    }
  }
  return false;
}

bool fillAddress(const std::string& path, sockaddr_un* a) {
  if (path.empty() || path.size() >= sizeof a->sun_path) return false;
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  std::memcpy(a->sun_path, path.data(), path.size());
  return true;
}

void setTimeouts(int fd, uint32_t ms) {
  timeval t{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

// Whether a server accepts connections on the socket at `a` (a stale
// socket file refuses them). Asked without waiting: a full backlog counts as
// a listener.
bool someoneListensOn(const sockaddr_un& a) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return false;
  const int connected = ::connect(probe, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  const bool listening = connected == 0 || errno == EAGAIN || errno == EINPROGRESS;
  ::close(probe);
  return listening;
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool readAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool writeFrame(int fd, const std::string& text, uint32_t maxBytes = kMaxControlFrame) {
  if (text.size() > maxBytes) return false;
  const uint32_t n = static_cast<uint32_t>(text.size());
  const uint8_t header[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                             static_cast<uint8_t>(n)};
  return writeAll(fd, header, 4) && writeAll(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

bool readFrame(int fd, std::vector<uint8_t>* out, uint32_t maxBytes = kMaxControlFrame) {
  uint8_t header[4];
  if (!readAll(fd, header, 4)) return false;
  const uint32_t n = static_cast<uint32_t>(header[0]) << 24 | static_cast<uint32_t>(header[1]) << 16 |
                     static_cast<uint32_t>(header[2]) << 8 | header[3];
  if (n > maxBytes) return false;
  out->resize(n);
  return n == 0 || readAll(fd, out->data(), n);
}

// A record embedded as a JSON object, read back by the record's own parser.
template <typename Record, typename Parse>
bool embeddedRecord(const json& j, Parse parse, Record* out) {
  if (!j.is_object()) return false;
  const std::string text = j.dump();
  return parse(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), out) ==
         kStatusSuccess;
}

}  // namespace

bool applicationMayUse(ControlCommand command) {
  switch (command) {
    case ControlCommand::kList:
    case ControlCommand::kSave:
    case ControlCommand::kRemove:
    case ControlCommand::kStart:
    case ControlCommand::kStop:
    case ControlCommand::kStatus:
    case ControlCommand::kFilterLoad:
    case ControlCommand::kFilterSave:
      return true;
    case ControlCommand::kSleep:
    case ControlCommand::kWake:
    case ControlCommand::kFilterStart:
    case ControlCommand::kFilterStop:
      return false;
  }
  return false;
}

std::string defaultProviderControlPath() {
  const char* env = std::getenv("KRV_PROVIDER_SOCKET");
  return env && *env ? env : "/run/krv/provider.sock";
}

std::string providerControlRequestToJson(const ProviderControlRequest& r) {
  json o = json::object();
  o["command"] = commandName(r.command);
  if (r.command == ControlCommand::kStart) {
    o["profile"] = r.profile;
    if (r.options) {
      json options = json::object();
      for (const auto& [k, v] : *r.options) {
        if (const auto* s = v.as<std::string>()) options[k] = *s;
        else if (const auto* i = v.as<int64_t>()) options[k] = *i;
        else if (const auto* b = v.as<bool>()) options[k] = *b;
      }
      o["options"] = options;
    }
  }
  if (r.command == ControlCommand::kStop) o["reason"] = r.stopReason;
  if (r.command == ControlCommand::kFilterStart || r.command == ControlCommand::kRemove) o["profile"] = r.profile;
  if (r.command == ControlCommand::kSave && r.configuration) {
    o["configuration"] = json::parse(vpnConfigurationToJson(*r.configuration), nullptr, false);
  }
  if (r.command == ControlCommand::kFilterSave && r.filter) {
    o["filter"] = json::parse(filterConfigurationToJson(*r.filter), nullptr, false);
  }
  return o.dump();
}

Status parseProviderControlRequest(std::span<const uint8_t> bytes, ProviderControlRequest* out) {
  if (bytes.size() > kMaxControlFrame) return kStatusInvalidArg;
  const json o = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (o.is_discarded() || !o.is_object()) return kStatusInvalidArg;
  ProviderControlRequest r;
  const auto command = o.find("command");
  if (command == o.end() || !command->is_string() || !commandFromName(command->get<std::string>(), &r.command)) {
    return kStatusInvalidArg;
  }
  for (const auto& [key, value] : o.items()) {
    (void)value;
    const bool known = key == "command" || (r.command == ControlCommand::kStart && (key == "profile" || key == "options")) ||
                       (r.command == ControlCommand::kStop && key == "reason") ||
                       ((r.command == ControlCommand::kFilterStart || r.command == ControlCommand::kRemove) &&
                        key == "profile") ||
                       (r.command == ControlCommand::kSave && key == "configuration") ||
                       (r.command == ControlCommand::kFilterSave && key == "filter");
    if (!known) return kStatusInvalidArg;
  }
  if (r.command == ControlCommand::kSave) {
    const auto configuration = o.find("configuration");
    VpnConfiguration c;
    if (configuration == o.end() || !embeddedRecord(*configuration, parseVpnConfiguration, &c)) return kStatusInvalidArg;
    r.configuration = std::move(c);
  }
  if (r.command == ControlCommand::kFilterSave) {
    const auto filter = o.find("filter");
    FilterConfigurationRecord f;
    if (filter == o.end() || !embeddedRecord(*filter, parseFilterConfiguration, &f)) return kStatusInvalidArg;
    r.filter = std::move(f);
  }
  if (r.command == ControlCommand::kRemove) {
    const auto profile = o.find("profile");
    if (profile == o.end() || !profile->is_string() || !isValidProfileName(profile->get<std::string>())) {
      return kStatusInvalidArg;
    }
    r.profile = profile->get<std::string>();
  }
  if (r.command == ControlCommand::kFilterStart) {
    const auto profile = o.find("profile");
    if (profile == o.end() || !profile->is_string()) return kStatusInvalidArg;
    r.profile = profile->get<std::string>();
    if (r.profile.empty() || r.profile.size() > 64) return kStatusInvalidArg;
  }
  if (r.command == ControlCommand::kStart) {
    const auto profile = o.find("profile");
    if (profile == o.end() || !profile->is_string()) return kStatusInvalidArg;
    r.profile = profile->get<std::string>();
    if (r.profile.empty() || r.profile.size() > 64) return kStatusInvalidArg;
    if (const auto options = o.find("options"); options != o.end()) {
      if (!options->is_object() || options->size() > kMaxOptions) return kStatusInvalidArg;
      platform::PlistValue::Dictionary d;
      for (const auto& [k, v] : options->items()) {
        if (k.size() > kMaxOptionText) return kStatusInvalidArg;
        if (v.is_string() && v.get<std::string>().size() <= kMaxOptionText) {
          d.emplace(k, platform::PlistValue(v.get<std::string>()));
        } else if (v.is_number_integer()) {
          d.emplace(k, platform::PlistValue(v.get<int64_t>()));
        } else if (v.is_boolean()) {
          d.emplace(k, platform::PlistValue(v.get<bool>()));
        } else {
          return kStatusInvalidArg;
        }
      }
      r.options = std::move(d);
    }
  }
  if (r.command == ControlCommand::kStop) {
    if (const auto reason = o.find("reason"); reason != o.end()) {
      if (!reason->is_number_integer() || reason->get<int64_t>() < 0 || reason->get<int64_t>() > 1000) {
        return kStatusInvalidArg;
      }
      r.stopReason = reason->get<int64_t>();
    }
  }
  *out = std::move(r);
  return kStatusSuccess;
}

std::string providerControlResponseToJson(const ProviderControlResponse& r) {
  json o = json::object();
  o["status"] = static_cast<uint32_t>(r.status);
  if (r.error) o["error"] = {{"domain", r.error->domain}, {"code", r.error->code}, {"description", r.error->description}};
  o["providerState"] = r.providerState;
  o["connectionState"] = r.connectionState;
  if (!r.profiles.empty()) {
    json profiles = json::array();
    for (const ControlProfileEntry& e : r.profiles) {
      json entry = {{"name", e.name}, {"status", e.vpnStatus}};
      if (e.configuration) entry["configuration"] = json::parse(vpnConfigurationToJson(*e.configuration), nullptr, false);
      if (e.stopRequested) entry["stopRequested"] = true;
      if (e.stopRequests != 0) entry["stopRequests"] = e.stopRequests;
      profiles.push_back(std::move(entry));
    }
    o["profiles"] = std::move(profiles);
  }
  if (r.filter) o["filter"] = json::parse(filterConfigurationToJson(*r.filter), nullptr, false);
  if (!r.note.empty()) o["note"] = r.note;
  return o.dump();
}

Status parseProviderControlResponse(std::span<const uint8_t> bytes, ProviderControlResponse* out) {
  if (bytes.size() > kMaxControlAnswerFrame) return kStatusInvalidArg;
  const json o = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (o.is_discarded() || !o.is_object()) return kStatusInvalidArg;
  ProviderControlResponse r;
  const auto status = o.find("status");
  const auto state = o.find("providerState");
  const auto connection = o.find("connectionState");
  if (status == o.end() || !status->is_number_unsigned() || status->get<uint64_t>() > UINT32_MAX) return kStatusInvalidArg;
  if (state == o.end() || !state->is_string()) return kStatusInvalidArg;
  if (connection == o.end() || !connection->is_number_unsigned() || connection->get<uint64_t>() > UINT32_MAX) {
    return kStatusInvalidArg;
  }
  r.status = static_cast<Status>(static_cast<uint32_t>(status->get<uint64_t>()));
  r.providerState = state->get<std::string>();
  r.connectionState = static_cast<uint32_t>(connection->get<uint64_t>());
  if (const auto error = o.find("error"); error != o.end()) {
    if (!error->is_object()) return kStatusInvalidArg;
    const auto domain = error->find("domain");
    const auto code = error->find("code");
    const auto description = error->find("description");
    if (domain == error->end() || !domain->is_string() || code == error->end() || !code->is_number_integer() ||
        description == error->end() || !description->is_string()) {
      return kStatusInvalidArg;
    }
    r.error = ProviderError{domain->get<std::string>(), code->get<int64_t>(), description->get<std::string>()};
  }
  if (const auto profiles = o.find("profiles"); profiles != o.end()) {
    if (!profiles->is_array()) return kStatusInvalidArg;
    for (const json& entry : *profiles) {
      if (!entry.is_object()) return kStatusInvalidArg;
      const auto name = entry.find("name");
      const auto status = entry.find("status");
      if (name == entry.end() || !name->is_string() || !isValidProfileName(name->get<std::string>())) {
        return kStatusInvalidArg;
      }
      if (status == entry.end() || !status->is_number_integer() || status->get<int64_t>() < kVpnStatusInvalid ||
          status->get<int64_t>() > kVpnStatusDisconnecting) {
        return kStatusInvalidArg;
      }
      ControlProfileEntry e;
      e.name = name->get<std::string>();
      e.vpnStatus = static_cast<int32_t>(status->get<int64_t>());
      for (const auto& item : entry.items()) {
        if (item.key() != "name" && item.key() != "status" && item.key() != "configuration" &&
            item.key() != "stopRequested" && item.key() != "stopRequests") {
          return kStatusInvalidArg;
        }
      }
      if (const auto stopped = entry.find("stopRequested"); stopped != entry.end()) {
        if (!stopped->is_boolean()) return kStatusInvalidArg;
        e.stopRequested = stopped->get<bool>();
      }
      if (const auto stops = entry.find("stopRequests"); stops != entry.end()) {
        if (!stops->is_number_unsigned()) return kStatusInvalidArg;
        e.stopRequests = stops->get<uint64_t>();
      }
      if (const auto configuration = entry.find("configuration"); configuration != entry.end()) {
        VpnConfiguration c;
        if (!embeddedRecord(*configuration, parseVpnConfiguration, &c) || c.name != e.name) return kStatusInvalidArg;
        e.configuration = std::move(c);
      }
      r.profiles.push_back(std::move(e));
    }
  }
  if (const auto filter = o.find("filter"); filter != o.end()) {
    FilterConfigurationRecord f;
    if (!embeddedRecord(*filter, parseFilterConfiguration, &f)) return kStatusInvalidArg;
    r.filter = std::move(f);
  }
  if (const auto note = o.find("note"); note != o.end()) {
    if (!note->is_string() || note->get<std::string>().size() > kMaxControlNote) return kStatusInvalidArg;
    r.note = note->get<std::string>();
  }
  *out = std::move(r);
  return kStatusSuccess;
}

std::unique_ptr<ProviderControlServer> ProviderControlServer::create(const std::string& path, ControlHandler handler,
                                                                     Status* status, uint32_t requestDeadlineMs,
                                                                     std::optional<ControlApplication> application) {
  Status ignored;
  if (!status) status = &ignored;
  sockaddr_un a{};
  if (!handler || !fillAddress(path, &a)) {
    *status = kStatusInvalidArg;
    return nullptr;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *status = statusFromSystemCode(static_cast<uint32_t>(errno));
    return nullptr;
  }
  // The socket's folder (/run/krv on a fresh machine): made 0755 when missing.
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !platform::access::createMissingFolder(path.substr(0, slash), 0755)) {
    *status = statusFromSystemCode(static_cast<uint32_t>(errno ? errno : ENOENT));
    ::close(fd);
    return nullptr;
  }
  // A socket left by a host that ended is replaced; one a running host
  // listens on is its own, and stays as it is.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    if (someoneListensOn(a)) {
      *status = statusFromSystemCode(EADDRINUSE);
      ::close(fd);
      return nullptr;
    }
    ::unlink(path.c_str());
  }
  // Bound, made private (and given a group when one is asked for), then
  // listening: nobody can connect before its mode is set, and the process
  // umask stays as it is.
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // With the application admitted, its user's group may connect (0660); the
  // peer check below still decides who is served.
  const std::optional<gid_t> group = application ? application->group : std::nullopt;
  if (bound != 0 || !platform::access::shareSocket(path, group, group ? 0660 : 0600) || ::listen(fd, 16) != 0) {
    *status = statusFromSystemCode(static_cast<uint32_t>(errno));
    ::close(fd);
    return nullptr;
  }
  struct stat boundEntry {};
  (void)::lstat(path.c_str(), &boundEntry);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    *status = kStatusNoMemory;
    ::close(fd);
    ::unlink(path.c_str());
    return nullptr;
  }
  *status = kStatusSuccess;
  std::unique_ptr<ProviderControlServer> server(
      new ProviderControlServer(fd, wake, path, std::move(handler), requestDeadlineMs, std::move(application)));
  server->boundDevice_ = boundEntry.st_dev;
  server->boundInode_ = boundEntry.st_ino;
  return server;
}

ProviderControlServer::ProviderControlServer(int listenFd, int wakeFd, std::string path, ControlHandler handler,
                                             uint32_t deadlineMs, std::optional<ControlApplication> application)
    : listenFd_(listenFd),
      wakeFd_(wakeFd),
      path_(std::move(path)),
      handler_(std::move(handler)),
      deadlineMs_(deadlineMs),
      application_(std::move(application)) {
  thread_ = std::thread([this] { acceptLoop(); });
}

ProviderControlServer::~ProviderControlServer() {
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);  // stays readable: every client's wait sees it
  if (thread_.joinable()) thread_.join();
  reapClients(true);
  ::close(listenFd_);
  ::close(wakeFd_);
  // Only the entry this server bound goes: another host's socket at the
  // same path is left alone.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == boundDevice_ &&
      st.st_ino == boundInode_) {
    ::unlink(path_.c_str());
  }
}

void ProviderControlServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    reapClients(false);
    std::lock_guard<std::mutex> g(clientsMu_);
    if (clients_.size() >= kMaxControlClients) {
      busyRefusals_.fetch_add(1);
      ::close(fd);
      continue;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    clients_.push_back(Client{std::thread([this, fd, done] {
                                serve(fd);
                                ::close(fd);
                                done->store(true);
                              }),
                              done});
  }
}

void ProviderControlServer::reapClients(bool all) {
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> g(clientsMu_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (all || it->done->load()) {
        finished.push_back(std::move(it->thread));
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (std::thread& t : finished) t.join();
}

bool ProviderControlServer::readFrameBefore(int fd, uint64_t deadlineMs, std::vector<uint8_t>* out) {
  uint8_t header[4];
  size_t have = 0;
  size_t want = sizeof header;
  uint8_t* into = header;
  for (int part = 0; part < 2; ++part) {
    while (have < want) {
      const uint64_t now = steadyMs();
      if (now >= deadlineMs) return false;
      pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      const int n = ::poll(fds, 2, static_cast<int>(deadlineMs - now));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || (fds[1].revents & POLLIN)) return false;
      const ssize_t r = ::recv(fd, into + have, want - have, MSG_DONTWAIT);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) return false;
      have += static_cast<size_t>(r);
    }
    if (part == 1) break;
    const uint32_t length = static_cast<uint32_t>(header[0]) << 24 | static_cast<uint32_t>(header[1]) << 16 |
                            static_cast<uint32_t>(header[2]) << 8 | header[3];
    if (length > kMaxControlFrame) return false;  // refused before anything is allocated
    out->assign(length, 0);
    if (length == 0) return true;
    into = out->data();
    have = 0;
    want = length;
  }
  return true;
}

void ProviderControlServer::serve(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    refusedPeers_.fetch_add(1);
    return;
  }
  const bool system = peer.uid == 0 || peer.uid == ::geteuid() || peer.uid == extraUid_.load();
  if (!system && !admitsApplication(fd)) {
    refusedPeers_.fetch_add(1);
    return;
  }
  setTimeouts(fd, kServerIoTimeoutMs);
  std::vector<uint8_t> frame;
  ProviderControlRequest request;
  if (!readFrameBefore(fd, steadyMs() + deadlineMs_, &frame) ||
      parseProviderControlRequest(frame, &request) != kStatusSuccess) {
    badRequests_.fetch_add(1);
    ProviderControlResponse refused;
    refused.status = kStatusInvalidArg;
    (void)writeFrame(fd, providerControlResponseToJson(refused));
    return;
  }
  if (!system && !applicationMayUse(request.command)) {
    refusedCommands_.fetch_add(1);
    ProviderControlResponse refused;
    refused.status = kStatusAccessDenied;
    (void)writeFrame(fd, providerControlResponseToJson(refused));
    return;
  }
  const ProviderControlResponse response = handler_(request);
  (void)writeFrame(fd, providerControlResponseToJson(response), kMaxControlAnswerFrame);
}

bool ProviderControlServer::admitsApplication(int fd) const {
  if (!application_) return false;
  platform::xpc::ListenerOptions options;
  options.peerUid = application_->uid;
  options.applicationPath = application_->executable;
  platform::xpc::PeerIdentity identity;
  return platform::xpc::checkPeer(fd, options, identity) == platform::xpc::PeerCheck::Accepted;
}

Status sendProviderControlRequest(const std::string& path, const ProviderControlRequest& request,
                                  ProviderControlResponse* response, uint32_t timeoutMs) {
  sockaddr_un a{};
  if (!fillAddress(path, &a)) return kStatusInvalidArg;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return statusFromSystemCode(static_cast<uint32_t>(errno));
  setTimeouts(fd, timeoutMs);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int e = errno;
    ::close(fd);
    return e == ENOENT || e == ECONNREFUSED ? kStatusNotFound : statusFromSystemCode(static_cast<uint32_t>(e));
  }
  std::vector<uint8_t> frame;
  const bool ok = writeFrame(fd, providerControlRequestToJson(request)) && readFrame(fd, &frame, kMaxControlAnswerFrame);
  ::close(fd);
  if (!ok) return kStatusFail;
  return parseProviderControlResponse(frame, response);
}

}  // namespace krv::netext
