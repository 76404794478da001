// KRVContentFilterManager: the settings a content-filter run takes from the
// filter configuration's vendor dictionary (the applications that may always
// pass, whether to block while the tunnel is down), the back-off multiple of
// the connect notification, the time stamp format of flow records and the
// logger the manager writes its messages to.
//
// The vendor dictionary is outside input: keys are matched in any letter
// case, values that are not strings are ignored. The verdict chain
// (content_filter_manager_osx.h) derives from this class. Owned by the
// filter data provider for one run of the filter.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "system_vpn/filter_flow.h"
#include "platform/plist/property_list.h"

namespace krv::filter {

// The time stamp of flow records: "yyyy/MM/dd HH:mm:ss:SSS" on the local
// clock (24-hour clock), from nanoseconds since 1970.
std::string formatFlowRecordTime(int64_t wallNs);

// One line describing a vendor dictionary for the log: "{key = value; ...}"
// with string values quoted and other values by their type.
std::string describeVendorConfiguration(const platform::PlistValue::Dictionary& vendor);

class KRVContentFilterManager {
 public:
  using Logger = std::function<void(const std::string& message)>;

  // Starts from the initial values and applies the configuration's vendor
  // dictionary.
  KRVContentFilterManager(const netext::FilterConfiguration& settings, Logger logger);
  virtual ~KRVContentFilterManager() = default;
  KRVContentFilterManager(const KRVContentFilterManager&) = delete;
  KRVContentFilterManager& operator=(const KRVContentFilterManager&) = delete;

  // Logs the dictionary's description, then applies "appwhitelist" and
  // "blockifnotconnected" (any letter case; a later key of the same meaning
  // in the dictionary's order wins). Null changes nothing.
  void processVendorConfiguration(const platform::PlistValue::Dictionary* vendor);

  void start();
  void stop();

  bool blockIfNotConnected() const { return blockIfNotConnected_; }
  // Lowercase identifiers; nothing when no vendor dictionary named any.
  const std::optional<std::set<std::string>>& whitelistedApps() const { return whitelistedApps_; }
  uint32_t notifyBackoffMultiple() const { return notifyBackoffMultiple_; }

 protected:
  void log(const std::string& message) const;

  bool blockIfNotConnected_ = false;
  uint32_t notifyBackoffMultiple_ = 0;  // minutes; guarded by the chain's back-off lock
  std::optional<std::set<std::string>> whitelistedApps_;
  Logger logger_;
};

}  // namespace krv::filter
