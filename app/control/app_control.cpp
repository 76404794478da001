#include "app/control/app_control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

namespace krv::app {

namespace {

using json = nlohmann::json;

struct CommandName {
  AppControlCommand command;
  const char* name;
};

struct FailureName {
  AppControlFailure kind;
  const char* name;
};

constexpr FailureName kFailureNames[] = {
    {AppControlFailure::kFailed, "failed"},
    {AppControlFailure::kNotConfigured, "not-configured"},
    {AppControlFailure::kNotAllowed, "not-allowed"},
    {AppControlFailure::kServiceNotRunning, "service-not-running"},
};

constexpr CommandName kCommandNames[] = {
    {AppControlCommand::kConnect, "connect"}, {AppControlCommand::kDisconnect, "disconnect"},
    {AppControlCommand::kState, "state"},     {AppControlCommand::kRefresh, "refresh"},
    {AppControlCommand::kDetails, "details"}, {AppControlCommand::kInfo, "info"},
    {AppControlCommand::kReopen, "reopen"},   {AppControlCommand::kOpenUrl, "open-url"},
};

bool isPrintableAscii(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

bool fillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

uint64_t steadyMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Reads one line (without its line feed) before the deadline; false when the
// peer is slower, closes first, sends a longer line, or `wakeFd` becomes
// readable. Bytes after the line feed are kept in `pending`.
bool readLine(int fd, int wakeFd, uint64_t deadlineMs, std::string* pending, std::string* line) {
  for (;;) {
    const size_t end = pending->find('\n');
    if (end != std::string::npos) {
      if (end > kMaxAppControlLine) return false;
      *line = pending->substr(0, end);
      pending->erase(0, end + 1);
      return true;
    }
    if (pending->size() > kMaxAppControlLine) return false;
    const uint64_t now = steadyMs();
    if (now >= deadlineMs) return false;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int ready = ::poll(fds, wakeFd >= 0 ? 2 : 1, static_cast<int>(deadlineMs - now));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (wakeFd >= 0 && (fds[1].revents & POLLIN))) return false;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending->append(buffer, static_cast<size_t>(n));
  }
}

bool writeAll(int fd, const std::string& text, uint64_t deadlineMs) {
  size_t sent = 0;
  while (sent < text.size()) {
    const uint64_t now = steadyMs();
    if (now >= deadlineMs) return false;
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(deadlineMs - now));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The folder of the socket: made 0700 when missing; an existing one must be
// a real folder of this user, and is brought to 0700.
bool prepareControlFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return (st.st_mode & 07777) == 0700 || ::chmod(folder.c_str(), 0700) == 0;
}

// The folder of a socket a client may trust: a real folder of this user that
// neither its group nor others may write (so nobody else can have put the
// socket there).
bool isOwnPrivateFolder(const std::string& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 022) == 0;
}

// Opens (makes) a lock file of the control folder; -1 with errno set.
int openLockFile(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

int lockFile(int fd, int operation) {
  int r;
  do {
    r = ::flock(fd, operation);
  } while (r != 0 && errno == EINTR);
  return r;
}

}  // namespace

const char* appControlFailureName(AppControlFailure kind) {
  for (const auto& f : kFailureNames) {
    if (f.kind == kind) return f.name;
  }
  return "failed";
}

std::optional<AppControlFailure> appControlFailureFromName(std::string_view name) {
  for (const auto& f : kFailureNames) {
    if (name == f.name) return f.kind;
  }
  return std::nullopt;
}

const char* appControlCommandName(AppControlCommand command) {
  for (const auto& c : kCommandNames) {
    if (c.command == command) return c.name;
  }
  return "";
}

std::optional<AppControlCommand> appControlCommandFromName(std::string_view name) {
  for (const auto& c : kCommandNames) {
    if (name == c.name) return c.command;
  }
  return std::nullopt;
}

std::string appControlRequestToJson(const AppControlRequest& request) {
  json o = {{"command", appControlCommandName(request.command)}};
  if (request.command == AppControlCommand::kOpenUrl) o["url"] = request.url;
  return o.dump();
}

Status parseAppControlRequest(std::string_view line, AppControlRequest* out) {
  if (line.size() > kMaxAppControlLine) return kStatusInvalidArg;
  const json o = json::parse(line.begin(), line.end(), nullptr, false);
  if (o.is_discarded() || !o.is_object()) return kStatusInvalidArg;
  const auto command = o.find("command");
  if (command == o.end() || !command->is_string()) return kStatusInvalidArg;
  const auto which = appControlCommandFromName(command->get_ref<const std::string&>());
  if (!which) return kStatusInvalidArg;
  AppControlRequest request;
  request.command = *which;
  const auto url = o.find("url");
  if (*which == AppControlCommand::kOpenUrl) {
    if (url == o.end() || !url->is_string()) return kStatusInvalidArg;
    request.url = url->get<std::string>();
    if (request.url.empty() || request.url.size() > kMaxAppControlUrl || !isPrintableAscii(request.url)) {
      return kStatusInvalidArg;
    }
    if (o.size() != 2) return kStatusInvalidArg;
  } else if (o.size() != 1) {
    return kStatusInvalidArg;
  }
  if (out) *out = std::move(request);
  return kStatusSuccess;
}

std::string appControlAnswerToJson(const AppControlAnswer& answer) {
  json o = json::object();
  if (answer.failed) {
    o["error"] = {{"number", answer.errorNumber}, {"text", answer.errorText}};
    if (answer.errorKind != AppControlFailure::kFailed) o["error"]["kind"] = appControlFailureName(answer.errorKind);
  } else if (answer.result) {
    o["result"] = *answer.result;
  }
  // Texts from the application are valid UTF-8; anything else is replaced.
  return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

Status parseAppControlAnswer(std::string_view line, AppControlAnswer* out) {
  if (line.size() > kMaxAppControlLine) return kStatusInvalidArg;
  const json o = json::parse(line.begin(), line.end(), nullptr, false);
  if (o.is_discarded() || !o.is_object()) return kStatusInvalidArg;
  AppControlAnswer answer;
  if (const auto error = o.find("error"); error != o.end()) {
    if (!error->is_object()) return kStatusInvalidArg;
    const auto number = error->find("number");
    const auto text = error->find("text");
    if (number == error->end() || !number->is_number_integer() || text == error->end() || !text->is_string()) {
      return kStatusInvalidArg;
    }
    const int64_t n = number->get<int64_t>();
    if (n < INT32_MIN || n > INT32_MAX) return kStatusInvalidArg;
    const auto kind = error->find("kind");
    if (kind != error->end() && !kind->is_string()) return kStatusInvalidArg;
    answer.failed = true;
    answer.errorNumber = static_cast<int32_t>(n);
    answer.errorText = text->get<std::string>();
    if (kind != error->end()) {
      answer.errorKind =
          appControlFailureFromName(kind->get_ref<const std::string&>()).value_or(AppControlFailure::kFailed);
    }
  } else if (const auto result = o.find("result"); result != o.end()) {
    answer.result = std::make_shared<const json>(*result);
  }
  if (out) *out = std::move(answer);
  return kStatusSuccess;
}

std::optional<std::string> appControlSocketPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return std::nullopt;
  return std::string(runtime) + "/krv-app/control.sock";
}

// --- the server ----------------------------------------------------------------------

std::unique_ptr<AppControlServer> AppControlServer::create(const std::string& path, Handler handler,
                                                           Status* status) {
  auto fail = [status](Status s) {
    if (status) *status = s;
    return nullptr;
  };
  sockaddr_un address{};
  const size_t slash = path.rfind('/');
  if (!fillAddress(path, &address) || slash == std::string::npos || slash == 0 || !handler) {
    return fail(kStatusInvalidArg);
  }
  if (!prepareControlFolder(path.substr(0, slash))) return fail(kStatusAccessDenied);

  // The setup lock is held while a copy makes its socket: a copy that finds
  // the instance lock taken therefore finds the holder's socket answering.
  const int setup = openLockFile(path + ".setup.lock");
  if (setup < 0) return fail(statusFromSystemCode(static_cast<uint32_t>(errno)));
  struct SetupHold {
    int fd;
    ~SetupHold() { ::close(fd); }  // releases the lock
  } setupHold{setup};
  if (lockFile(setup, LOCK_EX) != 0) return fail(statusFromSystemCode(static_cast<uint32_t>(errno)));
  // The instance lock is held for the server's life: whoever has it is the
  // one copy, and nobody else touches the socket.
  const int instance = openLockFile(path + ".lock");
  if (instance < 0) return fail(statusFromSystemCode(static_cast<uint32_t>(errno)));
  if (lockFile(instance, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(instance);
    return fail(e == EWOULDBLOCK ? kStatusAlreadyExists : statusFromSystemCode(static_cast<uint32_t>(e)));
  }
  auto failLocked = [&fail, instance](Status s) {
    ::close(instance);
    return fail(s);
  };

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return failLocked(kStatusAlreadyExists);
    // A server that answers without the lock (a copy of a build before it)
    // keeps its socket: this is a second instance.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool live =
        probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) ::close(probe);
    if (live) return failLocked(kStatusAlreadyExists);
    ::unlink(path.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failLocked(statusFromSystemCode(static_cast<uint32_t>(errno)));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int e = errno;
    ::close(fd);
    // Only a copy without the lock can have bound it since the check.
    return failLocked(e == EADDRINUSE ? kStatusAlreadyExists : statusFromSystemCode(static_cast<uint32_t>(e)));
  }
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return failLocked(statusFromSystemCode(static_cast<uint32_t>(e)));
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return failLocked(statusFromSystemCode(static_cast<uint32_t>(e)));
  }
  std::unique_ptr<AppControlServer> server(
      new AppControlServer(fd, wake[0], wake[1], instance, path, std::move(handler)));
  server->thread_ = std::thread([s = server.get()] { s->acceptLoop(); });
  if (status) *status = kStatusSuccess;
  return server;
}

