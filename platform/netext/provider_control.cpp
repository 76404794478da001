#include "platform/netext/provider_control.h"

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

namespace krv::netext {

namespace {

using nlohmann::json;

constexpr uint32_t kServerIoTimeoutMs = 5000;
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
  }
  return "status";
}

bool commandFromName(const std::string& name, ControlCommand* out) {
  for (ControlCommand c : {ControlCommand::kStart, ControlCommand::kStop, ControlCommand::kSleep, ControlCommand::kWake,
                           ControlCommand::kStatus, ControlCommand::kFilterStart, ControlCommand::kFilterStop}) {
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

bool writeFrame(int fd, const std::string& text) {
  if (text.size() > kMaxControlFrame) return false;
  const uint32_t n = static_cast<uint32_t>(text.size());
  const uint8_t header[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                             static_cast<uint8_t>(n)};
  return writeAll(fd, header, 4) && writeAll(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

bool readFrame(int fd, std::vector<uint8_t>* out) {
  uint8_t header[4];
  if (!readAll(fd, header, 4)) return false;
  const uint32_t n = static_cast<uint32_t>(header[0]) << 24 | static_cast<uint32_t>(header[1]) << 16 |
                     static_cast<uint32_t>(header[2]) << 8 | header[3];
  if (n > kMaxControlFrame) return false;
  out->resize(n);
  return n == 0 || readAll(fd, out->data(), n);
}

}  // namespace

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
  if (r.command == ControlCommand::kFilterStart) o["profile"] = r.profile;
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
                       (r.command == ControlCommand::kFilterStart && key == "profile");
    if (!known) return kStatusInvalidArg;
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
  if (!r.note.empty()) o["note"] = r.note;
  return o.dump();
}

Status parseProviderControlResponse(std::span<const uint8_t> bytes, ProviderControlResponse* out) {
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
  if (const auto note = o.find("note"); note != o.end()) {
    if (!note->is_string() || note->get<std::string>().size() > kMaxControlNote) return kStatusInvalidArg;
    r.note = note->get<std::string>();
  }
  *out = std::move(r);
  return kStatusSuccess;
}

std::unique_ptr<ProviderControlServer> ProviderControlServer::create(const std::string& path, ControlHandler handler,
                                                                     Status* status) {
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
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  // The socket file is made private before anyone can connect to it.
  const mode_t old = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::umask(old);
  if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
    *status = statusFromSystemCode(static_cast<uint32_t>(errno));
    ::close(fd);
    return nullptr;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    *status = kStatusNoMemory;
    ::close(fd);
    ::unlink(path.c_str());
    return nullptr;
  }
  *status = kStatusSuccess;
  return std::unique_ptr<ProviderControlServer>(new ProviderControlServer(fd, wake, path, std::move(handler)));
}

ProviderControlServer::ProviderControlServer(int listenFd, int wakeFd, std::string path, ControlHandler handler)
    : listenFd_(listenFd), wakeFd_(wakeFd), path_(std::move(path)), handler_(std::move(handler)) {
  thread_ = std::thread([this] { acceptLoop(); });
}

ProviderControlServer::~ProviderControlServer() {
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
  ::close(wakeFd_);
  ::unlink(path_.c_str());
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
    serve(fd);
    ::close(fd);
  }
}

void ProviderControlServer::serve(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      !(peer.uid == 0 || peer.uid == ::geteuid() || peer.uid == extraUid_.load())) {
    refusedPeers_.fetch_add(1);
    return;
  }
  setTimeouts(fd, kServerIoTimeoutMs);
  std::vector<uint8_t> frame;
  ProviderControlRequest request;
  if (!readFrame(fd, &frame) || parseProviderControlRequest(frame, &request) != kStatusSuccess) {
    badRequests_.fetch_add(1);
    ProviderControlResponse refused;
    refused.status = kStatusInvalidArg;
    (void)writeFrame(fd, providerControlResponseToJson(refused));
    return;
  }
  const ProviderControlResponse response = handler_(request);
  (void)writeFrame(fd, providerControlResponseToJson(response));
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
  const bool ok = writeFrame(fd, providerControlRequestToJson(request)) && readFrame(fd, &frame);
  ::close(fd);
  if (!ok) return kStatusFail;
  return parseProviderControlResponse(frame, response);
}

}  // namespace krv::netext
