#include "policy/image/builtin_policies.h"

#include <memory>
#include <string>

#include "policy/image/policy_parser.h"
#include "services/policy/policy_blob.h"
#include "policy/policy_deployment.h"
#include "config/numbered_settings.h"

namespace {

constexpr uint32_t kSettingWebGatewayHosts = 1237;
constexpr uint32_t kSettingWebGatewayAdminHosts = 1238;

constexpr char kBuiltinStates[] = "<states><and><any/></and></states>";
constexpr char kBuiltinDnsPort[] =
    "<passthru><addrs><addr><remaddr><port>53</port></remaddr></addr></addrs></passthru>";
constexpr char kBuiltinDnsClient[] = "<passthru><apps><app>:DNSCLIENT:</app></apps></passthru>";

std::string builtinDocument(std::string_view policyName, std::string_view ruleName, uint32_t priority,
                            const std::string& actions) {
  std::string text = "<?xml version=\"1.0\" standalone=\"no\"?>\n<policy name=\"";
  text.append(policyName).append("\">\n<rule name=\"").append(ruleName).append("\" priority=\"");
  text.append(std::to_string(priority)).append("\">").append(kBuiltinStates).append("<actions>");
  text.append(actions).append("</actions></rule>\n</policy>\n");
  return text;
}

std::string builtinHostList(const std::string_view* hosts, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text.append("<dn>").append(hosts[i]).append("</dn>");
  return text;
}

const std::vector<std::string>& builtinTexts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t;
    t.push_back(
        builtinDocument("Tessaru Meta-DNS", "Tessaru Meta-DNS", 90, std::string(kBuiltinDnsPort) + kBuiltinDnsClient));
    t.push_back(builtinDocument(
        "Pin Reset Passthru Policy", "Pin Reset Passthru Rule", 90,
        std::string("<passthru><addrs><addr><remaddr><port><any/></port></remaddr></addr></addrs></passthru>") +
            kBuiltinDnsClient + "<passthru><domaingroups><hosts>" +
            builtinHostList(kPolicyPinResetHosts, std::size(kPolicyPinResetHosts)) +
            "</hosts></domaingroups></passthru>"));
    t.push_back(builtinDocument(
        "Passthru Logon Traffic Meta-Policy", "Passthru Logon Traffic Meta-Policy", 90,
        std::string(kBuiltinDnsPort) + kBuiltinDnsClient + "<passthru><apps><app>LSASS.EXE</app></apps></passthru>"));
    t.push_back(builtinDocument(
        "Secure Web Gateway Internal Policy", "Secure Web Gateway Internal Policy", 55,
        std::string("<swg><swgprofile fallback=\"swg\">SWIsolateResources</swgprofile><domaingroups><hosts>") +
            builtinHostList(kWebGatewayPseudoHosts, std::size(kWebGatewayPseudoHosts)) +
            "</hosts><excludehosts/></domaingroups></swg>"));
    return t;
  }();
  return texts;
}

std::vector<std::string> builtinSettingHosts(std::string_view text) {
  std::vector<std::string> hosts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) hosts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return hosts;
}

std::string builtinSettingText(uint32_t id) {
  SecureString value;
  if (failed(krv::configGetSecretUtf8(id, value))) return {};
  return std::string(value.c_str(), value.size());
}

}  // namespace

std::vector<uint8_t> buildBuiltinPolicyImagesWith(std::string_view webGatewayHosts,
                                                  std::string_view webGatewayAdminHosts) {
  try {
    static constexpr uint32_t kIds[] = {kPolicyIdMetaDns, kPolicyIdPinResetPassthru, kPolicyIdLogonTrafficPassthru,
                                        kPolicyIdWebGatewayInternal};
    const std::vector<std::string>& texts = builtinTexts();
    std::vector<std::unique_ptr<PolicyParser>> parsers;
    for (size_t i = 0; i + 1 < texts.size(); ++i) {
      parsers.push_back(PolicyParser::create(texts[i].data(), texts[i].size(), kPolicyTypeBuiltin, kIds[i]));
    }
    const std::string webGateway = policyDocumentAddWebGatewayHosts(texts.back(), builtinSettingHosts(webGatewayHosts),
                                                                    builtinSettingHosts(webGatewayAdminHosts));
    parsers.push_back(
        PolicyParser::create(webGateway.data(), webGateway.size(), kPolicyTypeBuiltin, kPolicyIdWebGatewayInternal));
    return concatPolicyBlobs(parsers);
  } catch (...) {
    return {};
  }
}

std::vector<uint8_t> buildBuiltinPolicyImages() {
  try {
    const std::string hosts = builtinSettingText(kSettingWebGatewayHosts);
    const std::string adminHosts = builtinSettingText(kSettingWebGatewayAdminHosts);
    return buildBuiltinPolicyImagesWith(hosts, adminHosts);
  } catch (...) {
    return {};
  }
}
