#ifndef KRV_TESTING_ONLY
#error "the test gateway is test code: only testing/ and tests/ build it"
#endif

#include "testing/gateway/gateway_options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "transport/frame/hvx_identity.h"
#include "testing/gateway/gateway_address.h"

namespace krv::gateway {
namespace {

bool optionsFail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

bool optionsNumber(const std::string& text, uint64_t max, uint64_t* out, int base = 10) {
  std::string_view digits = text;
  if (base == 16 && digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
  }
  if (digits.empty()) return false;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *out, base);
  return ec == std::errc() && end == digits.data() + digits.size() && *out <= max;
}

bool optionsIsAddress(const std::string& text) {
  uint8_t buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// "A/P": an address and a prefix length that fits its family.
bool optionsIsPrefix(const std::string& text) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  const std::string address = text.substr(0, slash);
  uint64_t prefix = 0;
  const bool v6 = address.find(':') != std::string::npos;
  return optionsIsAddress(address) && optionsNumber(text.substr(slash + 1), v6 ? 128 : 32, &prefix);
}

}  // namespace

std::string gatewayUsage() {
  return "usage: krv-testgw [options]\n"
         "  --listen ADDR:PORT      listen address, repeatable (default 0.0.0.0:5008 and [::]:5008)\n"
         "  --identity TEXT         the gateway's identifier (default all zero)\n"
         "  --window N              window announced and kept (default 64)\n"
         "  --window-multiplier N   window multiplier pushed to each client once it takes control items;\n"
         "                          the gateway's own windows and RPC TCP window scale by it (default 1)\n"
         "  --push-window N         base windows pushed with the multiplier, taken by the client's next\n"
         "                          connection (default: none; --window should reach N)\n"
         "  --mtu N                 MTU announced (default 1400)\n"
         "  --heartbeat SEC         heartbeat period announced (default 30)\n"
         "  --options HEX           options announced (default 0x42)\n"
         "  --account USER:PASSWORD[@DOMAIN]  an account accepted (repeatable)\n"
         "  --auth                  play the server's authentication over the tunnel: hello refused with the\n"
         "                          server's version, mode 1, NTLMv2 logon of the --account entries, key\n"
         "                          exchange signed with NTLM session signatures, then sealed data\n"
         "  --auth-smr MINOR        the server's version 5.MINOR announced, 8 to 20 (default 15); above 15 the\n"
         "                          implicit authentication keys the binding first and the logon ends in the\n"
         "                          compound continuity exchange\n"
         "  --auth-cipher ID:CHOICE the message encryption id (5, 6, 7 or 10: none) and real-time cipher choice\n"
         "                          (0 null to 4) the key exchange sends (default 7:3)\n"
         "  --auth-token-in-continuity  above 5.15, each continuity message hands out a new fast-reconnect token\n"
         "  --auth-web-login saml:TEXT|oidc:TEXT  above 5.15, SAML or OIDC in place of NTLM: the assertion or\n"
         "                          code the web login must return\n"
         "  --auth-web-login-target URL, --auth-web-login-response URL  the challenge's address where the\n"
         "                          web login starts and the one its answer goes to (http or https)\n"
         "  --password-expired USER that account must change its password before it logs on (repeatable)\n"
         "  --fr-only USER          that account is let in by its fast-reconnect token alone (repeatable)\n"
         "  --push-address A/P, --push-route A/P, --push-dns A, --push-domain D  settings pushed\n"
         "  --push-policy PATH      the policy document pushed (default: one rule sending the\n"
         "                          --push-route prefixes into the tunnel, or no rule)\n"
         "  --push-server-address A:P  an address of the server announced as the connection's address list\n"
         "                          after the settings push (repeatable)\n"
         "  --push-setting ID=TEXT  a numbered session setting pushed as text (repeatable)\n"
         "  --impair PLAN           e.g. dir=both,loss=2%,reorder=2%,dup=0.5%,delay=5ms,jitter=2ms,mtu=1400,seed=7\n"
         "  --silence-after MS      stop answering this long after start\n"
         "  --seed N                seed of connection ids and sequence numbers\n"
         "  --echo-rpc              send every RPC payload back\n"
         "  --echo-realtime SPEC    echo real-time flows: plain, or n=6,k=4,rows=HEX/HEX[,drop=I:J][,integrity=1]\n"
         "  --log-frames            one line per frame on stderr\n"
         "  --rpc-tcp               re-originate the clients' RPC TCP flows with real sockets\n"
         "  --rpc-tcp-window BYTES  the gateway's send window of those flows (default 65536)\n"
         "  --rpc-tcp-ack-threshold BYTES  client bytes written before the gateway acknowledges them\n"
         "                          (default 4096)\n"
         "  --control PATH          line commands on a Unix socket\n"
         "  --ready-file PATH       written once listening\n";
}

