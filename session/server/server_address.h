// Where the tunnel goes: the configured server ("GwsAddress") told apart as
// an address or a host name, the name lookup with its check against DNS
// services that answer every name with one address (the probe name), the
// cache of the last answers ("GwsDnsLookup"), the address updates handed to
// every device and the tunnel protocol, the NAT64 requests for every
// connection (0x2014, 0x2015) and the tunnel's peer addresses.
//
// Record changes happen on the engine thread "rpc"; DNS answers arrive on
// the DNS queue, where only the generation and the probe answer are handled.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/status.h"
#include "base/ip/address.h"
#include "session/rpc/session_connection_query.h"  // sessionQueryConnectionAddresses

struct ClientDevice;

constexpr uint32_t kServerMaxAddresses = 16;
constexpr uint32_t kServerNameChars = 260;
constexpr uint32_t kLookupStateAddress = 1;
constexpr uint32_t kLookupStateName = 2;
constexpr uint32_t kLookupTimeoutMs = 10'000;
constexpr char kDefaultProbeHostName[] = "dns-probe.invalid";

struct SessionServerRecord {
  char name[kServerNameChars + 1];
  SilSockAddress serverAddress;
  uint32_t lookupState;
  uint32_t addressCount;
  SilSockAddress addresses[kServerMaxAddresses];
};

SessionServerRecord& sessionServerRecord();

// The configured text trimmed (leading tabs, line feeds and spaces; trailing
// ones and NULs), at most 260 characters.
std::string sessionTrimServerText(const std::string& text);
// The text as an address (with an optional port) when it is a non-zero IPv4
// address or an IPv6 address with a non-zero word.
bool sessionParseServerAddress(const std::string& text, SilSockAddress* out);

// What the unit calls of units it does not own. Unset hooks do nothing
// (queries fail at once).
struct ServerAddressHooks {
  // Starts a DNS address query; its answer must reach sessionServerLookupAnswer
  // with the same context. Unset: the DNS service (both families).
  std::function<Status(const std::string& name, uint64_t context)> startQuery;
  std::function<void(uint32_t reason)> restartSession;  // off with the reason, then on again
  std::function<std::vector<ClientDevice*>()> devices;  // every device record (client and identifier unit)
  std::function<void(const SessionServerRecord& record)> pidUpdatePeerAddresses;
  std::function<void(ClientDevice* device)> sendPeerAddressUpdate;  // request 0x2009
  std::function<void()> refreshInterfaces;
  std::function<bool()> globalBypass;
  std::function<uint32_t()> connectDiagnostic;
  std::function<uint32_t()> currentDeviceState;  // the connection state of the current device (3 connected)
};
void setServerAddressHooks(ServerAddressHooks hooks);
void serverAddressResetForTesting();

// Engine thread: re-reads the configured server.
void sessionStart(bool force);
// Starts a lookup of the probe name and of the server name (10 000 ms timer).
// A fresh lookup (a device's open) takes its first answer even when it
// repeats the current address; the lookup's own retries do not.
void sessionStartNameLookup(bool fresh = true);
// Stops a running lookup (its answers become stale).
void sessionStopNameLookup();
// The DNS answer of a query started with the context (DNS queue, any thread).
void sessionServerLookupAnswer(uint64_t context, Status status, const SilSockAddress* addresses, uint32_t count);
// Posts the address update to the engine thread.
void sessionPostAddressUpdate(const SilSockAddress& server, const SilSockAddress& local, uint32_t state);
// The lookup generation (tests).
uint32_t sessionLookupGeneration();
bool sessionLookupRetrying();
void sessionSetLookupRetry(bool retry);

// The deferred server text while the connection is up (empty: none).
std::string sessionDeferredServerAddress();

// --- NAT64 state of the connections --------------------------------------------------
// 0x2014 for every device with a connection; 0x80000000 when the request of
// the last device could not be made or dispatched.
Status updateHvxNat64State(const SilSockAddress* prefixAddress, const SilSockAddress* mappedAddress, uint8_t flag);
Status clearHvxNat64State();

// --- peer addresses ----------------------------------------------------------------
// The persistent-identifier unit first, then the current device.
Status clientGetPeerAddressesOf(ClientDevice* current, SilSockAddress* server, SilSockAddress* local,
                                const std::function<Status(SilSockAddress*, SilSockAddress*)>& pidPeerAddresses);
