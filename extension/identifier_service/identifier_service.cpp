#include "extension/identifier_service/identifier_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>

#include "session/extension_state/vpn_extension_info.h"
#include "eventlog/event_record.h"
#include "util/trace/log_printf.h"
#include "shared/settings/datapipe_settings.h"

namespace krv {

namespace {

// Connections queued before accept: more than one, so that clients arriving
// together are not made to retransmit their SYN.
constexpr int kPidListenBacklog = 16;

// The system's text for an error number.
std::string pidErrorText(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

void pidTrace(uint32_t level, const char* text) { logPrintf(kExtensionTraceCategory, level, "%s", text); }

void pidTraceError(uint32_t level, const char* format, int error) {
  logPrintf(kExtensionTraceCategory, level, format, pidErrorText(error).c_str());
}

}  // namespace

// The descriptors of one run of the service; all closed when it ends.
struct PidServiceSockets {
  int listener = -1;
  int queue = -1;
  std::unordered_set<int> clients;

  PidServiceSockets() = default;
  PidServiceSockets(const PidServiceSockets&) = delete;
  PidServiceSockets& operator=(const PidServiceSockets&) = delete;
  ~PidServiceSockets() {
    for (int client : clients) ::close(client);
    if (queue >= 0) ::close(queue);
    if (listener >= 0) ::close(listener);
  }