bool parseGatewayOptions(const std::vector<std::string>& args, GatewayProgramOptions* out, std::string* error) {
  GatewayProgramOptions o;
  bool listenGiven = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool inlineValue = false;
    if (const size_t equals = name.find('='); name.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      inlineValue = true;
    }
    // Options without a value.
    if (name == "--echo-rpc" || name == "--log-frames" || name == "--help" || name == "-h" || name == "--rpc-tcp" ||
        name == "--auth" || name == "--auth-token-in-continuity") {
      if (inlineValue) return optionsFail(error, name + " takes no value");
      if (name == "--auth") o.auth = true;
      if (name == "--auth-token-in-continuity") o.authTokenInContinuity = true;
      if (name == "--rpc-tcp") o.rpcTcp = true;
      if (name == "--echo-rpc") o.config.echoRpc = true;
      if (name == "--log-frames") o.config.logFrames = true;
      if (name == "--help" || name == "-h") o.help = true;
      continue;
    }
    static const char* const kValued[] = {"--listen",        "--identity",   "--window",       "--window-multiplier", "--push-window", "--mtu",
                                          "--heartbeat",     "--options",    "--account",      "--push-address",
                                          "--push-route",    "--push-dns",   "--push-domain",  "--impair",
                                          "--silence-after", "--seed",       "--control",      "--ready-file",
                                          "--rpc-tcp-window",  "--rpc-tcp-ack-threshold", "--echo-realtime", "--auth-smr",
                                          "--password-expired", "--fr-only", "--push-policy",
                                          "--auth-web-login", "--push-server-address", "--auth-cipher",
                                          "--auth-web-login-target", "--auth-web-login-response",
                                          // numbered session settings
                                          "--push-setting"};
    bool known = false;
    for (const char* k : kValued) known = known || name == k;
    if (!known) return optionsFail(error, "unknown option '" + args[i] + "'");
    if (!inlineValue) {
      if (i + 1 >= args.size()) return optionsFail(error, name + " needs a value");
      value = args[++i];
    }
    const std::string bad = "bad value '" + value + "' for " + name;
    uint64_t number = 0;
    GatewayConfig& c = o.config;
    if (name == "--listen") {
      sockaddr_storage address;
      socklen_t length = 0;
      if (!parseGatewayAddress(value, &address, &length)) return optionsFail(error, bad);
      if (!listenGiven) c.listen.clear();
      listenGiven = true;
      c.listen.push_back(value);
    } else if (name == "--identity") {
      uint8_t identity[32] = {};
      if (value.size() > 31) return optionsFail(error, bad + " (at most 31 characters)");
      std::memcpy(identity, value.data(), value.size());
      if (!hvxIdentityValid(identity)) return optionsFail(error, bad + " (hexadecimal digits, \"Catcher\" or \"Pitcher\" at 16)");
      std::memcpy(c.identity, identity, sizeof identity);
    } else if (name == "--window") {
      if (!optionsNumber(value, 65535, &number) || number < 8) return optionsFail(error, bad);
      c.window = static_cast<uint16_t>(number);
    } else if (name == "--window-multiplier") {
      if (!optionsNumber(value, 65535, &number) || number < 1) return optionsFail(error, bad);
      c.windowMultiplier = static_cast<uint16_t>(number);
    } else if (name == "--push-window") {
      if (!optionsNumber(value, 65535, &number) || number < 8) return optionsFail(error, bad);
      c.pushedWindow = static_cast<uint16_t>(number);
    } else if (name == "--mtu") {
      if (!optionsNumber(value, 65535, &number) || number < 256) return optionsFail(error, bad);
      c.mtu = static_cast<uint16_t>(number);
    } else if (name == "--heartbeat") {
      if (!optionsNumber(value, 65535, &number)) return optionsFail(error, bad);
      c.heartbeatSeconds = static_cast<uint16_t>(number);
    } else if (name == "--options") {
      if (!optionsNumber(value, 0xFFFF, &number, 16)) return optionsFail(error, bad);
      c.options = static_cast<uint16_t>(number);
    } else if (name == "--account") {
      const size_t colon = value.find(':');
      if (colon == std::string::npos || colon == 0) return optionsFail(error, "bad value for --account (USER:PASSWORD[@DOMAIN])");
      GatewayAccount account{value.substr(0, colon), value.substr(colon + 1), {}};
      if (const size_t at = account.password.rfind('@'); at != std::string::npos) {
        account.domain = account.password.substr(at + 1);
        account.password.resize(at);
      }
      c.accounts.push_back(std::move(account));
    } else if (name == "--push-address" || name == "--push-route") {
      if (!optionsIsPrefix(value)) return optionsFail(error, bad);
      (name == "--push-address" ? c.pushAddresses : c.pushRoutes).push_back(value);
    } else if (name == "--push-dns") {
      if (!optionsIsAddress(value)) return optionsFail(error, bad);
      c.pushDns.push_back(value);
    } else if (name == "--push-domain") {
      if (value.empty()) return optionsFail(error, bad);
      c.pushDomains.push_back(value);
    } else if (name == "--impair") {
      std::string why;
      if (!testing::parseImpairmentPlan(value, &c.impairment, &why)) return optionsFail(error, why);
    } else if (name == "--silence-after") {
      if (!optionsNumber(value, INT32_MAX, &number)) return optionsFail(error, bad);
      c.silenceAfterMs = static_cast<int64_t>(number);
    } else if (name == "--seed") {
      if (!optionsNumber(value, UINT64_MAX, &number)) return optionsFail(error, bad);
      c.seed = number;
    } else if (name == "--control") {
      if (value.empty()) return optionsFail(error, bad);
      o.controlPath = value;
    } else if (name == "--rpc-tcp-window") {
      if (!optionsNumber(value, UINT32_MAX, &number) || number == 0) return optionsFail(error, bad);
      o.rpcTcpOptions.window = static_cast<uint32_t>(number);
    } else if (name == "--rpc-tcp-ack-threshold") {
      if (!optionsNumber(value, UINT32_MAX, &number) || number == 0) return optionsFail(error, bad);
      o.rpcTcpOptions.ackThreshold = static_cast<uint32_t>(number);
    } else if (name == "--ready-file") {
      if (value.empty()) return optionsFail(error, bad);
      o.readyFile = value;
    } else if (name == "--push-policy") {
      if (value.empty()) return optionsFail(error, bad);
      o.pushPolicyFile = value;
    } else if (name == "--auth-smr") {
      if (!optionsNumber(value, 20, &number) || number < 8) return optionsFail(error, bad);
      o.authSmrMinor = static_cast<uint32_t>(number);
    } else if (name == "--auth-cipher") {
      const size_t colon = value.find(':');
      uint64_t choice = 0;
      if (colon == std::string::npos || !optionsNumber(value.substr(0, colon), 10, &number) ||
          !optionsNumber(value.substr(colon + 1), 4, &choice))
        return optionsFail(error, bad);
      o.authEncryptionId = static_cast<uint32_t>(number);
      o.authRealTimeCipher = static_cast<uint32_t>(choice);
    } else if (name == "--auth-web-login") {
      const size_t colon = value.find(':');
      const std::string kind = value.substr(0, colon);
      if (colon == std::string::npos || colon + 1 == value.size() || (kind != "saml" && kind != "oidc"))
        return optionsFail(error, bad);
      o.authWebLogin = kind;
      o.authWebLoginAnswer = value.substr(colon + 1);
    } else if (name == "--auth-web-login-target" || name == "--auth-web-login-response") {
      // A challenge text is counted in 16 bits.
      const bool web = value.rfind("http://", 0) == 0 || value.rfind("https://", 0) == 0;
      if (!web || value.size() > 0xFFFF) return optionsFail(error, bad);
      (name == "--auth-web-login-target" ? o.authWebLoginTarget : o.authWebLoginResponse) = value;
    } else if (name == "--password-expired" || name == "--fr-only") {
      GatewayAccount* found = nullptr;
      for (GatewayAccount& a : c.accounts) {
        if (a.user == value) found = &a;
      }
      if (!found) return optionsFail(error, bad + " (name an --account given before it)");
      (name == "--fr-only" ? found->fastReconnectOnly : found->passwordExpired) = true;
    } else if (name == "--push-server-address") {
      sockaddr_storage address;
      socklen_t length = 0;
      if (!parseGatewayAddress(value, &address, &length)) return optionsFail(error, bad);
      c.pushServerAddresses.push_back(value);
    } else if (name == "--echo-realtime") {
      std::string why;
      if (!parseRealtimeEchoOptions(value, &c.realtimeEcho, &why)) return optionsFail(error, bad + ": " + why);
      c.echoRealtime = true;
    } else if (name == "--push-setting") {
      // ID=TEXT: a numbered setting (decimal identifier, 1 to 65535) pushed as text.
      const size_t equals = value.find('=');
      if (equals == std::string::npos || !optionsNumber(value.substr(0, equals), 0xFFFF, &number) || number == 0)
        return optionsFail(error, bad);
      c.pushSettings.emplace_back(static_cast<uint16_t>(number), value.substr(equals + 1));
    }
  }
  // The gateway's own RPC TCP window scales with the multiplier it pushes,
  // as the client's scales with the multiplier it is pushed.
  o.rpcTcpOptions.window = static_cast<uint32_t>(
      std::min<uint64_t>(uint64_t{o.rpcTcpOptions.window} * o.config.windowMultiplier, UINT32_MAX));
  *out = std::move(o);
  return true;
}

}  // namespace krv::gateway
