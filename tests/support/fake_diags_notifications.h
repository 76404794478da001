// The one test double of reporting's diagnostics notifications: counts the
// network-change notifications, and plays the flow-event manager: flow
// collection settings set by the test, every posted flow record kept (with
// its three texts) and every flush counted.
//
// The flow code calls the manager with a flow's lock held and tells it to
// flush only after releasing the lock. With `flowLocksHeld` set (for example
// to vpn::proxy::flowLocksHeldByThisThread), the double checks both and fails
// the test on a violation; being a double it never calls back into a flow,
// as the real manager must not. Also records the policy notifications (rule
// set names, policies reported for their connector groups) and the
// application inventory's process images and ends (failing the test when
// one comes under a cache lock, with `cacheLocksHeld` set). Installs itself
// for its lifetime. Header only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "services/diags/diags_notifications.h"

namespace krv::testing {

class FakeDiagsNotifications final : public diags::Notifications {
 public:
  struct PostedFlowEvent {
    diags::FlowEventRecord record;
    std::string remoteName;  // "" for none
    std::u16string ruleName;
    std::u16string profileName;
  };

  FakeDiagsNotifications() { diags::setNotifications(this); }
  ~FakeDiagsNotifications() override {
    diags::setNotifications(nullptr);
    for (auto& [record, made] : made_) delete made;
  }
  FakeDiagsNotifications(const FakeDiagsNotifications&) = delete;
  FakeDiagsNotifications& operator=(const FakeDiagsNotifications&) = delete;

  // --- the application inventory's processes ---
  struct ProcessImageNote {
    uint32_t kind;
    uint64_t pid;
    std::string identifier, name, path, version;
  };
  // The number of policy-cache locks the calling thread holds; null: not
  // checked. A process notification under one fails the test.
  std::function<uint32_t()> cacheLocksHeld;
  void processImage(uint32_t kind, uint64_t pid, const uint8_t*, const char* identifier, const char* name,
                    const char* path, const char*, const char* version) override {
    checkNoCacheLock("processImage");
    std::lock_guard<std::mutex> g(processMu_);
    processImages_.push_back(ProcessImageNote{kind, pid, identifier, name, path, version});
  }
  void processEnded(uint64_t pid) override {
    checkNoCacheLock("processEnded");
    std::lock_guard<std::mutex> g(processMu_);
    processesEnded_.push_back(pid);
  }
  std::vector<ProcessImageNote> processImages() {
    std::lock_guard<std::mutex> g(processMu_);
    return processImages_;
  }
  std::vector<uint64_t> processesEnded() {
    std::lock_guard<std::mutex> g(processMu_);
    return processesEnded_;
  }

  void networkChanged() override { ++networkChanges; }
  std::atomic<int> networkChanges{0};

  // --- flow events ---
  diags::FlowEventRecord* createFlowEvent(const char* remoteName, const char16_t* ruleName,
                                          const char16_t* profileName) override {
    checkLockHeld("createFlowEvent", true);
    ++created;
    if (refuseRecords.load()) return nullptr;
    auto* made = new Made{};
    made->record.type = diags::kDiagsEventFlow;
    made->record.fixedLength = diags::kDiagsFlowEventFixedLength;
    made->record.totalLength = diags::kDiagsFlowEventFixedLength;
    made->remoteName = remoteName ? remoteName : "";
    made->ruleName = ruleName ? ruleName : u"";
    made->profileName = profileName ? profileName : u"";
    std::lock_guard<std::mutex> g(mu_);
    made_[&made->record] = made;
    return &made->record;
  }
  void postEvent(diags::FlowEventRecord* record, uint32_t indicate) override {
    if (record) {
      checkLockHeld("postEvent", true);
      std::lock_guard<std::mutex> g(mu_);
      const auto it = made_.find(record);
      if (it == made_.end()) {
        ADD_FAILURE() << "postEvent of a record this manager did not make";
      } else {
        Made* made = it->second;
        posted_.push_back(PostedFlowEvent{made->record, made->remoteName, made->ruleName, made->profileName});
        made_.erase(it);
        delete made;
      }
    }
    if (indicate) {
      checkLockHeld("the flush", false);
      ++flushes;
    }
  }
  bool isFlowCollectionActive() override { return collectionActive.load(); }
  bool collectBlockedFlows() override { return blockedFlows.load(); }
  uint32_t dataFlowCollection() override { return collectionMode.load(); }
  uint32_t policyDataFlowCollection() override { return policyCollectionMode.load(); }

