// The one test double of netext::CodeIdentityResolver: processes the test
// registers by identity token (with the status their code lookup answers),
// a process snapshot the test sets (or none, as when the table cannot be
// read) and socket owners by endpoints. Every lookup is counted. Safe for
// concurrent use. Header only.
#pragma once

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "platform/netext/code_identity_resolver.h"

namespace krv::testing {

class FakeCodeIdentityResolver final : public netext::CodeIdentityResolver {
 public:
  // A process whose code lookup answers `status` with `code`.
  void addProcess(const netext::IdentityToken& token, netext::CodeInfo code,
                  int32_t status = netext::kCodeStatusSuccess) {
    std::lock_guard<std::mutex> g(mu_);
    processes_[key(token)] = {status, std::move(code)};
  }
  void setSnapshot(std::optional<std::vector<netext::ProcessImage>> snapshot) {
    std::lock_guard<std::mutex> g(mu_);
    snapshot_ = std::move(snapshot);
  }
  // Sets (or replaces) the owner of the socket with these endpoints.
  void setSocketOwner(const netext::SocketTuple& tuple, const netext::IdentityToken& owner) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& [t, o] : owners_) {
      if (same(t, tuple)) {
        o = owner;
        return;
      }
    }
    owners_.emplace_back(tuple, owner);
  }

  int32_t copyCode(const netext::IdentityToken& token, netext::CodeInfo* out) override {
    ++codeLookups;
    std::lock_guard<std::mutex> g(mu_);
    const auto it = processes_.find(key(token));
    if (it == processes_.end()) return netext::kCodeStatusProcessGone;
    if (out) *out = it->second.second;
    return it->second.first;
  }
  std::optional<std::vector<netext::ProcessImage>> processSnapshot() override {
    ++snapshots;
    std::lock_guard<std::mutex> g(mu_);
    return snapshot_;
  }
  std::optional<netext::IdentityToken> socketOwner(const netext::SocketTuple& tuple) override {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& [t, owner] : owners_)
      if (same(t, tuple)) return owner;
    return std::nullopt;
  }

  std::atomic<int> codeLookups{0};
  std::atomic<int> snapshots{0};

 private:
  static bool same(const netext::SocketTuple& a, const netext::SocketTuple& b) {
    return a.protocol == b.protocol && std::memcmp(&a.local, &b.local, sizeof a.local) == 0 &&
           std::memcmp(&a.remote, &b.remote, sizeof a.remote) == 0;
  }
  static std::tuple<int32_t, uint64_t, uint32_t> key(const netext::IdentityToken& t) {
    return {t.pid, t.startTime, t.uid};
  }
  std::mutex mu_;
  std::map<std::tuple<int32_t, uint64_t, uint32_t>, std::pair<int32_t, netext::CodeInfo>> processes_;
  std::optional<std::vector<netext::ProcessImage>> snapshot_;
  std::vector<std::pair<netext::SocketTuple, netext::IdentityToken>> owners_;
};

}  // namespace krv::testing
