// krv-testgw: the test gateway as a program, for tests that run it in a
// namespace, for the demo and by hand. It listens, writes its ready file
// (the bound addresses, one per line) and serves until SIGTERM, SIGINT or
// the control socket's "quit", then exits 0. A bad command line exits 2, a
// gateway that cannot start 1. Test tool: never installed with the product.
#ifndef KRV_TESTING_ONLY
#error "krv-testgw is a test tool: only testing/ builds it"
#endif

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/gateway/auth/gateway_auth_responder.h"
#include "testing/gateway/auth/gateway_web_login_method.h"
#include "testing/gateway/gateway_datagram_rpc.h"
#include "testing/gateway/gateway_flow_rpc.h"
#include "testing/gateway/gateway_log_rpc.h"
#include "testing/gateway/gateway_policy_rpc.h"
#include "testing/gateway/gateway_options.h"
#include "testing/gateway/gateway_settings_rpc.h"
#include "testing/gateway/test_gateway.h"

namespace {

// One client of the gateway as a session of the responders, for what the
// control socket sends unasked.
class ControlClientSession final : public krv::gateway::GatewaySession {
 public:
  ControlClientSession(krv::gateway::TestGateway& gateway, uint32_t client) : gateway_(gateway), client_(client) {}
  uint32_t clientId() const override { return client_; }
  const uint8_t* clientIdentity() const override { return identity_; }
  Status sendData(const uint8_t* payload, size_t length, bool) override {
    return gateway_.sendData(client_, std::vector<uint8_t>(payload, payload + length));
  }

