// The DNS spoof address map of the ZTNA address translation.
//
// When a real IPv4 address in a DNS answer from the server collides with the
// subnet of one of the device's own interfaces, the DNS proxy hands out a
// substitute from a 256-address window at the end of the configured spoof
// range instead; the datagram path and the RPC TCP flows translate the
// substitute back to the real address, and inbound packets the other way.
// Up to 255 mappings are kept; the least recently used one is reused when
// they run out. The map follows the local interface addresses: a refresh on
// every interface change re-reads them, and finding one inside the window
// drops every mapping.
//
// The session core owns the single map (created when ZTNA mode is on, dropped
// at every settings application). The local addresses come through a
// SpoofLocalAddressSource, which the adapter table provides. Every operation
// takes the map's lock for its whole run; addresses are u32 IPv4 values in
// network byte order. Owned by the packet code of the network subsystem.
#pragma once

#include <cstdint>

#include "core/platform_core.h"
#include "core/status.h"
#include "base/ip/address.h"

// Change flags of interface notifications; bit 0x1: interfaces or addresses.
constexpr uint32_t kSpoofAddressesChanged = 0x1;

// What the map reads of the device's interfaces.
class SpoofLocalAddressSource {
 public:
  using ChangeCallback = void (*)(uint32_t flags, void* context);

  virtual ~SpoofLocalAddressSource() = default;
  // The IPv4 addresses, with their subnet prefix lengths, of the interfaces
  // that have addresses. Size protocol: with too small a capacity (a null
  // array and 0 included) kStatusMoreData and the count needed; else 0 and
  // the count written. Any other failure: no table to read.
  virtual Status copyIpv4Addresses(tagSIL_NETADDRESS_GENERIC* out, uint32_t capacity, uint32_t* count) = 0;
  // Interface change notifications; the callback runs on the notifying thread.
  virtual Status registerChangeListener(ChangeCallback callback, void* context) = 0;
  // Returns once no call of the callback is running.
  virtual Status unregisterChangeListener(ChangeCallback callback, void* context) = 0;
};

// One mapping slot: the real address and the links of the recency list.
struct DnsSpoofSlot {
  uint32_t realAddress;  // network byte order
  uint16_t previous;
  uint16_t next;
};

// Slot 0 heads the circular recency list (next: most recent, previous: least
// recent); slot i stands for the substitute windowBase + i.
struct DnsSpoofSlotTable {
  DnsSpoofSlot slots[256];
  DnsSpoofSlot* head;
  uint32_t nextFreeSlot;  // the next never-used slot: 1 to 256
  uint32_t windowBase;    // host byte order

  bool findAndPromote(uint32_t& address);
  bool findOrAdd(uint32_t& address);
};

class DnsSpoofAddressMap {
 public:
  // `range` is the configured IPv4 spoof range (address and prefix length);
  // `source` must outlive the map. Reads the local addresses and registers
  // for their changes.
  DnsSpoofAddressMap(const tagSIL_NETADDRESS_GENERIC& range, SpoofLocalAddressSource* source);
  ~DnsSpoofAddressMap();
  DnsSpoofAddressMap(const DnsSpoofAddressMap&) = delete;
  DnsSpoofAddressMap& operator=(const DnsSpoofAddressMap&) = delete;

  // Real address in, substitute out, when the real address lies in a local
  // subnet (creating the mapping) or already has a mapping.
  bool mapAddress(uint32_t& address);
  // Real address in, substitute out, only for an existing mapping.
  bool findSpoofAddress(uint32_t& address);
  // Substitute in, real address out; the recency order is not changed.
  bool addressMapLookup(uint32_t& address);

  // The interface-change listener (context: the map).
  static void onAdapterChange(uint32_t flags, void* context);
  void refreshLocalAddresses();

  const tagSIL_NETADDRESS_GENERIC& window() const { return window_; }

 private:
  SpoofLocalAddressSource* source_;
  tagSIL_NETADDRESS_GENERIC* snapshot_ = nullptr;  // utility-heap block, or null
  uint32_t snapshotCount_ = 0;
  bool rangeInUse_ = false;
  tagSIL_NETADDRESS_GENERIC range_;
  tagSIL_NETADDRESS_GENERIC window_;
  DnsSpoofSlotTable* slots_ = nullptr;  // utility-heap block, created on first need
  RtLock lock_;
};
