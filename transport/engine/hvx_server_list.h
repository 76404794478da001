// The server list a gateway pushes (setting A_QOR_ZAN_AltServers) and the
// ring of failover candidates made from it. The text is a sequence of
// server elements
//   <S FO=1 LB=1 ZN=12 PID=...><IPL>addr;addr</IPL><DN>name</DN></S>
// with anything between them ignored. Each server becomes a record of the
// ring, ordered by a key that keeps the servers of one zone adjacent (zones
// in an order fixed for the process, servers of a zone in random order).
// The ring supplies a connection's address list after a load-balancer
// choice, the destinations of failover tests and the next server when
// synchronisation with the current one fails; the text is also saved in the
// peer state of every listed address.
//
// The text comes from a server: every search stays inside the stated length
// (no reliance on a NUL) and nothing is allocated from an unchecked count.
// All ring operations run under the ring's lock. Owned by the tunnel engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/platform_core.h"
#include "core/status.h"
#include "base/ip/address.h"

namespace krv::hvx {

struct HvxAls;
struct HvxConnTestParams;

constexpr uint32_t kHvxServerRecordBytes = 324;  // one exported record per address

struct HvxFailoverServer {
  std::vector<SilSockAddress> addressList;
  uint8_t isFailover = 0;
  uint8_t isLoadBalancer = 0;
  char pid[32] = {};
  uint32_t Zone = 0;
  uint32_t ringKey = 0;
  char dnsName[256] = {};
  HvxFailoverServer* next = nullptr;
};

struct HvxServerRing {
  RtLock lock{};
  HvxFailoverServer* head = nullptr;
  uint32_t failoverServerCount = 0;
  uint32_t zone = 0;
  SilSockAddress baseAddress{};
  bool redirectInProgress = false;
  bool failoverDisabled = false;
};

// A ring with its lock (null without memory), and its end (the life cycle of
// the HvxAls that holds it).
HvxServerRing* hvxServerRingCreate();
void hvxServerRingDestroy(HvxServerRing* ring);
void hvxServerRingClear(HvxServerRing* ring);
uint32_t hvxServerRingCount(HvxServerRing* ring);
// The servers in ring order (copies, for tests and the dump).
std::vector<HvxFailoverServer> hvxServerRingServers(HvxServerRing* ring);

// The operations on a connection's link-selection object (its HvxAls)
// that go to its ring. Each does nothing (none, false, 0) while the object
// has no ring.
//
// Parses the text into the ring (servers are added to what is there); a
// malformed element ends the parse with the servers added before it kept and
// the ring not rotated. Returns the number of servers added.
uint32_t hvxAlsParseServerList(HvxAls* als, const char* text, size_t length);
// The setting: empties the ring (unless empty text while a redirect is in
// progress), parses text that begins with "<", and saves it under every
// listed address when `save` is set.
void hvxAlsSetServerList(HvxAls* als, const char* text, size_t length, const uint8_t* poolPid, bool save);
// Saves the text in the peer state of every listed address (load balancers
// first), after dropping the pool identity from the peers that carried it.
void hvxAlsSaveServerList(HvxAls* als, const uint8_t* poolPid, const char* text, size_t length);

// The current zone; the ring turns so that the zone's first server leads.
void hvxAlsSetZone(HvxAls* als, uint32_t zone);
// The address-list block (u32 count, then the addresses) of the server that
// holds `address` (or has the pid); its first address becomes the base
// address. A load balancer outside a failover selects its zone's head.
// Null for none. Freed with heapFree.
void* hvxAlsGetServerAddresses(HvxAls* als, const SilSockAddress* address, bool failover);
void* hvxAlsGetServerAddressesByPid(HvxAls* als, const char* pid);
// The next failover server of the ring after `current` (its first address in
// *result); the object's failover attempts of this synchronisation grow by
// one. False (logged) when failover is disabled, the ring offers no other
// server or the attempts reached the failover server count.
bool hvxAlsChooseFailoverServer(HvxAls* als, const SilSockAddress* current, SilSockAddress* result);
// Appends the failover candidates (the base server's zone first, never the
// base server) to the test's destinations; false when none.
bool hvxAlsFillFailoverTargets(HvxAls* als, HvxConnTestParams* params);
// True when the only failover server is the one holding the base address.
bool hvxAlsOnlyCurrentFailover(HvxAls* als);
// A redirect seeds an empty ring with the target (zone 0) and the
// redirecting server (zone 1); lists are u32-count blocks of addresses.
void hvxAlsSetRedirectServers(HvxAls* als, const void* listB, const char* pidB, const void* listA, const char* pidA);
// Exports one 324-byte record per address into the buffer: 0, or
// 0x80000007 (nothing written) without a buffer or room; *size = needed.
Status hvxAlsQueryServers(HvxAls* als, void* buffer, uint32_t* size);

}  // namespace krv::hvx