AppControlServer::AppControlServer(int listenFd, int wakeFd, int wakeWriteFd, int lockFd, std::string path,
                                   Handler handler)
    : listenFd_(listenFd),
      wakeFd_(wakeFd),
      wakeWriteFd_(wakeWriteFd),
      lockFd_(lockFd),
      path_(std::move(path)),
      handler_(std::move(handler)) {}

AppControlServer::~AppControlServer() {
  stopping_.store(true);
  const char byte = 1;
  (void)!::write(wakeWriteFd_, &byte, 1);
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
  ::close(wakeFd_);
  ::close(wakeWriteFd_);
  ::unlink(path_.c_str());
  ::close(lockFd_);  // the next copy may serve from here on
}

void AppControlServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    serve(client);
    ::close(client);
  }
}

void AppControlServer::serve(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
    ++refusedPeers_;
    return;
  }
  std::string pending;
  std::string line;
  while (readLine(fd, wakeFd_, steadyMs() + kAppControlClientDeadlineMs, &pending, &line)) {
    AppControlRequest request;
    if (parseAppControlRequest(line, &request) != kStatusSuccess) {
      ++badRequests_;
      return;
    }
    const AppControlAnswer answer = handler_(request, stopping_);
    if (!writeAll(fd, appControlAnswerToJson(answer) + "\n", steadyMs() + kAppControlClientDeadlineMs)) return;
  }
}