  std::atomic<bool> collectionActive{false};
  std::atomic<bool> blockedFlows{false};
  std::atomic<uint32_t> collectionMode{diags::kFlowCollectionAll};
  std::atomic<uint32_t> policyCollectionMode{diags::kFlowCollectionNoOverride};
  std::atomic<bool> refuseRecords{false};  // createFlowEvent answers null
  std::atomic<int> created{0};
  std::atomic<int> flushes{0};
  // The number of flow locks the calling thread holds; null: not checked.
  std::function<uint32_t()> flowLocksHeld;

  std::vector<PostedFlowEvent> posted() {
    std::lock_guard<std::mutex> g(mu_);
    return posted_;
  }
  // The posted records of one kind (0 Open, 1 Status, 2 Close, 3 Block).
  std::vector<diags::FlowEventRecord> postedOfKind(uint32_t kind) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<diags::FlowEventRecord> out;
    for (const PostedFlowEvent& p : posted_) {
      if (p.record.kind == kind) out.push_back(p.record);
    }
    return out;
  }
  void clearPosted() {
    std::lock_guard<std::mutex> g(mu_);
    posted_.clear();
  }

  void policyRulesetChanged(const char* name, uint32_t storeFlag) override {
    std::lock_guard<std::mutex> g(mu_);
    rulesets_.emplace_back(name ? name : "", storeFlag);
  }
  void policyConnectorGroups(const PolicyBlob* policy) override {
    std::lock_guard<std::mutex> g(mu_);
    connectorGroupReports_.push_back(policy);
  }
  // (name, store flag) of each rule-set notification.
  std::vector<std::pair<std::string, uint32_t>> rulesets() {
    std::lock_guard<std::mutex> g(mu_);
    return rulesets_;
  }
  // The policy of each connector-group report.
  std::vector<const PolicyBlob*> connectorGroupReports() {
    std::lock_guard<std::mutex> g(mu_);
    return connectorGroupReports_;
  }

  // --- peer-change notices: (identity, address, value 1, value 2) of each ---
  struct PeerAddressChange {
    uint64_t identity;
    SilSockAddress address;
    uint64_t value1;
    uint64_t value2;
  };
  void peerAddressChanged(uint64_t identity, const SilSockAddress& address, uint64_t value1,
                          uint64_t value2) override {
    std::lock_guard<std::mutex> g(mu_);
    peerAddressChanges_.push_back({identity, address, value1, value2});
  }
  std::vector<PeerAddressChange> peerAddressChanges() {
    std::lock_guard<std::mutex> g(mu_);
    return peerAddressChanges_;
  }

