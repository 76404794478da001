// Interface facts that a test sets: the interface list, the answers of the
// MTU, netmask and functional-type queries (or their failures), the
// index/name mapping and the DNS servers of each interface. Counts the
// queries, and can run a hook while the list is read (to announce a change in
// the middle of a rebuild). Safe for concurrent use.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/netif/interface_facts.h"

namespace krv::testing {

class FakeInterfaceFacts : public platform::InterfaceFacts {
 public:
  // --- what the test sets ---
  // Adds a link entry (and its index) and returns its index.
  uint32_t addLink(const std::string& name, uint32_t index, uint32_t flags, uint32_t mtu = 1500, uint64_t baud = 0) {
    std::lock_guard<std::mutex> lk(mu_);
    platform::InterfaceEntry e;
    e.name = name;
    e.flags = flags;
    e.kind = platform::InterfaceEntryKind::kLink;
    e.link = platform::InterfaceLinkData{mtu, baud};
    list_.push_back(e);
    names_[index] = name;
    return index;
  }
  void addIpv4(const std::string& name, const std::array<uint8_t, 4>& address, int prefix) {
    platform::InterfaceEntry e;
    e.name = name;
    e.kind = platform::InterfaceEntryKind::kIpv4;
    std::copy(address.begin(), address.end(), e.address.begin());
    if (prefix >= 0) e.netmask = mask(prefix);
    add(e);
  }
  void addIpv6(const std::string& name, const std::array<uint8_t, 16>& address, int prefix) {
    platform::InterfaceEntry e;
    e.name = name;
    e.kind = platform::InterfaceEntryKind::kIpv6;
    e.address = address;
    if (prefix >= 0) e.netmask = mask(prefix);
    add(e);
  }
  void add(const platform::InterfaceEntry& e) {
    std::lock_guard<std::mutex> lk(mu_);
    list_.push_back(e);
  }
  void clear() {
    std::lock_guard<std::mutex> lk(mu_);
    list_.clear();
    names_.clear();
  }

  Status listFailure = kStatusSuccess;
  std::map<std::string, uint32_t> mtu;                        // query answers
  std::map<std::string, platform::QueryFailure> mtuFailure;
  std::map<std::string, std::array<uint8_t, 4>> netmask;
  std::map<std::string, platform::QueryFailure> netmaskFailure;
  std::map<std::string, uint32_t> functionalType;             // absent: 0
  std::map<std::string, platform::QueryFailure> functionalTypeFailure;
  std::map<uint32_t, std::vector<std::string>> dns;
  std::function<void()> onList;                               // runs inside interfaceList

  // --- what the code asked ---
  int listReads() {
    std::lock_guard<std::mutex> lk(mu_);
    return listReads_;
  }
  int functionalTypeQueries() {
    std::lock_guard<std::mutex> lk(mu_);
    return functionalTypeQueries_;
  }

  // --- InterfaceFacts ---
  Status interfaceList(std::vector<platform::InterfaceEntry>& out) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lk(mu_);
      ++listReads_;
      if (failed(listFailure)) return listFailure;
      out = list_;
      hook = onList;
    }
    if (hook) hook();
    return kStatusSuccess;
  }
  platform::QueryFailure queryMtu(const std::string& name, uint32_t* out) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (mtuFailure.count(name)) return mtuFailure[name];
    if (!mtu.count(name)) return {platform::QueryFailure::kRequest, 19};
    *out = mtu[name];
    return {};
  }
  platform::QueryFailure queryNetmask(const std::string& name, std::array<uint8_t, 4>* out) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (netmaskFailure.count(name)) return netmaskFailure[name];
    if (!netmask.count(name)) return {platform::QueryFailure::kRequest, 99};
    *out = netmask[name];
    return {};
  }
  platform::QueryFailure queryFunctionalType(const std::string& name, uint32_t* out) override {
    std::lock_guard<std::mutex> lk(mu_);
    ++functionalTypeQueries_;
    if (functionalTypeFailure.count(name)) return functionalTypeFailure[name];
    *out = functionalType.count(name) ? functionalType[name] : 0;
    return {};
  }
  std::string indexToName(uint32_t index) override {
    std::lock_guard<std::mutex> lk(mu_);
    return names_.count(index) ? names_[index] : "";
  }
  uint32_t nameToIndex(const std::string& name) override {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& [index, n] : names_) {
      if (n == name) return index;
    }
    return 0;
  }
  std::vector<std::string> dnsServers(uint32_t ifIndex, const std::string&) override {
    std::lock_guard<std::mutex> lk(mu_);
    return dns.count(ifIndex) ? dns[ifIndex] : std::vector<std::string>{};
  }

 private:
  static std::array<uint8_t, 16> mask(int prefix) {
    std::array<uint8_t, 16> m{};
    for (int i = 0; i < prefix && i < 128; ++i) m[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return m;
  }

  std::mutex mu_;
  std::vector<platform::InterfaceEntry> list_;
  std::map<uint32_t, std::string> names_;
  int listReads_ = 0;
  int functionalTypeQueries_ = 0;
};

// Installs facts as the process-wide ones for the lifetime of the scope.
class ScopedInterfaceFacts {
 public:
  explicit ScopedInterfaceFacts(platform::InterfaceFacts* facts) { platform::setInterfaceFacts(facts); }
  ~ScopedInterfaceFacts() { platform::setInterfaceFacts(nullptr); }
  ScopedInterfaceFacts(const ScopedInterfaceFacts&) = delete;
  ScopedInterfaceFacts& operator=(const ScopedInterfaceFacts&) = delete;
};

}  // namespace krv::testing
