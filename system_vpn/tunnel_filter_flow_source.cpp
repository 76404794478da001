#include "system_vpn/tunnel_filter_flow_source.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <iterator>
#include <utility>

namespace krv::netext {
namespace {

FilterEndpoint hostEndpoint(const SilSockAddress& address) {
  FilterEndpoint endpoint;
  char text[INET6_ADDRSTRLEN] = {};
  const auto& a = address.m_address;
  if (a.ipv4.addr_family == kSilFamilyIpv4) {
    inet_ntop(AF_INET, a.ipv4.addr_b, text, sizeof text);
  } else if (a.ipv6.addr_family == kSilFamilyIpv6) {
    inet_ntop(AF_INET6, a.ipv6.addr, text, sizeof text);
  } else {
    return endpoint;
  }
  endpoint.isHost = true;
  endpoint.hostname = text;
  endpoint.port = ntohs(a.ipv4.port);
  return endpoint;
}

// An address of all zeros (or no address at all).
bool isWildcard(const SilSockAddress& address) {
  const auto& a = address.m_address;
  if (a.ipv4.addr_family == kSilFamilyIpv4) return a.ipv4.addr == 0;
  if (a.ipv6.addr_family == kSilFamilyIpv6) {
    for (uint8_t b : a.ipv6.addr)
      if (b != 0) return false;
    return true;
  }
  return true;
}

bool sameAddress(const SilSockAddress& a, const SilSockAddress& b) {
  const auto& x = a.m_address;
  const auto& y = b.m_address;
  if (x.ipv4.addr_family != y.ipv4.addr_family) return false;
  if (x.ipv4.addr_family == kSilFamilyIpv4) return x.ipv4.addr == y.ipv4.addr;
  return std::memcmp(x.ipv6.addr, y.ipv6.addr, 16) == 0;
}

}  // namespace

TunnelFilterFlowSource::TunnelFilterFlowSource(std::shared_ptr<FilterDataProviderBase> provider,
                                               std::shared_ptr<CodeIdentityResolver> resolver)
    : provider_(std::move(provider)), resolver_(std::move(resolver)) {
  provider_->attachSource(this);
}

TunnelFilterFlowSource::~TunnelFilterFlowSource() {
  if (auto impl = std::dynamic_pointer_cast<CodeIdentityResolverImpl>(resolver_)) impl->setRescanListener(nullptr);
  monitor_.reset();
  provider_->attachSource(nullptr);
}

void TunnelFilterFlowSource::setConfiguration(FilterConfiguration configuration) {
  std::lock_guard<std::mutex> g(stateMu_);
  configuration_ = std::move(configuration);
}

OptionalError TunnelFilterFlowSource::start(bool watchDestroyedSockets) {
  OptionalError result;
  {
    std::lock_guard<std::mutex> call(callMu_);
    provider_->startFilterWithCompletionHandler([&result](const OptionalError& error) { result = error; });
  }
  // Outside the call lock: both of these call back into the source.
  if (watchDestroyedSockets && !monitor_)
    monitor_ = SocketDestroyMonitor::start([this](const SocketTuple& t) { socketDestroyed(t); });
  if (auto impl = std::dynamic_pointer_cast<CodeIdentityResolverImpl>(resolver_))
    impl->setRescanListener([this] { ownersRescanned(); });
  std::lock_guard<std::mutex> g(stateMu_);
  running_ = !result;
  return result;
}

void TunnelFilterFlowSource::stop(int64_t reason) {
  std::lock_guard<std::mutex> call(callMu_);
  provider_->stopFilterWithReason(reason, [] {});
  std::lock_guard<std::mutex> g(stateMu_);
  running_ = false;
  reporting_.clear();
  reportingOrder_.clear();
  ownerPending_.clear();
}

bool TunnelFilterFlowSource::running() const {
  std::lock_guard<std::mutex> g(stateMu_);
  return running_;
}

std::vector<uint8_t> TunnelFilterFlowSource::keyOf(const SocketTuple& tuple) {
  std::vector<uint8_t> key(sizeof tuple.local + sizeof tuple.remote + 1);
  std::memcpy(key.data(), &tuple.local, sizeof tuple.local);
  std::memcpy(key.data() + sizeof tuple.local, &tuple.remote, sizeof tuple.remote);
  key.back() = tuple.protocol;
  return key;
}

FilterFlow TunnelFilterFlowSource::flowOf(const SocketTuple& tuple) {
  FilterFlow flow;
  {
    std::lock_guard<std::mutex> g(stateMu_);
    flow.id = nextId_++;
  }
  flow.socketFlow = true;
  flow.local = hostEndpoint(tuple.local);
  flow.remote = hostEndpoint(tuple.remote);
  flow.protocol = tuple.protocol;
  flow.direction = FilterDirection::Outbound;
  return flow;
}

bool TunnelFilterFlowSource::offerFirstPacket(const SocketTuple& tuple) {
  if (tuple.protocol != IPPROTO_TCP && tuple.protocol != IPPROTO_UDP) return true;
  if (!running()) return true;
  FilterFlow flow = flowOf(tuple);
  bool ownerPending = false;
  if (resolver_) {
    if (auto owner = resolver_->socketOwner(tuple)) {
      if (owner->pid > 0) {
        flow.identity = *owner;
      } else {
        ownerPending = true;
      }
    }
  }
  FilterNewFlowVerdict verdict;
  {
    std::lock_guard<std::mutex> call(callMu_);
    verdict = provider_->handleNewFlow(flow);
  }
  if (verdict.drop) return false;
  bool queued = false;
  {
    std::lock_guard<std::mutex> g(stateMu_);
    if (verdict.shouldReport) {
      std::vector<uint8_t> key = keyOf(tuple);
      if (reporting_.emplace(key, std::pair{tuple, flow}).second) {
        reportingOrder_.push_back(std::move(key));
        if (reportingOrder_.size() > kMaxReportedFilterFlows) {
          reporting_.erase(reportingOrder_.front());
          reportingOrder_.pop_front();
        }
      }
      if (ownerPending) {
        ownerPending_.push_back(OwnerPending{tuple, flow, 0});
        if (ownerPending_.size() > kMaxOwnerPendingFlows) ownerPending_.pop_front();
        queued = true;
      }
    }
  }
  if (queued) {
    // The rescan the first lookup asked for may have finished before this
    // flow was queued, and then nothing would look at it again. A second
    // lookup asks for another rescan while the owner is still unknown, and
    // if that scan already named it, the queue is worked now.
    const auto owner = resolver_->socketOwner(tuple);
    if (owner && owner->pid > 0) ownersRescanned();
  }
  return true;
}

void TunnelFilterFlowSource::socketDestroyed(const SocketTuple& tuple) {
  std::vector<FilterReport> reports;
  {
    std::lock_guard<std::mutex> g(stateMu_);
    auto take = [&](std::map<std::vector<uint8_t>, std::pair<SocketTuple, FilterFlow>>::iterator it) {
      FilterReport report;
      report.flow = std::move(it->second.second);
      report.event = FilterReportEvent::FlowClosed;
      reports.push_back(std::move(report));
      for (auto o = reportingOrder_.begin(); o != reportingOrder_.end(); ++o) {
        if (*o == it->first) {
          reportingOrder_.erase(o);
          break;
        }
      }
      return reporting_.erase(it);
    };
    const auto exact = reporting_.find(keyOf(tuple));
    if (exact != reporting_.end()) {
      take(exact);
    } else if (isWildcard(tuple.local) || tuple.remote.m_address.ipv4.port == 0) {
      for (auto it = reporting_.begin(); it != reporting_.end();) {
        const SocketTuple& t = it->second.first;
        const bool sameSocket = t.protocol == tuple.protocol &&
                                t.local.m_address.ipv4.port == tuple.local.m_address.ipv4.port &&
                                (isWildcard(tuple.local) || sameAddress(t.local, tuple.local));
        it = sameSocket ? take(it) : std::next(it);
      }
    }
  }
  if (reports.empty()) return;
  std::lock_guard<std::mutex> call(callMu_);
  for (const FilterReport& report : reports) provider_->handleReport(report);
}

void TunnelFilterFlowSource::ownersRescanned() {
  std::deque<OwnerPending> pending;
  {
    std::lock_guard<std::mutex> g(stateMu_);
    pending.swap(ownerPending_);
  }
  for (OwnerPending& entry : pending) {
    const auto owner = resolver_ ? resolver_->socketOwner(entry.tuple) : std::nullopt;
    if (!owner) continue;  // the socket is gone
    if (owner->pid <= 0) {
      // Still not known (its socket may be younger than the scan): the next
      // rescan, which the lookup has asked for, tries again.
      if (++entry.attempts < kOwnerRescanAttempts) {
        std::lock_guard<std::mutex> g(stateMu_);
        ownerPending_.push_back(std::move(entry));
        if (ownerPending_.size() > kMaxOwnerPendingFlows) ownerPending_.pop_front();
      }
      continue;
    }
    entry.flow.identity = *owner;
    {
      std::lock_guard<std::mutex> g(stateMu_);
      const auto it = reporting_.find(keyOf(entry.tuple));
      if (it != reporting_.end()) it->second.second.identity = *owner;
    }
    std::lock_guard<std::mutex> call(callMu_);
    provider_->handleFlowOwnerKnown(entry.flow);
  }
}

FilterConfiguration TunnelFilterFlowSource::configuration() const {
  std::lock_guard<std::mutex> g(stateMu_);
  return configuration_;
}

void TunnelFilterFlowSource::applySettings(const FilterSettings& settings,
                                           FilterDataProviderBase::StartCompletion completion) {
  {
    std::lock_guard<std::mutex> g(stateMu_);
    applied_ = settings;
  }
  if (completion) completion(std::nullopt);
}

std::optional<FilterSettings> TunnelFilterFlowSource::appliedSettings() const {
  std::lock_guard<std::mutex> g(stateMu_);
  return applied_;
}

}  // namespace krv::netext
