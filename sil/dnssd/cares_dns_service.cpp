#include "sil/dnssd/cares_dns_service.h"

#include <arpa/inet.h>
#include <ares.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include "sil/dnssd/device_resolver.h"
#include "sil/dnssd/dns_answer.h"
#include "platform/netif/resolver_config.h"

namespace krv::platform {
namespace {

using Handler = std::variant<DnsRecordReplyHandler, DnsAddressReplyHandler>;

struct Request {
  DnsQueryId id = 0;
  bool addressLookup = false;
  std::string name;
  uint16_t rrtype = 0;
  uint16_t rrclass = 0;
  int family = AF_UNSPEC;
};

struct State;

// What c-ares hands back to a query's callback.
struct Pending {
  State* state;
  DnsQueryId id;
  std::string name;
};

struct State {
  dispatch::QueuePtr queue;
  ResolverSettings settings;

  std::mutex mu;
  std::deque<Request> requests;       // for the resolver thread
  std::map<DnsQueryId, Handler> live;  // queries whose replies may still run
  DnsQueryId nextId = 1;
  bool stopping = false;
  std::atomic<bool> ended{false};

  int wake = -1;
  std::thread thread;
  std::weak_ptr<State> self;

  // Resolver thread only.
  ares_channel channel = nullptr;
  std::map<ares_socket_t, short> sockets;

  void wakeThread() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof one);
  }

  template <typename Reply>
  void post(DnsQueryId id, std::vector<Reply> replies) {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (stopping) return;
    }
    queue->async([weak = self, id, replies = std::move(replies)] {
      for (size_t i = 0; i < replies.size(); ++i) {
        const auto s = weak.lock();
        if (!s) return;
        std::function<void(const Reply&)> handler;
        {
          std::lock_guard<std::mutex> lk(s->mu);
          const auto it = s->live.find(id);
          if (it == s->live.end()) return;  // cancelled meanwhile
          const auto* h = std::get_if<std::function<void(const Reply&)>>(&it->second);
          if (!h) return;
          handler = *h;
          if (i + 1 == replies.size()) s->live.erase(it);
        }
        handler(replies[i]);
      }
    });
  }
};

int32_t errorOf(int status) {
  switch (status) {
    case ARES_ENODATA:
    case ARES_ENOTFOUND:
      return kDnsServiceErrNoSuchRecord;
    case ARES_ETIMEOUT:
      return kDnsServiceErrTimeout;
    case ARES_ENOMEM:
      return kDnsServiceErrNoMemory;
    default:
      return kDnsServiceErrUnknown;
  }
}

bool silentEnd(int status) { return status == ARES_ECANCELLED || status == ARES_EDESTRUCTION; }

template <typename Reply>
std::vector<Reply> failure(int32_t error) {
  Reply r;
  r.error = error;
  return {r};
}

// Sets "more coming" on every reply of the batch but the last.
template <typename Reply>
void markBatch(std::vector<Reply>& replies) {
  for (size_t i = 0; i + 1 < replies.size(); ++i) replies[i].flags |= kDnsServiceFlagsMoreComing;
}

void onQuery(void* arg, int status, int, unsigned char* answer, int length) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(arg));
  if (silentEnd(status)) return;
  std::vector<DnsRecordReply> replies;
  if (status != ARES_SUCCESS) {
    replies = failure<DnsRecordReply>(errorOf(status));
  } else if (length <= 0 ||
             failed(dnsAnswerReplies(std::span<const uint8_t>(answer, static_cast<size_t>(length)), replies))) {
    replies = failure<DnsRecordReply>(kDnsServiceErrUnknown);
  } else if (replies.empty()) {
    replies = failure<DnsRecordReply>(kDnsServiceErrNoSuchRecord);
  }
  markBatch(replies);
  p->state->post(p->id, std::move(replies));
}

