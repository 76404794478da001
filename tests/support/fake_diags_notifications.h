// The one test double of reporting's diagnostics notifications: counts the
// network-change notifications and records the policy notifications (rule
// set names, policies reported for their connector groups). Installs itself
// for its lifetime. Safe for concurrent use. Header only.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "reporting/diags/diags_notifications.h"

namespace krv::testing {

class FakeDiagsNotifications final : public diags::Notifications {
 public:
  FakeDiagsNotifications() { diags::setNotifications(this); }
  ~FakeDiagsNotifications() override { diags::setNotifications(nullptr); }
  FakeDiagsNotifications(const FakeDiagsNotifications&) = delete;
  FakeDiagsNotifications& operator=(const FakeDiagsNotifications&) = delete;

  void networkChanged() override { ++networkChanges; }
  std::atomic<int> networkChanges{0};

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

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, uint32_t>> rulesets_;
  std::vector<const PolicyBlob*> connectorGroupReports_;
};

}  // namespace krv::testing
