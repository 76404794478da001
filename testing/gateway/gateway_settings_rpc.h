// The gateway's side of the session settings, the policy hand-off and the
// persistent identifier exchange:
//   - the settings synchronisation (35) is answered with a settings push
//     (84) carried in multipart messages (81): the cookie, the settings, the
//     virtual address (item 14), the DNS servers (item 10) and the server
//     version (item 13), as the options say; then with the policy answer
//     (57) for the hash the synchronisation named;
//   - a policy request (56) is answered with message 57: "!OK" when the
//     client already holds the document (its MD5 equals the hash the client
//     sent), else the document;
//   - the digest reports (58, 85) are recorded;
//   - a dynamic settings update (82) is sent on command;
//   - the identifier exchange: message 1 is answered with an offer (2) or a
//     denial (3); the acceptance (4) ends the connection through the close
//     hook, in order (reason 0) unless another end reason is set, or
//     (silence) is left unanswered.
//
// Written from the wire layout, not from the client's code: settings items
// are little-endian u16 type, u16 identifier, u32 length and the data;
// addresses are in network order. Hand-written vectors pin the builders.
#pragma once

#include "testing/gateway/gateway_log_rpc.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "testing/gateway/gateway_identifier.h"
#include "testing/gateway/responders.h"

namespace krv::gateway {

struct GatewaySettingsOptions {
  std::vector<uint8_t> cookie = {'g', 'w', '-', 'c', 'o', 'o', 'k', 'i', 'e', 0};
  std::vector<std::pair<uint16_t, std::string>> settings;  // identifier, text
  std::vector<std::pair<std::string, uint8_t>> addresses;  // IPv4 virtual addresses and prefix lengths
  std::vector<std::string> dnsServers;                     // IPv4
  // The DNS domain (DHCPv4 option 15, the first) and search list (option
  // 119, all of them), pushed as the DHCPv4 options item (12).
  std::vector<std::string> domains;
  uint16_t version[5] = {2, 12, 14, 56, 1};                // protocol major/minor, version major/minor/build
  std::string policyDocument;                              // empty: the policy is blank
  size_t multipartSize = 512;                              // bytes of the push per part
  // The server address list text ("<S><IPL>A:P;...</IPL></S>") sent after the
  // push as a transport settings record; empty: none.
  std::string serverAddressList;
};

enum class GatewayIdentifierMode { kOffer, kDeny, kSilence };

// The user a synchronisation's policy answer is for: the device itself.
constexpr uint32_t kGatewayDeviceUser = 0;

// The builders (pinned by vectors in the gateway's tests).
std::vector<uint8_t> gatewaySettingsItem(uint16_t type, uint16_t id, const std::vector<uint8_t>& data);
std::vector<uint8_t> gatewayBuildSettingsPush(const GatewaySettingsOptions& options);
// The DHCPv4 options of the pushed domains: option 15 with the first name,
// option 119 with every name in DNS wire form; empty for no domain.
std::vector<uint8_t> gatewayDomainOptions(const std::vector<std::string>& domains);
// A policy document whose one rule, active in every state, sends the given
// prefixes ("A/P") into the tunnel: the routes the client installs toward
// them. No prefix: a policy with no rules.
std::string gatewayRoutesPolicy(const std::vector<std::string>& prefixes);
// The transport's control block carrying one settings record (item 0x8006)
// with the server address list (setting 0x801); empty when the text does
// not fit a block.
std::vector<uint8_t> gatewayServerAddressListBlock(const std::string& text);
// Message 57: the user identifier, then the text and its NUL.
std::vector<uint8_t> gatewayBuildPolicyAnswer(uint32_t userId, const std::string& text);
// The sections of a message 35: the settings digest, the policy hash, the cookie.
struct GatewaySyncRequest {
  std::vector<uint8_t> digest;
  std::vector<uint8_t> policyHash;
  std::vector<uint8_t> cookie;
};
bool gatewayParseSyncRequest(const std::vector<uint8_t>& payload, GatewaySyncRequest* out);

class SessionSettingsResponder final : public RpcResponder {
 public:
  explicit SessionSettingsResponder(GatewaySettingsOptions options);

  void onRpcData(GatewaySession& session, const uint8_t* payload, size_t length) override;

  // Sends a dynamic settings update (82) of one setting.
  Status sendDynamicUpdate(GatewaySession& session, uint16_t id, const std::string& value);
  void setIdentifierMode(GatewayIdentifierMode mode);
  void setOffer(std::vector<uint8_t> offer);
  // The IPv4 DNS servers of the pushes from now on.
  void setDnsServers(std::vector<std::string> servers);
  // The reason the connection ends with after the acceptance (0: in order).
  void setIdentifierEndReason(uint32_t reason);
  // How the gateway ends a connection with a reason (the transport's close).
  void setCloser(std::function<void(GatewaySession& session, uint32_t reason)> closer);

  std::vector<GatewaySyncRequest> syncRequests() const;
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> digestReports() const;  // type 58 or 85, payload
  std::vector<std::vector<uint8_t>> acceptances() const;                           // message 4 payloads
  // The clients' log-upload status replies (message 93), decoded, in order.
  std::vector<GatewayLogUploadStatus> logUploadStatuses() const;
  uint32_t policyAnswers() const;
  uint32_t policyUnchanged() const;
  uint32_t malformed() const;

  // --- a policy pushed during the session ---
  // Replaces the policy document: later synchronisations and requests are
  // answered with it. Returns the RPC bytes of message 57 carrying it for
  // the device, for the program to send to each client unasked.
  std::vector<uint8_t> replacePolicy(std::string document);

 private:
  void send(GatewaySession& session, uint16_t type, const std::vector<uint8_t>& payload);
  void sendPolicyAnswer(GatewaySession& session, uint32_t user, const std::vector<uint8_t>& heldHash);
  void sendMultipart(GatewaySession& session, uint16_t innerType, const std::vector<uint8_t>& payload);

  GatewaySettingsOptions options_;
  mutable std::mutex mu_;
  GatewayIdentifierMode identifierMode_ = GatewayIdentifierMode::kOffer;
  uint32_t identifierEndReason_ = 0;
  std::vector<uint8_t> offer_ = std::vector<uint8_t>(testgw::kGatewayDefaultIdentifier,
                                                    testgw::kGatewayDefaultIdentifier + 32);
  std::function<void(GatewaySession&, uint32_t)> closer_;
  std::vector<GatewaySyncRequest> syncs_;
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> digests_;
  std::vector<std::vector<uint8_t>> acceptances_;
  std::vector<GatewayLogUploadStatus> logStatuses_;
  uint32_t policyAnswers_ = 0;
  uint32_t policyUnchanged_ = 0;
  uint32_t malformed_ = 0;
  uint16_t sequence_ = 0;
  uint16_t transferId_ = 0;
};

}  // namespace krv::gateway
