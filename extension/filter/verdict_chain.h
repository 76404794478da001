// KRVContentFilterManagerOSX: the verdict chain of the content filter. For
// each new socket flow it lets the system's own network-setup and
// captive-portal traffic through, applies the tunnel's policy while the
// tunnel is connected, and while it is not either lets everything through or
// blocks all but the listed applications and asks the user (rate-limited) to
// connect. Allowed flows of a connected tunnel are recorded in the policy
// engine's application-flow table and asked to be reported; their close
// removes the flow's entry from the flow table and ends the record.
//
// The chain never looks at flow data, only at the flow's owner, endpoints
// and protocol. It may run on any thread: the back-off state has one small
// lock; the extension state, the configuration store, the flow table and the
// policy engine lock themselves. An owner that cannot be identified never
// blocks a flow: it is handled as the unknown application
// (kUnknownApplicationIdentifier).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "extension/filter/content_filter_manager.h"
#include "system_vpn/code_identity_resolver.h"
#include "base/ip/address.h"

namespace krv::policy {
struct AppFlowRecord;
}

namespace krv::filter {

inline constexpr char kConfigdIdentifier[] = "com.apple.configd";
inline constexpr char kCaptiveNetworkAssistantIdentifier[] = "com.apple.CaptiveNetworkAssistant";
inline constexpr char kCaptiveAgentIdentifier[] = "com.apple.captiveagent";
inline constexpr char kWebKitNetworkingIdentifier[] = "com.apple.WebKit.Networking";
inline constexpr char kCaptivePortalCommand[] = "Captive Network Assistant";
inline constexpr char kCaptivePortalPath[] =
    "/System/Library/CoreServices/Captive Network Assistant.app/Contents/MacOS/Captive Network Assistant";

// The longest wait between two connect notifications, in minutes.
constexpr uint32_t kNotifyBackoffMaxMinutes = 60;

class KRVContentFilterManagerOSX final : public KRVContentFilterManager {
 public:
  // Logs through the extension's text traces (category 173, Info); stores or
  // deletes the identity reference "ContentFilterProfileCertificateRef". A
  // null resolver identifies no owner.
  KRVContentFilterManagerOSX(const netext::FilterConfiguration& settings,
                             std::shared_ptr<netext::CodeIdentityResolver> resolver);

  netext::FilterNewFlowVerdict handleNewFlow(const netext::FilterFlow& flow);
  // A PolicyResult; 0 for a flow that is not a socket flow.
  uint32_t getPolicyForFlow(const netext::FilterFlow& flow);
  bool getBlockIfNotConnected() const;

  bool isConfigdProcessFlow(const netext::FilterFlow& flow);
  bool isCaptivePortalFlow(const netext::FilterFlow& flow);
  bool isCaptivePortalRunning();
  bool isFlowAllowed(const netext::FilterFlow& flow);

  std::string getBundleIdFromFlow(const netext::FilterFlow& flow);
  int32_t getPidFromAuditToken(const netext::FilterFlow& flow) const;
  uint32_t getUidFromAuditToken(const netext::FilterFlow& flow) const;
  std::string getPathFromAuditToken(const netext::FilterFlow& flow);
  // The owner's code: a status of CodeIdentityResolver::copyCode (ESRCH for a
  // flow without an owner).
  int32_t getStaticCodeRef(const netext::FilterFlow& flow, netext::CodeInfo* out);
  // A host endpoint whose text is an IPv4 or IPv6 address, with the port in
  // network order; all zero otherwise.
  static SilSockAddress getAddressFromEndpoint(const netext::FilterEndpoint& endpoint);

  void sendFlowToVpn(const netext::FilterFlow& flow);
  bool buildFlowRecord(policy::AppFlowRecord* record, const netext::FilterFlow& flow);
  void closeFlow(const netext::FilterFlow& flow);
  void handleReport(const netext::FilterReport& report);

  void logFlowResult(const netext::FilterFlow& flow, const std::string& result);
  void logFlowClose(const netext::FilterFlow& flow);

  // Shows the text as a balloon unless the back-off holds it back.
  void notifyUserWithMessage(const std::string& text);

  // Forgets the process-wide next-notification time (tests).
  static void resetNotificationDateForTesting();

 private:
  // The host of a flow: its own text, else the snooped name of the remote
  // address, else empty.
  std::string hostOf(const netext::FilterFlow& flow);
  bool isCaptivePortalIdentifier(const std::string& bundleId);
  uint32_t policyForFlow(const netext::FilterFlow& flow, const std::string& bundleId);
  netext::FilterNewFlowVerdict allow(const netext::FilterFlow& flow, bool connected, bool perApp,
                                     const char* decision);

  std::shared_ptr<netext::CodeIdentityResolver> resolver_;
};

}  // namespace krv::filter