 private:
  krv::gateway::TestGateway& gateway_;
  const uint32_t client_;
  uint8_t identity_[32] = {};
};

// The bound addresses, written to a temporary name and renamed, so a reader
// never sees half a file.
bool testgwWriteReadyFile(const std::string& path, const std::vector<std::string>& addresses) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    for (const std::string& a : addresses) out << a << "\n";
    if (!out.flush()) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// The authentication conversation's accounts from the --account entries
// (names as ASCII text).
krv::gateway::GatewayAuthConfig testgwAuthConfig(const krv::gateway::GatewayProgramOptions& options) {
  krv::gateway::GatewayAuthConfig config;
  config.smrMinor = options.authSmrMinor;
  config.keyx.encryptionId = options.authEncryptionId;
  config.keyx.realTimeCipher = options.authRealTimeCipher;
  const auto wide = [](const std::string& text) { return std::u16string(text.begin(), text.end()); };
  for (const krv::gateway::GatewayAccount& a : options.config.accounts) {
    GatewayNtlmAccount account{wide(a.user), wide(a.domain), wide(a.password)};
    account.passwordExpired = a.passwordExpired;
    config.accounts.push_back(std::move(account));
    if (a.fastReconnectOnly) config.fastReconnectOnly.push_back(a.domain + "\\" + a.user);
  }
  config.tokenInContinuity = options.authTokenInContinuity;
  if (!options.authWebLogin.empty()) {
    krv::gateway::GwWebLoginAccount account;
    account.oidc = options.authWebLogin == "oidc";
    account.expectedAnswer = options.authWebLoginAnswer;
    account.texts = account.oidc ? std::vector<std::string>{"https://rp.test/cb", "https://op.test/auth", "krv"}
                                 : std::vector<std::string>{"https://sp.test/acs", "https://idp.test/login", "", ""};
    // Text 1 is where the answer goes, text 2 where the web login starts.
    if (!options.authWebLoginResponse.empty()) account.texts[0] = options.authWebLoginResponse;
    if (!options.authWebLoginTarget.empty()) account.texts[1] = options.authWebLoginTarget;
    config.userMethod = [account] { return std::make_unique<krv::gateway::GatewayWebLoginUserMethod>(account); };
  }
  return config;
}

// What the settings push carries: the virtual addresses ("A/P"), the DNS
// servers and domains given on the command line, and a policy whose rule
// sends the pushed routes into the tunnel.
krv::gateway::GatewaySettingsOptions testgwSettingsOptions(const krv::gateway::GatewayConfig& config) {
  krv::gateway::GatewaySettingsOptions o;
  for (const std::string& a : config.pushAddresses) {
    const size_t slash = a.find('/');
    const int prefix = slash == std::string::npos ? 32 : std::atoi(a.c_str() + slash + 1);
    o.addresses.emplace_back(a.substr(0, slash), static_cast<uint8_t>(prefix));
  }
  o.dnsServers = config.pushDns;
  o.domains = config.pushDomains;
  o.policyDocument = krv::gateway::gatewayRoutesPolicy(config.pushRoutes);
  if (!config.pushServerAddresses.empty()) {
    std::string list;
    for (const std::string& a : config.pushServerAddresses) list += (list.empty() ? "" : ";") + a;
    o.serverAddressList = "<S><IPL>" + list + "</IPL></S>";
  }
  o.settings.insert(o.settings.end(), config.pushSettings.begin(), config.pushSettings.end());
  return o;
}

// A policy document file, whole; false when it cannot be read or is empty.
bool testgwReadPolicyFile(const std::string& path, std::string* document) {
  std::ifstream in(path, std::ios::binary);
  document->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) document->clear();
  return !document->empty();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace krv::gateway;
  GatewayProgramOptions options;
  std::string error;
  if (!parseGatewayOptions(std::vector<std::string>(argv + 1, argv + argc), &options, &error)) {
    std::fprintf(stderr, "krv-testgw: %s\n%s", error.c_str(), gatewayUsage().c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(gatewayUsage().c_str(), stdout);
    return 0;
  }

  // The signals arrive on a descriptor; every thread started later inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
  const int quitFd = eventfd(0, EFD_CLOEXEC);

  // RPC TCP flows: their messages go to the originator, the rest to the
  // built-in RPC responder.
  TestGateway* running = nullptr;
  RecordingRpcResponder otherRpc(options.config.echoRpc, options.config.recordRpc);
  RpcTcpFlowOriginator flows(
      options.rpcTcpOptions,
      [&running](uint32_t clientId, const std::vector<uint8_t>& payload) {
        return running ? running->sendData(clientId, payload) : kStatusNotActive;
      },
      [&running](std::function<void()> sends) {
        if (running) {
          running->postOnLoop(std::move(sends));
        } else {
          sends();
        }
      });
  // The session's own messages (settings, policy, the identifier exchange)
  // are answered with the pushed settings, unless every payload is echoed.
  GatewaySettingsOptions settingsOptions = testgwSettingsOptions(options.config);
  if (!options.pushPolicyFile.empty()) {
    std::ifstream in(options.pushPolicyFile, std::ios::binary);
    std::string document((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) document.clear();
    if (document.empty()) {
      std::fprintf(stderr, "krv-testgw: cannot read the policy document %s\n", options.pushPolicyFile.c_str());
      return 2;
    }
    settingsOptions.policyDocument = std::move(document);
  }
  SessionSettingsResponder settings(std::move(settingsOptions));
  settings.setCloser([&running](GatewaySession& session, uint32_t reason) {
    if (running) (void)running->closeClient(session.clientId(), reason);
  });
  RpcResponder* rest = options.config.echoRpc ? static_cast<RpcResponder*>(&otherRpc) : &settings;
  FlowRpcResponder flowRpc(flows, rest);
  GatewayResponders responders;
  responders.rpc = options.rpcTcp ? static_cast<RpcResponder*>(&flowRpc) : rest;
  // The clients' datagrams go out of gw's sockets; their DNS questions go to
  // the first pushed DNS server. Unless every payload is echoed.
  std::optional<GwUdpEndpoint> dnsServer;
  if (!options.config.pushDns.empty()) {
    GwUdpEndpoint e;
    if (inet_pton(AF_INET, options.config.pushDns.front().c_str(), e.address.data()) == 1) {
      e.family = 4;
      e.port = 53;
      dnsServer = e;
    }
  }
  // A name server's answer is posted to the loop without waiting for it
  // (answers to hundreds of lookups at once would each wait a turn of a loop
  // busy with as many streams) and goes ahead of the data waiting for its
  // client (behind those streams it would wait for seconds).
  DatagramRpcResponder datagrams(
      dnsServer, responders.rpc,
      [&running](uint32_t clientId, const std::vector<uint8_t>& payload) {
        return running ? running->sendData(clientId, payload) : kStatusNotActive;
      },
      [&running](uint32_t clientId, const std::vector<uint8_t>& payload) {
        if (!running) return kStatusNotActive;
        TestGateway* gateway = running;
        gateway->postOnLoop([gateway, clientId, payload] { gateway->sendData(clientId, payload, true); });
        return kStatusSuccess;
      },
      options.config.mtu);
  if (!options.config.echoRpc) responders.rpc = &datagrams;
  GatewayAuthResponder auth(testgwAuthConfig(options));
  if (options.auth) responders.binding = &auth;

  TestGateway gateway(options.config, responders);
  running = &gateway;
  gateway.setControlExtension([&gateway, &settings, &auth](std::string_view command, std::string_view argument,
                                                           std::string* answer) {
    // offered: the accounts the clients' logons named (accepted or refused),
    // in the order of their bindings, as a JSON array of strings.
    if (command == "offered" && argument.empty()) {
      std::string line = "[";
      for (const auto& [client, view] : auth.views()) {
        for (const std::string& account : view.offered) {
          if (line.size() > 1) line += ",";
          line += "\"";
          for (const char ch : account) {
            if (ch == '"' || ch == '\\') line += '\\';
            if (static_cast<unsigned char>(ch) >= 0x20) line += ch;
          }
          line += "\"";
        }
      }
      *answer = line + "]";
      return true;
    }
    // push-policy PATH: the file's document replaces the pushed policy and
    // goes to every client unasked (message 57).
    if (command == "push-policy") {
      std::string document;
      if (!testgwReadPolicyFile(std::string(argument), &document)) {
        *answer = "error: push-policy takes a readable PATH";
        return true;
      }
      const std::vector<uint8_t> bytes = settings.replacePolicy(std::move(document));
      *answer = bytes.empty() ? "error: the policy does not fit a message" : "ok";
      for (const uint32_t client : gateway.clients()) {
        if (!bytes.empty() && failed(gateway.sendData(client, bytes))) {
          *answer = "error: cannot send to client " + std::to_string(client);
        }
      }
      return true;
    }
    // log-request ID: message 92 asking every client for its logs;
    // log-replies: the clients' status replies (message 93) so far.
    if (command == "log-request") {
      uint32_t id = 0;
      const auto [end, ec] = std::from_chars(argument.data(), argument.data() + argument.size(), id);
      if (ec != std::errc() || end != argument.data() + argument.size() || id == 0 || id >= 0xFFFF) {
        *answer = "error: log-request takes ID (1 to 65534)";
        return true;
      }
      const std::vector<uint8_t> bytes = buildRpcMessage(kGatewayMsgLogUploadRequest, 0, gatewayLogRequestPayload(id));
      *answer = "ok";
      for (const uint32_t client : gateway.clients()) {
        if (failed(gateway.sendData(client, bytes))) *answer = "error: cannot send to client " + std::to_string(client);
      }
      return true;
    }
    if (command == "log-replies" && argument.empty()) {
      std::string line = "[";
      for (const GatewayLogUploadStatus& r : settings.logUploadStatuses()) {
        if (line.size() > 1) line += ",";
        line += gatewayLogUploadStatusJson(r);
      }
      *answer = line + "]";
      return true;
    }
    // push-setting ID=TEXT: a dynamic settings update (82) of one text
    // setting to every client.
    if (command == "push-setting") {
      const size_t equals = argument.find('=');
      const std::string id(argument.substr(0, equals == std::string_view::npos ? 0 : equals));
      char* end = nullptr;
      const unsigned long number = std::strtoul(id.c_str(), &end, 10);
      if (equals == std::string_view::npos || id.empty() || *end != '\0' || number == 0 || number > 0xFFFF) {
        *answer = "error: push-setting takes ID=TEXT";
        return true;
      }
      const std::string value(argument.substr(equals + 1));
      *answer = "ok";
      for (const uint32_t client : gateway.clients()) {
        ControlClientSession session(gateway, client);
        if (failed(settings.sendDynamicUpdate(session, static_cast<uint16_t>(number), value))) {
          *answer = "error: cannot send to client " + std::to_string(client);
        }
      }
      return true;
    }
    if (command != "push-dns") return false;
    std::vector<std::string> servers;
    for (bool more = true; more;) {
      const size_t comma = argument.find(',');
      std::string server(argument.substr(0, comma));
      in_addr parsed{};
      if (inet_pton(AF_INET, server.c_str(), &parsed) != 1) {
        *answer = "error: push-dns takes IPv4 addresses A[,A...]";
        return true;
      }
      servers.push_back(std::move(server));
      more = comma != std::string_view::npos;
      if (more) argument = argument.substr(comma + 1);
    }
    settings.setDnsServers(std::move(servers));
    *answer = "ok";
    return true;
  });
  if (failed(gateway.start())) {
    std::fprintf(stderr, "krv-testgw: %s\n", gateway.error().c_str());
    return 1;
  }
  if (!options.controlPath.empty() &&
      failed(gateway.startControl(options.controlPath, [quitFd] {
        const uint64_t one = 1;
        (void)!write(quitFd, &one, sizeof one);
      }))) {
    std::fprintf(stderr, "krv-testgw: %s\n", gateway.error().c_str());
    return 1;
  }
  for (const std::string& a : gateway.listenAddresses()) std::fprintf(stderr, "krv-testgw: listening on %s\n", a.c_str());
  if (!options.readyFile.empty() && !testgwWriteReadyFile(options.readyFile, gateway.listenAddresses())) {
    std::fprintf(stderr, "krv-testgw: cannot write %s\n", options.readyFile.c_str());
    return 1;
  }

  pollfd waits[2] = {{signalFd, POLLIN, 0}, {quitFd, POLLIN, 0}};
  while (poll(waits, 2, -1) <= 0) {
  }
  // The transport's counters as it stops, for whoever looks into a run's
  // figures.
  const krv::gateway::GatewayCounters t = gateway.stats().transport;
  std::fprintf(stderr,
               "krv-testgw: data frames sent %llu, resent on timers %llu, resent for bitmaps %llu, bitmaps in %llu, "
               "bitmaps sent %llu, frames in %llu, out of order %llu, duplicates %llu, tail gaps seen %llu, gaps repaired "
               "%llu in %llu ms (%llu over 200 ms), resent unasked %llu, pauses asked %llu, fragments sent %llu\n",
               static_cast<unsigned long long>(t.dataOut), static_cast<unsigned long long>(t.retransmits),
               static_cast<unsigned long long>(t.sackResends), static_cast<unsigned long long>(t.sacksIn),
               static_cast<unsigned long long>(t.sacksSent), static_cast<unsigned long long>(t.dataIn),
               static_cast<unsigned long long>(t.outOfOrder), static_cast<unsigned long long>(t.duplicates),
               static_cast<unsigned long long>(t.tailGapsSeen), static_cast<unsigned long long>(t.gapsRepaired),
               static_cast<unsigned long long>(t.gapRepairMs), static_cast<unsigned long long>(t.gapsRepairedSlowly),
               static_cast<unsigned long long>(t.resentUnasked), static_cast<unsigned long long>(t.xoffsIn),
               static_cast<unsigned long long>(t.fragmentsOut));
  datagrams.stop();
  flows.stop();
  gateway.stop();
  return 0;
}