// --- the client ----------------------------------------------------------------------

Status sendAppControlRequest(const std::string& path, const AppControlRequest& request, AppControlAnswer* answer,
                             uint32_t timeoutMs) {
  sockaddr_un address{};
  const size_t slash = path.rfind('/');
  if (!fillAddress(path, &address) || slash == std::string::npos || slash == 0) return kStatusInvalidArg;
  const std::string folder = path.substr(0, slash);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return kStatusNotFound;
  if (!isOwnPrivateFolder(folder)) return kStatusAccessDenied;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return statusFromSystemCode(static_cast<uint32_t>(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int e = errno;
    ::close(fd);
    return e == ENOENT || e == ECONNREFUSED ? kStatusNotFound : statusFromSystemCode(static_cast<uint32_t>(e));
  }
  ucred server{};
  socklen_t length = sizeof server;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &server, &length) != 0 || server.uid != ::geteuid()) {
    ::close(fd);
    return kStatusAccessDenied;
  }
  Status result = kStatusTimeout;
  std::string pending, line;
  if (writeAll(fd, appControlRequestToJson(request) + "\n", steadyMs() + timeoutMs) &&
      readLine(fd, -1, steadyMs() + timeoutMs, &pending, &line)) {
    result = parseAppControlAnswer(line, answer);
  }
  ::close(fd);
  return result;
}

}  // namespace krv::app