void onAddresses(void* arg, int status, int, ares_addrinfo* result) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(arg));
  if (silentEnd(status)) {
    if (result) ares_freeaddrinfo(result);
    return;
  }
  std::vector<DnsAddressReply> replies;
  if (status == ARES_SUCCESS && result) {
    for (const ares_addrinfo_node* n = result->nodes; n; n = n->ai_next) {
      if (!n->ai_addr || (n->ai_family != AF_INET && n->ai_family != AF_INET6)) continue;
      if (n->ai_addrlen > sizeof(sockaddr_storage)) continue;
      DnsAddressReply r;
      r.flags = kDnsServiceFlagsAdd;
      r.hostName = p->name;
      std::memcpy(&r.address, n->ai_addr, n->ai_addrlen);
      r.addressLength = n->ai_addrlen;
      if (n->ai_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&r.address)->sin_port = 0;
      } else {
        reinterpret_cast<sockaddr_in6*>(&r.address)->sin6_port = 0;
      }
      r.ttl = n->ai_ttl > 0 ? static_cast<uint32_t>(n->ai_ttl) : 0;
      replies.push_back(r);
    }
  }
  if (result) ares_freeaddrinfo(result);
  if (replies.empty()) {
    replies = failure<DnsAddressReply>(status == ARES_SUCCESS ? kDnsServiceErrNoSuchRecord : errorOf(status));
    replies[0].hostName = p->name;
  }
  markBatch(replies);
  p->state->post(p->id, std::move(replies));
}

void onSocketState(void* data, ares_socket_t fd, int readable, int writable) {
  auto* s = static_cast<State*>(data);
  if (!readable && !writable) {
    s->sockets.erase(fd);
  } else {
    s->sockets[fd] = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
  }
}

void startRequest(State& s, const Request& r) {
  auto* p = new Pending{&s, r.id, r.name};
  if (r.addressLookup) {
    ares_addrinfo_hints hints{};
    hints.ai_family = r.family;
    hints.ai_flags = ARES_AI_NOSORT;
    ares_getaddrinfo(s.channel, r.name.c_str(), nullptr, &hints, onAddresses, p);
  } else {
    ares_query(s.channel, r.name.c_str(), r.rrclass, r.rrtype, onQuery, p);
  }
}

