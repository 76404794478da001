// TessaruClientState and LocationState: the state of the client between
// samples (connection state, who is logged on, session, groups and addresses
// the server assigned, adapters, policy rule set, battery, sleep,
// compliance) and the device's location. The event dispatcher owns the one
// current instance of each, changes them field by field on its serial queue
// and hands copies to the accumulator, whose field sets report them.
//
// The four static values of TessaruClientState come from KRVSystemInfo on
// first read (under a once-only initialisation) and never change; any
// thread may read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "reporting/model/tessaru_connection_state.h"
#include "support/text/date.h"

namespace krv::reporting {

struct TessaruClientState {
  // Every field empty, sleep false, deviceName from KRVSystemInfo.
  TessaruClientState();

  std::optional<TessaruConnectionState> tessaruState;
  std::optional<std::string> user;
  std::optional<std::string> sessionId;
  std::optional<std::string> deviceAuthId;
  std::optional<std::string> userGroup;
  std::optional<std::string> deviceGroup;
  std::optional<std::string> vipAddress;
  std::optional<std::string> popAddress;
  std::optional<uint32_t> tessaruInterfaceIndex;  // the tunnel's own adapter
  std::optional<uint32_t> activeAdapterIndex;     // the active physical adapter
  std::optional<int64_t> disconnectReason;
  std::optional<std::string> policyRuleset;
  std::optional<int64_t> batteryPercent;
  std::optional<std::string> powerSource;
  std::optional<std::string> deviceName;
  bool sleep = false;
  std::optional<support::Date> sleepStartTime;
  std::optional<std::string> seCompliance;

  // True exactly when sleepStartTime is set.
  bool isSleeping() const { return sleepStartTime.has_value(); }

  // KRVSystemInfo's clientVersion (an absent one reads as ""), osName,
  // osVersion, model and manufacturer, read once per process.
  static const std::string& tessaruClientVersion();
  static const std::optional<std::string>& osName();
  static const std::optional<std::string>& osVersion();
  static const std::optional<std::string>& deviceModel();
  static const std::optional<std::string>& deviceManufacturer();
};

// The location-authorization status codes of the platform.
constexpr int32_t kLocationNotDetermined = 0;
constexpr int32_t kLocationRestricted = 1;
constexpr int32_t kLocationDenied = 2;
constexpr int32_t kLocationAuthorizedAlways = 3;
constexpr int32_t kLocationAuthorizedWhenInUse = 4;

struct LocationState {
  LocationState() = default;
  LocationState(bool collecting, int32_t permission, bool current, std::optional<double> latitude,
                std::optional<double> longitude, std::optional<double> accuracy)
      : isCollectingLocation(collecting),
        locationPermission(permission),
        locationIsCurrent(current),
        lat(latitude),
        lon(longitude),
        accuracyMeters(accuracy) {}

  bool isCollectingLocation = false;
  int32_t locationPermission = kLocationNotDetermined;
  bool locationIsCurrent = false;
  std::optional<double> lat;
  std::optional<double> lon;
  std::optional<double> accuracyMeters;
};

}  // namespace krv::reporting