  // --- the session core's settings handler: each changed setting as the
  // diagnostic event manager and the reporting controller were told ---
  void settingChanged(uint32_t id) override {
    std::lock_guard<std::mutex> g(mu_);
    settingsChanged_.push_back(id);
  }
  void reportingPostDynamicSettingsChanged(uint32_t id) override {
    std::lock_guard<std::mutex> g(mu_);
    reportingSettingsChanged_.push_back(id);
  }
  std::vector<uint32_t> settingsChanged() {
    std::lock_guard<std::mutex> g(mu_);
    return settingsChanged_;
  }
  std::vector<uint32_t> reportingSettingsChanged() {
    std::lock_guard<std::mutex> g(mu_);
    return reportingSettingsChanged_;
  }
  // --- the session core's other notifications and the manager's settings,
  // as one line each ("state 3", "identity 4 1 name 0", "collectFlows 1") ---
  void connectionStateChanged(uint32_t state) override {
    note("state " + std::to_string(state));
    if (onConnectionState) onConnectionState(state);
  }
  // Runs inside each connection-state report (set by the test before the report).
  std::function<void(uint32_t)> onConnectionState;
  void deviceInfoSent(const void*, uint32_t length) override { note("deviceInfo " + std::to_string(length)); }
  void userCleared() override { note("userCleared"); }
  void identityChanged(uint32_t kind, uint8_t device, const char* name, uint32_t index) override {
    note("identity " + std::to_string(kind) + " " + std::to_string(device) + " " + (name ? name : "") + " " +
         std::to_string(index));
  }
  void reportSessionStatistics() override { note("statistics"); }
  void recordCode10(uint32_t value) override { note("code10 " + std::to_string(value)); }
  void recordCode12(uint32_t value) override { note("code12 " + std::to_string(value)); }
  void setCollectFlows(bool on) override { note("collectFlows " + std::to_string(on)); }
  void setCollectBlockedFlows(bool on) override { note("collectBlockedFlows " + std::to_string(on)); }
  void setDataFlowCollection(uint32_t mode) override { note("dataFlowCollection " + std::to_string(mode)); }
  void setReportingInterval(uint64_t ms) override { note("reportingInterval " + std::to_string(ms)); }
  std::vector<std::string> notes() {
    std::lock_guard<std::mutex> g(mu_);
    return notes_;
  }
  void note(std::string line) {
    std::lock_guard<std::mutex> g(mu_);
    notes_.push_back(std::move(line));
  }
  std::vector<std::string> notes_;

  std::vector<PeerAddressChange> peerAddressChanges_;
  std::vector<uint32_t> settingsChanged_;
  std::vector<uint32_t> reportingSettingsChanged_;

  // --- engine host: power state and diagnostic event collection ---
  void powerStateChanged(uint32_t state) override {
    std::lock_guard<std::mutex> g(mu_);
    powerStates_.push_back(state);
  }
  std::vector<uint32_t> powerStates() {
    std::lock_guard<std::mutex> g(mu_);
    return powerStates_;
  }
  Status diagsStart(uint64_t* startId) override {
    *startId = ++diagsStarts;
    return kStatusSuccess;
  }
  void diagsStop(uint64_t startId, bool) override { lastDiagsStop = startId; }
  std::atomic<uint64_t> diagsStarts{0};
  std::atomic<uint64_t> lastDiagsStop{0};

  // The policy trigger pass's side actions: the last flow-data scope and the
  // test requests ("diagnostics:<comment>" / "bandwidth:<comment>").
  std::atomic<uint32_t> flowDataScope{0};
  void setFlowDataScope(uint32_t scope) override { flowDataScope = scope; }
  void reportingRunDiagnosticTest(const char* comment) override {
    std::lock_guard<std::mutex> g(mu_);
    testRequests_.push_back(std::string("diagnostics:") + (comment ? comment : ""));
  }
  void reportingRunBandwidthTest(const char* comment) override {
    std::lock_guard<std::mutex> g(mu_);
    testRequests_.push_back(std::string("bandwidth:") + (comment ? comment : ""));
  }
  std::vector<std::string> testRequests() {
    std::lock_guard<std::mutex> g(mu_);
    return testRequests_;
  }

 private:
  struct Made {
    diags::FlowEventRecord record;
    std::string remoteName;
    std::u16string ruleName;
    std::u16string profileName;
  };

  void checkLockHeld(const char* what, bool wanted) {
    if (!flowLocksHeld) return;
    const bool held = flowLocksHeld() != 0;
    if (held != wanted) {
      ADD_FAILURE() << what << (wanted ? " was called without the flow lock" : " was called with a flow lock held");
    }
  }

  std::mutex mu_;
  std::map<const void*, Made*> made_;  // made and not yet posted
  std::vector<PostedFlowEvent> posted_;
  std::vector<std::pair<std::string, uint32_t>> rulesets_;
  std::vector<const PolicyBlob*> connectorGroupReports_;
  std::vector<uint32_t> powerStates_;
  std::vector<std::string> testRequests_;
 private:
  void checkNoCacheLock(const char* what) {
    if (cacheLocksHeld && cacheLocksHeld() != 0) ADD_FAILURE() << what << " was called with a cache lock held";
  }
  std::mutex processMu_;
  std::vector<ProcessImageNote> processImages_;
  std::vector<uint64_t> processesEnded_;
};

}  // namespace krv::testing