void resolverThread(State* s) {
  pthread_setname_np(pthread_self(), "dns resolver");
  std::vector<pollfd> fds;
  for (;;) {
    std::deque<Request> batch;
    {
      std::lock_guard<std::mutex> lk(s->mu);
      if (s->stopping) break;
      batch.swap(s->requests);
    }
    for (const Request& r : batch) startRequest(*s, r);

    fds.assign(1, pollfd{s->wake, POLLIN, 0});
    for (const auto& [fd, events] : s->sockets) fds.push_back(pollfd{fd, events, 0});
    timeval tv{};
    int timeoutMs = -1;
    if (ares_timeout(s->channel, nullptr, &tv)) timeoutMs = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000 + 1);
    if (poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] const ssize_t n = ::read(s->wake, &v, sizeof v);
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      const short re = fds[i].revents;
      if (!re) continue;
      ares_process_fd(s->channel, (re & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD,
                      (re & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD);
    }
    ares_process_fd(s->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs and retries
  }
  {
    std::lock_guard<std::mutex> lk(s->mu);
    s->stopping = true;  // replies of the channel's end are not delivered
  }
  ares_destroy(s->channel);
  s->channel = nullptr;
  s->ended.store(true, std::memory_order_release);
}

class CaresConnection final : public DnsServiceConnection {
 public:
  CaresConnection(std::shared_ptr<State> state, ResolverConfig& config) : state_(std::move(state)), config_(config) {}

  ~CaresConnection() override {
    {
      std::lock_guard<std::mutex> lk(state_->mu);
      state_->stopping = true;
      state_->live.clear();
    }
    state_->wakeThread();
    if (state_->thread.joinable()) state_->thread.join();
    ::close(state_->wake);
  }

  int32_t queryRecord(uint32_t, const std::string& name, uint16_t rrtype, uint16_t rrclass,
                      DnsRecordReplyHandler handler, DnsQueryId* id) override {
    Request r;
    r.name = name;
    r.rrtype = rrtype;
    r.rrclass = rrclass;
    return submit(std::move(r), std::move(handler), id);
  }

  int32_t getAddrInfo(uint32_t, uint32_t protocol, const std::string& hostName, DnsAddressReplyHandler handler,
                      DnsQueryId* id) override {
    // The resolver configuration changed: this connection's servers are gone.
    ResolverSettings now;
    if (failed(config_.read(&now)) || now != state_->settings) return kDnsServiceErrServiceNotRunning;
    Request r;
    r.addressLookup = true;
    r.name = hostName;
    r.family = protocol == kDnsServiceProtocolIpv4 ? AF_INET : protocol == kDnsServiceProtocolIpv6 ? AF_INET6 : AF_UNSPEC;
    return submit(std::move(r), std::move(handler), id);
  }

  void cancel(DnsQueryId id) override {
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->live.erase(id);
  }

 private:
  template <typename H>
  int32_t submit(Request r, H handler, DnsQueryId* id) {
    if (!handler || !id || r.name.empty()) return kDnsServiceErrBadParam;
    if (state_->ended.load(std::memory_order_acquire)) return kDnsServiceErrServiceNotRunning;
    {
      std::lock_guard<std::mutex> lk(state_->mu);
      r.id = state_->nextId++;
      state_->live.emplace(r.id, std::move(handler));
      *id = r.id;
      state_->requests.push_back(std::move(r));
    }
    state_->wakeThread();
    return kDnsServiceErrNoError;
  }

  std::shared_ptr<State> state_;
  ResolverConfig& config_;
};

}  // namespace

int32_t CaresDnsService::createConnection(dispatch::QueuePtr queue, std::unique_ptr<DnsServiceConnection>* out) {
  if (!queue || !out) return kDnsServiceErrBadParam;
  static const int libraryStatus = ares_library_init(ARES_LIB_INIT_ALL);
  if (libraryStatus != ARES_SUCCESS) return kDnsServiceErrServiceNotRunning;
  ResolverConfig& config = config_ ? *config_ : resolverConfig();

  auto state = std::make_shared<State>();
  state->self = state;
  state->queue = std::move(queue);
  if (failed(config.read(&state->settings))) return kDnsServiceErrServiceNotRunning;
  const std::string servers = caresServerList(state->settings.nameservers, port_);
  if (servers.empty()) return kDnsServiceErrServiceNotRunning;

  std::vector<char*> domains;
  for (std::string& d : state->settings.searchDomains) domains.push_back(d.data());
  ares_options options{};
  char lookups[] = "fb";
  options.domains = domains.data();
  options.ndomains = static_cast<int>(domains.size());
  options.lookups = lookups;
  options.sock_state_cb = onSocketState;
  options.sock_state_cb_data = state.get();
  const int mask = ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS | ARES_OPT_SOCK_STATE_CB;
  if (ares_init_options(&state->channel, &options, mask) != ARES_SUCCESS) return kDnsServiceErrServiceNotRunning;
  if (ares_set_servers_ports_csv(state->channel, servers.c_str()) != ARES_SUCCESS) {
    ares_destroy(state->channel);
    return kDnsServiceErrServiceNotRunning;
  }
  state->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake < 0) {
    ares_destroy(state->channel);
    return kDnsServiceErrNoMemory;
  }
  try {
    state->thread = std::thread(resolverThread, state.get());
  } catch (const std::system_error&) {
    ares_destroy(state->channel);
    ::close(state->wake);
    return kDnsServiceErrNoMemory;
  }
  *out = std::make_unique<CaresConnection>(std::move(state), config);
  return kDnsServiceErrNoError;
}

}  // namespace krv::platform
