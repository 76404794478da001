// What the DNS query callbacks delivered, for the tests of sil/dns: each
// result once per user context, with a count of completions per context so
// that a doubled or missing completion shows.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/ip/address_text.h"
#include "sil/dns/dns_query.h"
#include "tests/fixtures/bounded_wait.h"

namespace krv::testing {

struct DnsResult {
  uint32_t status = 0;
  std::string name;
  uint32_t recordType = 0;
  std::vector<sil::dns::DnsRecord> records;
  std::vector<std::string> addresses;  // address lookups: "a.b.c.d:port" texts
  bool addressArray = false;           // an address lookup delivered an array
  int completions = 0;
};

class DnsResults {
 public:
  // The user context for one query: its key.
  void* key(uintptr_t k) { return reinterpret_cast<void*>(k); }

  static void proxyCallback(uint32_t status, const char* name, uint32_t type, const sil::dns::DnsRecordVector& records,
                            void* context) {
    instance->add(reinterpret_cast<uintptr_t>(context), [&](DnsResult& r) {
      r.status = status;
      r.name = name;
      r.recordType = type;
      r.records = records;
    });
  }

  static void queryCallback(uint32_t status, const char* name, SilAddressArray* addresses, void* context) {
    instance->add(reinterpret_cast<uintptr_t>(context), [&](DnsResult& r) {
      r.status = status;
      r.name = name;
      r.addressArray = addresses != nullptr;
      if (addresses) {
        for (uint32_t i = 0; i < addresses->count; ++i) {
          r.addresses.push_back(silNetToText(&addresses->entries[i], kSilFormatNoPrefix).text);
        }
      }
    });
  }

  DnsResults() { instance = this; }
  ~DnsResults() { instance = nullptr; }

  bool has(uintptr_t k) {
    std::lock_guard<std::mutex> lk(mu_);
    return results_.count(k) != 0;
  }
  DnsResult get(uintptr_t k) {
    std::lock_guard<std::mutex> lk(mu_);
    return results_[k];
  }
  size_t size() {
    std::lock_guard<std::mutex> lk(mu_);
    return results_.size();
  }
  std::map<uintptr_t, DnsResult> all() {
    std::lock_guard<std::mutex> lk(mu_);
    return results_;
  }
  // Waits (real time, at most the test wait bound) until `n` contexts completed.
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, krv::testing::kTestWaitBound, [&] { return results_.size() >= n; });
  }

 private:
  template <typename Fill>
  void add(uintptr_t k, Fill fill) {
    std::lock_guard<std::mutex> lk(mu_);
    DnsResult& r = results_[k];
    fill(r);
    ++r.completions;
    cv_.notify_all();
  }

  static inline DnsResults* instance = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uintptr_t, DnsResult> results_;
};

}  // namespace krv::testing
