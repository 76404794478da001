#include "testing/gateway/gateway_settings_rpc.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "transport/frame/hvx_control_block.h"
#include "testing/gateway/gateway_rpc.h"

namespace krv::gateway {
namespace {

void add16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void add32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>((v >> shift) & 0xFF));
}
uint32_t read32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }
uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

std::vector<uint8_t> ipv4Bytes(const std::string& text) {
  in_addr a{};
  inet_pton(AF_INET, text.c_str(), &a);
  const auto* b = reinterpret_cast<const uint8_t*>(&a.s_addr);
  return {b[0], b[1], b[2], b[3]};
}

std::vector<uint8_t> md5Of(const std::string& text) {
  std::vector<uint8_t> d(16);
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d.data(), &n, EVP_md5(), nullptr);
  return d;
}

}  // namespace

std::vector<uint8_t> gatewaySettingsItem(uint16_t type, uint16_t id, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  add16(out, type);
  add16(out, id);
  add32(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::vector<uint8_t> gatewayBuildSettingsPush(const GatewaySettingsOptions& o) {
  std::vector<uint8_t> push;
  auto append = [&push](const std::vector<uint8_t>& item) { push.insert(push.end(), item.begin(), item.end()); };
  append(gatewaySettingsItem(1, 0, o.cookie));
  for (const auto& [id, text] : o.settings) {
    std::vector<uint8_t> value(text.begin(), text.end());
    value.push_back(0);
    append(gatewaySettingsItem(2, id, value));
  }
  for (const auto& [address, prefix] : o.addresses) {
    std::vector<uint8_t> data(12, 0);
    const std::vector<uint8_t> a = ipv4Bytes(address);
    std::memcpy(data.data() + 4, a.data(), 4);
    data[8] = prefix;
    append(gatewaySettingsItem(14, 0, data));
  }
  for (const std::string& dns : o.dnsServers) {
    std::vector<uint8_t> data = {6, 0};
    const std::vector<uint8_t> a = ipv4Bytes(dns);
    data.insert(data.end(), a.begin(), a.end());
    append(gatewaySettingsItem(10, 0, data));
  }
  if (const std::vector<uint8_t> options = gatewayDomainOptions(o.domains); !options.empty()) {
    append(gatewaySettingsItem(12, 0, options));
  }
  std::vector<uint8_t> version = {0, 0};
  for (uint16_t v : o.version) add16(version, v);
  append(gatewaySettingsItem(13, 0, version));
  return push;
}

std::vector<uint8_t> gatewayDomainOptions(const std::vector<std::string>& domains) {
  std::vector<uint8_t> out;
  if (domains.empty()) return out;
  const std::string& first = domains.front();
  if (first.size() <= 255) {
    out.push_back(15);
    out.push_back(static_cast<uint8_t>(first.size()));
    out.insert(out.end(), first.begin(), first.end());
  }
  // The search list: each name as length-prefixed labels and a zero byte.
  std::vector<uint8_t> list;
  for (const std::string& name : domains) {
    size_t at = 0;
    while (at < name.size()) {
      size_t dot = name.find('.', at);
      if (dot == std::string::npos) dot = name.size();
      const size_t length = std::min<size_t>(dot - at, 63);
      list.push_back(static_cast<uint8_t>(length));
      list.insert(list.end(), name.begin() + static_cast<std::ptrdiff_t>(at),
                  name.begin() + static_cast<std::ptrdiff_t>(at + length));
      at = dot + 1;
    }
    list.push_back(0);
  }
  // An option holds at most 255 bytes; a longer list goes on in further
  // options of the same code, which a reader joins.
  for (size_t at = 0; at < list.size(); at += 255) {
    const size_t length = std::min<size_t>(list.size() - at, 255);
    out.push_back(119);
    out.push_back(static_cast<uint8_t>(length));
    out.insert(out.end(), list.begin() + static_cast<std::ptrdiff_t>(at),
               list.begin() + static_cast<std::ptrdiff_t>(at + length));
  }
  return out;
}

std::string gatewayRoutesPolicy(const std::vector<std::string>& prefixes) {
  std::string addrs;
  for (const std::string& p : prefixes) {
    const size_t slash = p.find('/');
    const std::string address = p.substr(0, slash);
    const std::string length = slash == std::string::npos ? (address.find(':') == std::string::npos ? "32" : "128")
                                                          : p.substr(slash + 1);
    addrs += "<addr><remaddr><ip>" + address + "</ip><prefix>" + length + "</prefix></remaddr></addr>";
  }
  if (addrs.empty()) return "<policy name=\"krv-testgw\"/>";
  return "<policy name=\"krv-testgw\"><rule name=\"routes\" priority=\"10\"><states><any/></states>"
         "<actions><allow><addrs>" + addrs + "</addrs></allow></actions></rule></policy>";
}

std::vector<uint8_t> gatewayBuildPolicyAnswer(uint32_t userId, const std::string& text) {
  std::vector<uint8_t> out;
  add32(out, userId);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
  return out;
}

bool gatewayParseSyncRequest(const std::vector<uint8_t>& p, GatewaySyncRequest* out) {
  if (p.size() < 4 || read32(p.data()) != 3) return false;
  size_t at = 4;
  GatewaySyncRequest r;
  for (uint32_t i = 0; i < 3; ++i) {
    if (p.size() - at < 6) return false;
    const uint32_t type = read32(p.data() + at);
    const uint16_t length = read16(p.data() + at + 4);
    at += 6;
    if (p.size() - at < length) return false;
    std::vector<uint8_t> data(p.begin() + at, p.begin() + at + length);
    at += length;
    if (type == 1) r.digest = std::move(data);
    else if (type == 2) r.policyHash = std::move(data);
    else if (type == 3) r.cookie = std::move(data);
    else return false;
  }
  *out = std::move(r);
  return at == p.size();
}

SessionSettingsResponder::SessionSettingsResponder(GatewaySettingsOptions options) : options_(std::move(options)) {}

void SessionSettingsResponder::send(GatewaySession& session, uint16_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> bytes;
  uint16_t sequence;
  {
    std::lock_guard<std::mutex> g(mu_);
    sequence = ++sequence_;
  }
  if (failed(gatewayRpcEncode({GatewayRpcMessage{type, 0, sequence, payload}}, &bytes))) return;
  session.sendData(bytes.data(), bytes.size());
}

void SessionSettingsResponder::sendMultipart(GatewaySession& session, uint16_t innerType,
                                             const std::vector<uint8_t>& payload) {
  uint16_t transfer, sequence;
  {
    std::lock_guard<std::mutex> g(mu_);
    transfer = ++transferId_;
    sequence = static_cast<uint16_t>(sequence_ + 1);
  }
  const std::vector<GatewayRpcMessage> parts =
      gatewayRpcMultipart(transfer, GatewayRpcMessage{innerType, 0, 0, payload}, options_.multipartSize, sequence);
  {
    std::lock_guard<std::mutex> g(mu_);
    sequence_ = static_cast<uint16_t>(sequence_ + parts.size());
  }
  for (const GatewayRpcMessage& part : parts) {
    std::vector<uint8_t> bytes;
    if (succeeded(gatewayRpcEncode({part}, &bytes))) session.sendData(bytes.data(), bytes.size());
  }
}

// Message 57 for the user: "!OK" when the client already holds the
// document (it hashes the document as it came: with its NUL), else the document.
void SessionSettingsResponder::sendPolicyAnswer(GatewaySession& session, uint32_t user,
                                                const std::vector<uint8_t>& heldHash) {
  std::string document;
  {
    std::lock_guard<std::mutex> g(mu_);
    document = options_.policyDocument;  // replacePolicy may change it
  }
  const bool unchanged = !document.empty() && heldHash == md5Of(document + std::string(1, '\0'));
  {
    std::lock_guard<std::mutex> g(mu_);
    ++policyAnswers_;
    if (unchanged) ++policyUnchanged_;
  }
  send(session, 57, gatewayBuildPolicyAnswer(user, unchanged ? "!OK" : document));
}

void SessionSettingsResponder::onRpcData(GatewaySession& session, const uint8_t* payload, size_t length) {
  std::vector<GatewayRpcMessage> messages;
  if (failed(gatewayRpcSplit(payload, length, &messages))) {
    std::lock_guard<std::mutex> g(mu_);
    ++malformed_;
    return;
  }
  for (const GatewayRpcMessage& m : messages) {
    switch (m.type) {
      case 35: {
        GatewaySyncRequest r;
        if (!gatewayParseSyncRequest(m.payload, &r)) {
          std::lock_guard<std::mutex> g(mu_);
          ++malformed_;
          break;
        }
        std::vector<uint8_t> push;
        {
          std::lock_guard<std::mutex> g(mu_);
          syncs_.push_back(r);
          push = gatewayBuildSettingsPush(options_);
        }
        sendMultipart(session, 84, push);
        // The synchronisation names the policy the client holds: the
        // answer (57, for the device) follows the push, as for a request.
        sendPolicyAnswer(session, kGatewayDeviceUser, r.policyHash);
        if (!options_.serverAddressList.empty()) {
          const std::vector<uint8_t> block = gatewayServerAddressListBlock(options_.serverAddressList);
          if (!block.empty()) session.sendData(block.data(), block.size(), true);
        }
        break;
      }
      case 56: {
        if (m.payload.size() < 20) break;
        const uint32_t user = read32(m.payload.data());
        const std::vector<uint8_t> held(m.payload.begin() + 4, m.payload.begin() + 20);
        sendPolicyAnswer(session, user, held);
        break;
      }
      case 58:
      case 85: {
        std::lock_guard<std::mutex> g(mu_);
        digests_.emplace_back(m.type, m.payload);
        break;
      }
      case 1: {
        GatewayIdentifierMode mode;
        std::vector<uint8_t> offer;
        {
          std::lock_guard<std::mutex> g(mu_);
          mode = identifierMode_;
          offer = offer_;
        }
        if (mode == GatewayIdentifierMode::kDeny) {
          send(session, 3, {});
        } else {
          send(session, 2, offer);
        }
        break;
      }
      case 4: {
        std::function<void(GatewaySession&, uint32_t)> closer;
        uint32_t reason = 0;
        {
          std::lock_guard<std::mutex> g(mu_);
          acceptances_.push_back(m.payload);
          if (identifierMode_ != GatewayIdentifierMode::kSilence) closer = closer_;
          reason = identifierEndReason_;
        }
        if (closer) closer(session, reason);  // the end after an acceptance makes the identifier permanent
        break;
      }
      case kGatewayMsgLogUploadStatus: {
        const auto reply = gatewayDecodeLogUploadStatus(m.payload.data(), m.payload.size());
        std::lock_guard<std::mutex> g(mu_);
        if (reply) {
          logStatuses_.push_back(*reply);
        } else {
          ++malformed_;
        }
        break;
      }
      default:
        break;
    }
  }
}

Status SessionSettingsResponder::sendDynamicUpdate(GatewaySession& session, uint16_t id, const std::string& value) {
  std::vector<uint8_t> data(value.begin(), value.end());
  data.push_back(0);
  sendMultipart(session, 82, gatewaySettingsItem(2, id, data));
  return kStatusSuccess;
}

void SessionSettingsResponder::setIdentifierMode(GatewayIdentifierMode mode) {
  std::lock_guard<std::mutex> g(mu_);
  identifierMode_ = mode;
}
void SessionSettingsResponder::setDnsServers(std::vector<std::string> servers) {
  std::lock_guard<std::mutex> g(mu_);
  options_.dnsServers = std::move(servers);
}

void SessionSettingsResponder::setIdentifierEndReason(uint32_t reason) {
  std::lock_guard<std::mutex> g(mu_);
  identifierEndReason_ = reason;
}

void SessionSettingsResponder::setOffer(std::vector<uint8_t> offer) {
  std::lock_guard<std::mutex> g(mu_);
  offer_ = std::move(offer);
}
void SessionSettingsResponder::setCloser(std::function<void(GatewaySession&, uint32_t)> closer) {
  std::lock_guard<std::mutex> g(mu_);
  closer_ = std::move(closer);
}
std::vector<GatewaySyncRequest> SessionSettingsResponder::syncRequests() const {
  std::lock_guard<std::mutex> g(mu_);
  return syncs_;
}
std::vector<std::pair<uint16_t, std::vector<uint8_t>>> SessionSettingsResponder::digestReports() const {
  std::lock_guard<std::mutex> g(mu_);
  return digests_;
}
std::vector<GatewayLogUploadStatus> SessionSettingsResponder::logUploadStatuses() const {
  std::lock_guard<std::mutex> g(mu_);
  return logStatuses_;
}
std::vector<std::vector<uint8_t>> SessionSettingsResponder::acceptances() const {
  std::lock_guard<std::mutex> g(mu_);
  return acceptances_;
}
uint32_t SessionSettingsResponder::policyAnswers() const {
  std::lock_guard<std::mutex> g(mu_);
  return policyAnswers_;
}
uint32_t SessionSettingsResponder::policyUnchanged() const {
  std::lock_guard<std::mutex> g(mu_);
  return policyUnchanged_;
}
uint32_t SessionSettingsResponder::malformed() const {
  std::lock_guard<std::mutex> g(mu_);
  return malformed_;
}

// A settings record: the value area's length and the entry count (host
// order), then per entry the big-endian identifier and length, then the
// values.
std::vector<uint8_t> gatewayServerAddressListBlock(const std::string& text) {
  if (text.size() > 0xFFFF - 16) return {};
  std::vector<uint8_t> record(16 + text.size());
  const uint32_t head[2] = {static_cast<uint32_t>(text.size()), 1};
  std::memcpy(record.data(), head, sizeof head);
  const uint32_t entry[2] = {htonl(0x801), htonl(static_cast<uint32_t>(text.size()))};
  std::memcpy(record.data() + 8, entry, sizeof entry);
  std::memcpy(record.data() + 16, text.data(), text.size());
  std::vector<uint8_t> block(record.size() + 32);
  HvxControlBlockWriter writer(block.data(), block.size());
  size_t length = 0;
  if (failed(writer.addValue(kHvxControlSettings, record.data(), static_cast<uint16_t>(record.size()))) ||
      failed(writer.finish(&length))) {
    return {};
  }
  block.resize(length);
  return block;
}

// --- a policy pushed during the session ---------------------------------------------

std::vector<uint8_t> SessionSettingsResponder::replacePolicy(std::string document) {
  std::vector<uint8_t> payload = gatewayBuildPolicyAnswer(kGatewayDeviceUser, document);
  uint16_t sequence;
  {
    std::lock_guard<std::mutex> g(mu_);
    options_.policyDocument = std::move(document);
    sequence = ++sequence_;
  }
  std::vector<uint8_t> bytes;
  if (failed(gatewayRpcEncode({GatewayRpcMessage{57, 0, sequence, std::move(payload)}}, &bytes))) bytes.clear();
  return bytes;
}

}  // namespace krv::gateway
