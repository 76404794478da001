#include "reporting/diags/manager/diags_event_bridge.h"

#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/dispatch/dispatch.h"
#include "reporting/diags/manager/diags_events.h"
#include "shared/guid.h"
#include "shared/string_utils.h"

namespace diags {
namespace {

constexpr uint32_t kBridgeCategory = 172;
constexpr uint32_t kFlowKindStatus = 1;
constexpr uint32_t kFlowKindClose = 2;
constexpr uint32_t kFlowKindBlock = 3;

std::atomic<const ReportingEntryPoints*>& installedEntryPoints() {
  static std::atomic<const ReportingEntryPoints*> entryPoints{nullptr};
  return entryPoints;
}

template <class T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The 24-byte address value at `p` as the bridge keeps it: an IPv6 address
// whole, an IPv4 one's first 8 bytes, anything else zero; the port cleared.
SilAddress addressCopy(const uint8_t* p) {
  SilAddress a{};
  const uint16_t family = load<uint16_t>(p);
  if (family == kSilFamilyIpv6) {
    std::memcpy(&a, p, sizeof a);
  } else if (family == kSilFamilyIpv4) {
    std::memcpy(&a, p, 8);
  }
  a.m_address.ipv4.pad = 0;
  return a;
}

void runOnMainQueue(krv::dispatch::Work work) {
  if (krv::dispatch::Dispatcher* d = krv::dispatch::processDispatcher()) {
    if (krv::dispatch::QueuePtr main = d->mainQueue()) {
      if (main->async(work) == kStatusSuccess) return;
    }
  }
  work();  // no main queue (a tool or a stopped process): at once
}

void connectionStateOnMain(uint32_t state, uint32_t reason, const std::array<uint8_t, 12>& version,
                           const SilAddress& address) {
  const std::string text = diagsAddressText(address);
  if (const ReportingEntryPoints* e = reportingEntryPoints(); e && e->reportingUpdateConnectionState) {
    e->reportingUpdateConnectionState(static_cast<int32_t>(state), reason, text.c_str());
  }
  switch (state) {
    case 0: krv::evt::report(EV_QZ_PROXY_DATA_PIPE_CONNECT_EVENT_DISCONNECTED, kEvtLevelDebug, reason); break;
    case 7: krv::evt::report(EV_QZ_PROXY_DATA_PIPE_CONNECT_EVENT_UNLOADED, kEvtLevelDebug); break;
    case 2: krv::evt::report(EV_QZ_PROXY_DATA_PIPE_CONNECT_EVENT_CONNECTING, kEvtLevelDebug); break;
    default: {
      if (!evtEnabled(kBridgeCategory, kEvtLevelDebug)) break;
      const char* stateText = krv::KRVStringUtils::stringValueForConnectionState(state);
      krv::evt::report(EV_QZ_PROXY_DATA_PIPE_CONNECT_EVENT, kEvtLevelDebug,
                         stateText ? stateText : "", text.c_str(), diagsServerVersionText(version.data()).c_str());
      break;
    }
  }
}

void bridgeConnectionState(const uint8_t* event) {
  const auto* e = reinterpret_cast<const DiagsConnectionStateEvent*>(event);
  std::array<uint8_t, 12> version;
  std::memcpy(version.data(), event + offsetof(DiagsConnectionStateEvent, serverVersion), version.size());
  const SilAddress address = addressCopy(event + offsetof(DiagsConnectionStateEvent, virtualAddress));
  const uint32_t state = e->state;
  const uint32_t reason = e->disconnectReason;
  runOnMainQueue([state, reason, version, address] { connectionStateOnMain(state, reason, version, address); });
}

void bridgeSessionStatistics(const ReportingEntryPoints* e, const uint8_t* event) {
  if (!e || !e->reportingAddSessionStats) return;
  const uint8_t* s = event + offsetof(DiagsSessionStatisticsEvent, statistics);
  e->reportingAddSessionStats(load<uint64_t>(s + 96), load<uint64_t>(s + 104), load<uint32_t>(s + 112),
                              load<uint32_t>(s + 128), load<uint32_t>(s + 132), load<uint32_t>(s + 140),
                              load<uint64_t>(s + 120), load<uint64_t>(s + 144), load<uint64_t>(s + 232),
                              load<uint64_t>(s + 240), load<uint64_t>(s + 256), load<uint64_t>(s + 264),
                              load<uint32_t>(s + 48), load<uint32_t>(s + 16));
}

uint16_t portOf(const SilSockAddress& a) {
  const uint16_t family = a.m_address.head.address.head.addr_family;
  if (family != kSilFamilyIpv4 && family != kSilFamilyIpv6) return 0;
  return ntohs(a.m_address.ipv4.port);
}

void bridgeFlow(const ReportingEntryPoints* e, const uint8_t* event) {
  FlowEventRecord flow;
  std::memcpy(&flow, event, sizeof flow);
  const uint32_t kind = flow.kind & 0xff;
  if (kind == 0 || !e || !e->reportingAddFlow) return;
  DiagsStringReader strings(event);
  const std::string remoteName = strings.next();
  const std::string rule = strings.next();
  const std::string profile = strings.next();
  const char* eventText = kind == kFlowKindStatus  ? "Status"
                          : kind == kFlowKindClose ? "Close"
                          : kind == kFlowKindBlock ? "Block"
                                                   : "";
  const std::string local = diagsSockAddressText(flow.local);
  const std::string remote = diagsSockAddressText(flow.remote);
  uint32_t reputation[11];
  std::memcpy(reputation, event + offsetof(FlowEventRecord, reputation), sizeof reputation);
  e->reportingAddFlow(eventText, static_cast<uint32_t>(flow.pid), flow.egressIfIndex, local.c_str(), portOf(flow.local),
                      remote.c_str(), portOf(flow.remote), remoteName.c_str(), static_cast<uint8_t>(flow.protocol),
                      flow.bytesSent, flow.bytesReceived, flow.intervalMs, flow.totalSent, flow.totalReceived,
                      flow.durationMs, flow.flowId, (flow.proxyType & ~2u) == 1, flow.passive != 0, flow.quiet != 0,
                      flow.tls != 0, flow.hostNameGiven != 0, flow.icmpType, flow.icmpCode, flow.connectorGroupIndex,
                      reputation, kind == kFlowKindBlock ? rule.c_str() : nullptr,
                      profile.empty() ? nullptr : profile.c_str());
}

}  // namespace

void setReportingEntryPoints(const ReportingEntryPoints* entryPoints) {
  installedEntryPoints().store(entryPoints, std::memory_order_release);
}

const ReportingEntryPoints* reportingEntryPoints() { return installedEntryPoints().load(std::memory_order_acquire); }

std::string diagsAddressText(const SilAddress& address) {
  char text[INET6_ADDRSTRLEN + 16] = {};
  const auto& a = address.m_address;
  if (a.head.addr_family == kSilFamilyIpv4) {
    if (!inet_ntop(AF_INET, a.ipv4.addr_b, text, sizeof text)) return "";
    return text;
  }
  if (a.head.addr_family == kSilFamilyIpv6) {
    if (!inet_ntop(AF_INET6, a.ipv6.addr, text, sizeof text)) return "";
    std::string out = text;
    if (a.ipv6.scope_id != 0) out += "%" + std::to_string(a.ipv6.scope_id);
    return out;
  }
  return "";
}

std::string diagsSockAddressText(const SilSockAddress& address) {
  SilAddress a{};
  std::memcpy(&a, &address, sizeof a);
  a.m_address.ipv4.pad = 0;
  return diagsAddressText(a);
}

std::string diagsServerVersionText(const uint8_t version[12]) {
  uint16_t v[6];
  std::memcpy(v, version, sizeof v);
  char text[64];
  std::snprintf(text, sizeof text, "%u.%u.%u (%u.%u / %u)", v[3], v[4], v[5], v[1], v[2], v[0]);
  return text;
}

void bridgeDiagsEvent(DiagsEventManager*, const DiagsEventRecord* record) {
  if (!record) return;
  const uint8_t* event = diagsEventBytes(record);
  const DiagsEventHeader* header = diagsEventHeader(record);
  // The record's own lengths bound it: a header whose lengths contradict
  // each other or its type goes no further.
  if (!diagsEventValid(event, header->totalLength)) return;
  const ReportingEntryPoints* e = reportingEntryPoints();
  switch (static_cast<DiagsEventType>(header->type)) {
    case DiagsEventType::Identity: {
      const auto* p = reinterpret_cast<const DiagsIdentityEvent*>(event);
      const std::string name = DiagsStringReader(event).next();
      if (e && e->reportingSetIdentity) e->reportingSetIdentity(name.c_str(), p->device != 0);
      krv::evt::report(EV_QZ_PROXY_DATA_PIPE_AUTH_EVENT, kEvtLevelDebug, p->kind, uint32_t{p->device}, name.c_str());
      break;
    }
    case DiagsEventType::ConnectionStateChange: bridgeConnectionState(event); break;
    case DiagsEventType::SleepState: {
      if ((reinterpret_cast<const DiagsValueEvent*>(event)->value & 0xff) == 1) {
        krv::evt::report(EV_DATAPIPE_ON_SLEEP, kEvtLevelDebug);
        if (e && e->reportingDeviceDidSleep) e->reportingDeviceDidSleep();
      } else {
        krv::evt::report(EV_DATAPIPE_ON_WAKE, kEvtLevelDebug);
        if (e && e->reportingDeviceDidWake) e->reportingDeviceDidWake();
      }
      break;
    }
    case DiagsEventType::SessionStatistics: bridgeSessionStatistics(e, event); break;
    case DiagsEventType::LocalAddress: {
      const std::string text = diagsAddressText(addressCopy(event + offsetof(DiagsLocalAddressEvent, address)));
      if (e && e->reportingRoam) e->reportingRoam(text.c_str());
      krv::evt::report(EV_QZ_PROXY_DATA_PIPE_ROAM_EVENT, kEvtLevelDebug, text.c_str());
      break;
    }
    case DiagsEventType::ApplicationSeen: {
      const uint64_t pid = load<uint64_t>(event + offsetof(DiagsApplicationEvent, pid));
      DiagsStringReader strings(event);
      std::string texts[5];
      for (std::string& t : texts) t = strings.next();
      if (e && e->reportingAddAppOpenEvent) {
        e->reportingAddAppOpenEvent(static_cast<uint32_t>(pid), event + offsetof(DiagsApplicationEvent, imageId),
                                    texts[0].c_str(), texts[1].c_str(), texts[2].c_str(), texts[3].c_str(),
                                    texts[4].c_str());
      }
      krv::evt::report(EV_QZ_PROXY_DATA_PIPE_INFO_EVENT_OPEN, kEvtLevelDebug, pid, texts[0].c_str(), texts[1].c_str(),
                       texts[2].c_str(), texts[3].c_str(), texts[4].c_str());
      break;
    }
    case DiagsEventType::ProcessExit:
      krv::evt::report(EV_QZ_PROXY_DATA_PIPE_INFO_EVENT_CLOSE, kEvtLevelDebug,
                       load<uint64_t>(event + offsetof(DiagsProcessExitEvent, pid)));
      break;
    case DiagsEventType::Flow: bridgeFlow(e, event); break;
    case DiagsEventType::PolicyRuleset: {
      const std::string name = DiagsStringReader(event).next();
      if (e && e->reportingUpdatePolicyRuleset) e->reportingUpdatePolicyRuleset(name.c_str());
      break;
    }
    case DiagsEventType::ConnectorGroup: {
      const auto* p = reinterpret_cast<const DiagsConnectorGroupEvent*>(event);
      Guid id;
      std::memcpy(&id, p->groupId, sizeof id);
      char idText[40];
      guidToString(id, idText, sizeof idText);
      const std::string name = DiagsStringReader(event).next();
      if (e && e->reportingUpdateConnectorGroup) e->reportingUpdateConnectorGroup(idText, name.c_str(), p->index);
      break;
    }
    default: break;  // device information, application updates, codes 10 and 12, settings, user cleared
  }
}

}  // namespace diags