  void closeClient(int client) {
    clients.erase(client);
    ::close(client);  // also removes it from the queue
  }
};

namespace {

// Steps up to a listener registered with the queue, each failure traced
// with its own text; false when the service cannot run.
bool openPidListener(const PidProviderEndpoint& endpoint, int wakeFd, PidServiceSockets* s) {
  s->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listener < 0) {
    pidTraceError(kEvtLevelWarning, "PidProvider::start() Error opening socket. err:%s", errno);
    return false;
  }
  // Address reuse: a restart binds while clients of the previous run sit in
  // TIME_WAIT.
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  address.sin_addr.s_addr = htonl(endpoint.address);
  if (::setsockopt(s->listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(s->listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    pidTraceError(kEvtLevelWarning, "PidProvider::start() Error binding socket. err:%s", errno);
    return false;
  }
  const int flags = ::fcntl(s->listener, F_GETFL);
  if (flags < 0 || ::fcntl(s->listener, F_SETFL, flags | O_NONBLOCK) != 0) {
    pidTraceError(kEvtLevelWarning, "PidProvider::start() Error setting socket to non blocking. err:%s", errno);
    return false;
  }
  epoll_event listenerEvent{};
  listenerEvent.events = EPOLLIN;
  listenerEvent.data.fd = s->listener;
  epoll_event wakeEvent{};
  wakeEvent.events = EPOLLIN;
  wakeEvent.data.fd = wakeFd;
  if (::listen(s->listener, kPidListenBacklog) != 0 || (s->queue = ::epoll_create1(EPOLL_CLOEXEC)) < 0 ||
      ::epoll_ctl(s->queue, EPOLL_CTL_ADD, s->listener, &listenerEvent) != 0 ||
      ::epoll_ctl(s->queue, EPOLL_CTL_ADD, wakeFd, &wakeEvent) != 0) {
    pidTraceError(kEvtLevelWarning, "PidProvider::start() kevent failure. err:%s", errno);
    return false;
  }
  return true;
}

// The port the listener is bound to (0 when it cannot be read).
uint16_t pidListenerPort(int listener) {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
  return ntohs(bound.sin_port);
}

// True when the client reached the listener's own address.
bool pidClientIsLocal(int client, uint32_t expectedAddress) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(client, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
  return local.sin_family == AF_INET && ntohl(local.sin_addr.s_addr) == expectedAddress;
}

// Writes the stored identifier, if any, in one call; the caller closes.
void writePid(int client) {
  const std::optional<std::string> pid = KRVDatapipeSettings::getPid();
  if (!pid || pid->empty()) return;
  const ssize_t written = ::send(client, pid->data(), pid->size(), MSG_NOSIGNAL);
  if (written < 0) {
    pidTraceError(kEvtLevelTrace, "PidProvider::start() write failure. err:%s", errno);
  } else if (static_cast<size_t>(written) < pid->size()) {
    logPrintf(kExtensionTraceCategory, kEvtLevelTrace, "PidProvider::start() write failure. err:%s",
              "partial write");
  }
}

}  // namespace

PidProvider::PidProvider(PidProviderEndpoint endpoint, ConnectedSource isConnected)
    : endpoint_(endpoint), isConnected_(std::move(isConnected)) {}

PidProvider::~PidProvider() { stop(); }

Status PidProvider::start() {
  std::lock_guard<std::mutex> lock(lifecycleMu_);
  if (worker_.joinable()) {
    // A worker still opening its listener either serves or ends on a failure.
    std::unique_lock<std::mutex> settling(settledMu_);
    settled_.wait(settling, [this] { return state_.load(std::memory_order_acquire) != State::Starting; });
  }
  const State state = state_.load(std::memory_order_acquire);
  if (state == State::Starting || state == State::Running) {
    pidTrace(kEvtLevelTrace, "PidProvider::start() - Already initialized.");
    return kStatusSuccess;
  }
  if (worker_.joinable()) joinWorker();  // ended on a failure: it is leaving
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) return statusFromSystemCode(static_cast<uint32_t>(errno));
  state_.store(State::Starting, std::memory_order_release);
  try {
    worker_ = std::thread(&PidProvider::serve, this, wakeFd_);
  } catch (const std::system_error& e) {
    ::close(wakeFd_);
    wakeFd_ = -1;
    state_.store(State::Stopped, std::memory_order_release);
    return statusFromSystemCode(static_cast<uint32_t>(e.code().value()));
  }
  return kStatusSuccess;
}

void PidProvider::stop() {
  std::lock_guard<std::mutex> lock(lifecycleMu_);
  if (!worker_.joinable()) return;
  running_.store(false, std::memory_order_release);
  const uint64_t one = 1;
  // One write per run: the counter is far from its limit, so this succeeds.
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
  joinWorker();
}

void PidProvider::joinWorker() {
  worker_.join();
  ::close(wakeFd_);
  wakeFd_ = -1;
  state_.store(State::Stopped, std::memory_order_release);
}

void PidProvider::serve(int wakeFd) {
  pthread_setname_np(pthread_self(), "pid provider");
  {
    PidServiceSockets s;
    if (openPidListener(endpoint_, wakeFd, &s)) {
      boundPort_.store(pidListenerPort(s.listener), std::memory_order_release);
      running_.store(true, std::memory_order_release);
      State starting = State::Starting;
      {
        std::lock_guard<std::mutex> g(settledMu_);
        state_.compare_exchange_strong(starting, State::Running, std::memory_order_acq_rel);
      }
      settled_.notify_all();
      for (;;) {
        epoll_event event{};
        const int n = ::epoll_wait(s.queue, &event, 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {  // a queue that fails once fails for good: end rather than spin
          pidTraceError(kEvtLevelWarning, "PidProvider::start() kevent failure. err:%s", errno);
          break;
        }
        if (n == 0) continue;
        if (event.data.fd == wakeFd) break;
        if (event.data.fd == s.listener) {
          acceptPidClient(&s);
        } else {
          answerPidClient(&s, event.data.fd, event.events);
        }
      }
    }
    boundPort_.store(0, std::memory_order_release);
  }  // the listener and every client are closed here
  running_.store(false, std::memory_order_release);
  {
    std::lock_guard<std::mutex> g(settledMu_);
    state_.store(State::Ended, std::memory_order_release);
  }
  settled_.notify_all();
}

void PidProvider::acceptPidClient(PidServiceSockets* s) {
  const int client = ::accept4(s->listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (client < 0) {
    // Nothing to accept any more (the client left) is no failure.
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      pidTraceError(kEvtLevelTrace, "PidProvider::start() accept() failed. err:%s", errno);
    }
    return;
  }
  if (!isConnected_() || !pidClientIsLocal(client, endpoint_.address)) {
    ::close(client);
    pidTrace(kEvtLevelTrace, "PidProvider::start() VpnExtensionInfo::isConnected() failed.");
    return;
  }
  epoll_event clientEvent{};
  clientEvent.events = EPOLLOUT | EPOLLRDHUP;
  clientEvent.data.fd = client;
  if (::epoll_ctl(s->queue, EPOLL_CTL_ADD, client, &clientEvent) != 0) {
    pidTraceError(kEvtLevelTrace, "PidProvider::start() kevent error. err:%s", errno);
    ::close(client);
    return;
  }
  s->clients.insert(client);
}

void PidProvider::answerPidClient(PidServiceSockets* s, int client, uint32_t events) {
  // A client that has gone is closed without data; otherwise it gets the
  // identifier. Either way this is its only turn.
  if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0 && (events & EPOLLOUT) != 0) writePid(client);
  s->closeClient(client);
}

PidProvider& PidProvider::shared() {
  // The tunnel is up while the shared extension state says it is connected.
  static PidProvider provider(PidProviderEndpoint{}, [] { return VpnExtensionInfo::isConnected(); });
  return provider;
}

}  // namespace krv
