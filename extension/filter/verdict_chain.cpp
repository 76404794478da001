#include "extension/filter/verdict_chain.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "extension/filter/filter_events.h"
#include "extension/notifications/notifications.h"
#include "util/trace/log_printf.h"
#include "localization/localizations.h"
#include "net/routes/adapter_table.h"
#include "policy/apps/app_flows.h"
#include "policy/eval/policy_subnets.h"
#include "services/policy/policy_services.h"
#include "session/extension_state/vpn_extension_info.h"
#include "services/session/session_services.h"
#include "proxy/flow/flow_entry.h"
#include "proxy/flow/flow_table.h"
#include "core/clock.h"
#include "eventlog/event_record.h"
#include "config/config_store.h"
#include "base/packet/ip_protocol.h"
#include "base/text/secure_string.h"

namespace krv::filter {
namespace {

using netext::FilterDirection;
using netext::FilterFlow;
using netext::FilterNewFlowVerdict;

constexpr char kBlockIfNotConnectedValue[] = "BlockIfNotConnected";
constexpr char kFilterIdentityValue[] = "ContentFilterProfileCertificateRef";
constexpr uint64_t kNsPerMinute = 60'000'000'000ull;

// The process-wide time (monotonic clock) before which no further connect
// notification is shown, and the lock of the back-off state.
struct NotificationBackoff {
  std::mutex mu;
  std::optional<uint64_t> nextNs;
};
NotificationBackoff& notificationBackoff() {
  static NotificationBackoff state;
  return state;
}

std::string lowerIdentifier(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool isMulticast(const SilSockAddress& address) {
  const auto& a = address.m_address;
  if (a.ipv4.addr_family == kSilFamilyIpv4) return (a.ipv4.addr_b[0] & 0xF0) == 0xE0;
  if (a.ipv6.addr_family == kSilFamilyIpv6) return a.ipv6.addr[0] == 0xFF;
  return false;
}

// Not an IP address, or one of all zeros without a scope.
bool isUnbound(const SilSockAddress& address) {
  const auto& a = address.m_address;
  if (a.ipv4.addr_family == kSilFamilyIpv4) return a.ipv4.addr == 0;
  if (a.ipv6.addr_family == kSilFamilyIpv6) {
    for (uint8_t b : a.ipv6.addr)
      if (b != 0) return false;
    return a.ipv6.scope_id == 0;
  }
  return true;
}

bool isInbound(const FilterFlow& flow) { return flow.direction == FilterDirection::Inbound; }

}  // namespace

KRVContentFilterManagerOSX::KRVContentFilterManagerOSX(const netext::FilterConfiguration& settings,
                                                       std::shared_ptr<netext::CodeIdentityResolver> resolver)
    : KRVContentFilterManager(settings,
                              [](const std::string& message) {
                                logPrintf(kExtensionTraceCategory, kEvtLevelInfo, "%s", message.c_str());
                              }),
      resolver_(std::move(resolver)) {
  if (settings.identityReference) {
    const std::vector<uint8_t>& ref = *settings.identityReference;
    configSetBinary(ref.data(), static_cast<uint32_t>(ref.size()), kFilterIdentityValue, nullptr,
                    ConfigScope::Global);
    log("Saving certificate identity reference from content filter profile");
  } else {
    configDeleteValue(kFilterIdentityValue, nullptr, ConfigScope::Global);
  }
}

// --- the chain -----------------------------------------------------------------------

FilterNewFlowVerdict KRVContentFilterManagerOSX::allow(const FilterFlow& flow, bool connected, bool perApp,
                                                       const char* decision) {
  if (decision != nullptr) logFlowResult(flow, decision);
  FilterNewFlowVerdict verdict;
  if (connected && !perApp) {
    verdict.shouldReport = true;
    sendFlowToVpn(flow);
  }
  return verdict;
}

FilterNewFlowVerdict KRVContentFilterManagerOSX::handleNewFlow(const FilterFlow& flow) {
  const std::string bundleId = getBundleIdFromFlow(flow);
  const bool connected = VpnExtensionInfo::isConnected();
  const bool perApp = VpnExtensionInfo::isPerAppVpn() != 0;
  if (isCaptivePortalIdentifier(bundleId)) return allow(flow, connected, perApp, "allow (captive portal)");
  if (bundleId == kConfigdIdentifier) return allow(flow, connected, perApp, "allow (configd)");
  if (connected) {
    if (perApp) return allow(flow, connected, perApp, "allow (per-app)");
    const uint32_t result = policyForFlow(flow, bundleId);
    logFlowResult(flow, vpn::proxy::policyResultName(result));
    if (result == POLICY_RESULT_BLOCKED || result == POLICY_RESULT_KILL) return FilterNewFlowVerdict{true, false};
    return allow(flow, connected, perApp, nullptr);
  }
  if (!getBlockIfNotConnected()) return allow(flow, connected, perApp, "allow (not connected)");
  if (!VpnExtensionInfo::isProfilePresent()) return allow(flow, connected, perApp, "allow (no config profile)");
  if (whitelistedApps_ && whitelistedApps_->count(lowerIdentifier(bundleId)) != 0)
    return allow(flow, connected, perApp, "allow (whitelist)");
  notifyUserWithMessage(Localizations::FilterOpenTessaru());
  logFlowResult(flow, "blocked (block if not connected)");
  return FilterNewFlowVerdict{true, false};
}

bool KRVContentFilterManagerOSX::getBlockIfNotConnected() const {
  bool stored = false;
  if (configGetBool(&stored, kBlockIfNotConnectedValue, ConfigScope::Global) != kStatusSuccess) stored = false;
  return stored || blockIfNotConnected_;
}

bool KRVContentFilterManagerOSX::isConfigdProcessFlow(const FilterFlow& flow) {
  return getBundleIdFromFlow(flow) == kConfigdIdentifier;
}

bool KRVContentFilterManagerOSX::isCaptivePortalFlow(const FilterFlow& flow) {
  return isCaptivePortalIdentifier(getBundleIdFromFlow(flow));
}

bool KRVContentFilterManagerOSX::isCaptivePortalIdentifier(const std::string& bundleId) {
  if (bundleId == kCaptiveNetworkAssistantIdentifier || bundleId == kCaptiveAgentIdentifier) return true;
  return bundleId == kWebKitNetworkingIdentifier && isCaptivePortalRunning();
}

bool KRVContentFilterManagerOSX::isCaptivePortalRunning() {
  // There is no list of running applications here: the process table decides.
  if (!resolver_) return false;
  const auto snapshot = resolver_->processSnapshot();
  if (!snapshot) return false;
  const std::string_view command(kCaptivePortalCommand);
  for (const netext::ProcessImage& process : *snapshot) {
    if (process.command.empty() || process.command.size() > 16) continue;
    if (command.substr(0, process.command.size()) != process.command) continue;
    if (process.path == kCaptivePortalPath) return true;
  }
  return false;
}

bool KRVContentFilterManagerOSX::isFlowAllowed(const FilterFlow& flow) {
  return whitelistedApps_ && whitelistedApps_->count(lowerIdentifier(getBundleIdFromFlow(flow))) != 0;
}

// --- the policy ------------------------------------------------------------------------

uint32_t KRVContentFilterManagerOSX::getPolicyForFlow(const FilterFlow& flow) {
  return policyForFlow(flow, getBundleIdFromFlow(flow));
}

uint32_t KRVContentFilterManagerOSX::policyForFlow(const FilterFlow& flow, const std::string& bundleId) {
  if (!flow.socketFlow) return POLICY_RESULT_UNDEFINED;
  SilSockAddress local = getAddressFromEndpoint(flow.local);
  const SilSockAddress remote = getAddressFromEndpoint(flow.remote);
  const uint8_t protocol = flow.protocol;
  const bool inboundTcp = protocol == 6 && isInbound(flow);
  uint32_t tunnelIndex = 0;
  if (isMulticast(local)) return POLICY_RESULT_ALLOW_N_PASSTHRU;
  if (isUnbound(local)) {
    if (!isInbound(flow)) return POLICY_RESULT_ALLOW_N_PASSTHRU;
    const std::shared_ptr<vpn::proxy::FlowTable> table = vpn::proxy::flowTable();
    const std::shared_ptr<vpn::proxy::FlowEntry> entry = table ? table->findFlowByRemoteAddress(remote, protocol) : nullptr;
    if (entry) {
      local = entry->key.local;
      tunnelIndex = adapterTableTunnelIfIndex();
    }
  } else if (vpnIsVirtualAddress(&local)) {
    tunnelIndex = adapterTableTunnelIfIndex();
  }
  Status converted = kStatusSuccess;
  const std::u16string appName = utf8ToU16String(bundleId.data(), bundleId.size(), &converted);
  FlowVerdict verdict{};
  return policyGetFlowVerdict(inboundTcp ? kPolicyQueryInboundFlow : kPolicyQueryOutboundFlow,
                              converted == kStatusSuccess ? appName.c_str() : u"", getPidFromAuditToken(flow), 0, 0,
                              &local, &remote, protocol, tunnelIndex, 0, inboundTcp ? 1 : 0, 1, &verdict, nullptr, 1);
}

// --- identity ---------------------------------------------------------------------------

int32_t KRVContentFilterManagerOSX::getStaticCodeRef(const FilterFlow& flow, netext::CodeInfo* out) {
  if (!flow.identity || flow.identity->pid <= 0 || !resolver_) return ESRCH;
  return resolver_->copyCode(*flow.identity, out);
}

std::string KRVContentFilterManagerOSX::getBundleIdFromFlow(const FilterFlow& flow) {
  netext::CodeInfo code;
  if (getStaticCodeRef(flow, &code) == netext::kCodeStatusSuccess && code.identifier && !code.identifier->empty())
    return *code.identifier;
  return kUnknownApplicationIdentifier;
}

int32_t KRVContentFilterManagerOSX::getPidFromAuditToken(const FilterFlow& flow) const {
  return flow.identity ? flow.identity->pid : 0;
}

uint32_t KRVContentFilterManagerOSX::getUidFromAuditToken(const FilterFlow& flow) const {
  return flow.identity ? flow.identity->uid : 0;
}

std::string KRVContentFilterManagerOSX::getPathFromAuditToken(const FilterFlow& flow) {
  netext::CodeInfo code;
  const int32_t status = getStaticCodeRef(flow, &code);
  return status == netext::kCodeStatusSuccess || status == netext::kCodeStatusNotPermitted ? code.path
                                                                                           : std::string();
}

SilSockAddress KRVContentFilterManagerOSX::getAddressFromEndpoint(const netext::FilterEndpoint& endpoint) {
  if (!endpoint.isHost || endpoint.hostname.empty()) return SilSockAddress{};
  SilSockAddress address =
      policyParseSilSockAddress(endpoint.hostname.c_str(), static_cast<uint32_t>(endpoint.hostname.size()));
  if (!silIsIpFamily(silFamily(address))) return SilSockAddress{};
  silSetPort(&address, endpoint.port);
  return address;
}

std::string KRVContentFilterManagerOSX::hostOf(const FilterFlow& flow) {
  if (!flow.hostText.empty()) return flow.hostText;
  const SilSockAddress remote = getAddressFromEndpoint(flow.remote);
  if (!silIsIpFamily(silFamily(remote))) return {};
  char name[256];
  if (dnsSnoopGetName(&remote, name, sizeof name) != kStatusSuccess) return {};
  name[sizeof name - 1] = '\0';
  return name;
}

// --- application flows --------------------------------------------------------------------

bool KRVContentFilterManagerOSX::buildFlowRecord(policy::AppFlowRecord* record, const FilterFlow& flow) {
  if (!flow.remote.isHost) return false;
  record->timeText = formatFlowRecordTime(processClock().wallNs());
  record->remote = getAddressFromEndpoint(flow.remote);
  record->protocol = flow.protocol;
  record->url = hostOf(flow);
  record->pid = static_cast<uint32_t>(getPidFromAuditToken(flow));
  netext::CodeInfo code;
  const int32_t status = getStaticCodeRef(flow, &code);
  record->identifier = kUnknownApplicationIdentifier;
  record->name.clear();
  record->version.clear();
  record->path.clear();
  switch (status) {
    case netext::kCodeStatusProcessGone:
      return false;
    case netext::kCodeStatusNotPermitted:
      record->path = code.path;
      evt::report(EV_CF_FLOW_NO_CODE_ACCESS, kEvtLevelWarning, record->pid, record->path.c_str());
      return true;
    case netext::kCodeStatusSuccess:
      record->path = code.path;
      if (code.identifier && !code.identifier->empty()) record->identifier = *code.identifier;
      record->name = code.name;
      record->version = code.version;
      return true;
    default:
      return true;
  }
}

void KRVContentFilterManagerOSX::sendFlowToVpn(const FilterFlow& flow) {
  if (!VpnExtensionInfo::isConnected() || !flow.socketFlow) return;
  policy::AppFlowRecord record;
  if (buildFlowRecord(&record, flow)) policy::appFlowAddOrUpdate(record);
}

void KRVContentFilterManagerOSX::handleReport(const netext::FilterReport& report) {
  if (!VpnExtensionInfo::isConnected()) return;
  if (report.event != netext::FilterReportEvent::FlowClosed || !report.flow.socketFlow) return;
  closeFlow(report.flow);
}

void KRVContentFilterManagerOSX::closeFlow(const FilterFlow& flow) {
  logFlowClose(flow);
  vpn::proxy::FlowKey key{};
  key.local = getAddressFromEndpoint(flow.local);
  key.remote = getAddressFromEndpoint(flow.remote);
  key.protocol = flow.protocol;
  if (const std::shared_ptr<vpn::proxy::FlowTable> table = vpn::proxy::flowTable()) {
    if (const std::shared_ptr<vpn::proxy::FlowEntry> entry = table->findFlow(key)) {
      // The flow table's order of ending a flow: whoever marks it removed
      // first takes it out of the table, so a racing purge is harmless.
      entry->releaseContexts();
      if (entry->markRemoved()) table->removeFlow(entry, "content filter");
    }
  }
  policy::appFlowRemove(key.remote, flow.protocol);
}

// --- event log ---------------------------------------------------------------------------

void KRVContentFilterManagerOSX::logFlowResult(const FilterFlow& flow, const std::string& result) {
  if (!flow.socketFlow) return;
  const std::string bundleId = getBundleIdFromFlow(flow);
  const SilSockAddress local = getAddressFromEndpoint(flow.local);
  const SilSockAddress remote = getAddressFromEndpoint(flow.remote);
  const std::string host = hostOf(flow);
  evt::report(EV_CF_FLOW_RESULT, kEvtLevelDebug, bundleId.c_str(), getPidFromAuditToken(flow), local, remote,
              ipProtocolName(flow.protocol), host.c_str(), result.c_str());
}

void KRVContentFilterManagerOSX::logFlowClose(const FilterFlow& flow) {
  netext::CodeInfo code;
  const bool known =
      getStaticCodeRef(flow, &code) == netext::kCodeStatusSuccess && code.identifier && !code.identifier->empty();
  const std::string bundleId = known ? *code.identifier : std::string("Unknown");
  const SilSockAddress local = getAddressFromEndpoint(flow.local);
  const SilSockAddress remote = getAddressFromEndpoint(flow.remote);
  const std::string host = hostOf(flow);
  evt::report(EV_CF_FLOW_CLOSED, kEvtLevelDebug, bundleId.c_str(), getPidFromAuditToken(flow), local, remote,
              ipProtocolName(flow.protocol), host.c_str());
}

// --- the connect notification ---------------------------------------------------------------

void KRVContentFilterManagerOSX::notifyUserWithMessage(const std::string& text) {
  NotificationBackoff& backoff = notificationBackoff();
  {
    std::lock_guard<std::mutex> g(backoff.mu);
    const uint64_t now = processClock().monotonicNs();
    if (backoff.nextNs && *backoff.nextNs > now) return;
    if (notifyBackoffMultiple_ < kNotifyBackoffMaxMinutes) ++notifyBackoffMultiple_;
    backoff.nextNs = now + notifyBackoffMultiple_ * kNsPerMinute;
  }
  showBalloonString(&text, false);
}

void KRVContentFilterManagerOSX::resetNotificationDateForTesting() {
  NotificationBackoff& backoff = notificationBackoff();
  std::lock_guard<std::mutex> g(backoff.mu);
  backoff.nextNs.reset();
}

}  // namespace krv::filter
