// The command line of krv-testgw, turned into a gateway's configuration.
#pragma once

#include <string>
#include <vector>

#include "testing/gateway/gateway_config.h"
#include "testing/gateway/gateway_rpc_tcp.h"

namespace krv::gateway {

struct GatewayProgramOptions {
  GatewayConfig config;
  std::string controlPath;  // --control
  std::string readyFile;    // --ready-file
  // The policy document pushed instead of the built-in one with no rules (--push-policy).
  std::string pushPolicyFile;
  bool help = false;
  // RPC TCP flows re-originated with the program's own sockets (--rpc-tcp,
  // --rpc-tcp-window, --rpc-tcp-ack-threshold).
  bool rpcTcp = false;
  GatewayRpcTcpOptions rpcTcpOptions;
  // The server's authentication conversation over the tunnel with the
  // --account entries (--auth, --auth-smr, --password-expired, --fr-only).
  bool auth = false;
  uint32_t authSmrMinor = 15;
  // The message encryption id and real-time cipher choice its key exchange
  // sends (--auth-cipher ID:CHOICE; attributes 13 and 31).
  uint32_t authEncryptionId = 7;
  uint32_t authRealTimeCipher = 3;
  // Above SMR 5.15: a new fast-reconnect token in each continuity message
  // (--auth-token-in-continuity), and SAML or OIDC in place of NTLM with
  // the assertion or code the identity provider stand-in hands the host
  // (--auth-web-login saml:TEXT or oidc:TEXT). The challenge names where
  // the web login starts (--auth-web-login-target URL) and the address its
  // answer goes to (--auth-web-login-response URL); empty for the built-in
  // ones.
  bool authTokenInContinuity = false;
  std::string authWebLogin;  // "saml" or "oidc", empty for NTLM
  std::string authWebLoginAnswer;
  std::string authWebLoginTarget;
  std::string authWebLoginResponse;
};

// Parses the arguments after the program name; "--name value" and
// "--name=value" both work. False with a message for an unknown option, a
// missing or bad value.
bool parseGatewayOptions(const std::vector<std::string>& args, GatewayProgramOptions* out, std::string* error);
std::string gatewayUsage();

}  // namespace krv::gateway
