// The continuous field sets: the current value of some state, which holds
// until a later event changes it. The accumulator builds one from the client
// state, the location, the adapters, an application start, a connector group
// or the bandwidth-test flag, converts it with toDictionary and drops it.
// Field names are wire format: the server receives them as the keys of an
// event's "fields" (behind the accumulator's prefix for adapters, groups and
// applications), so each is spelled exactly as declared (m_user, bw_testing,
// oscn, csta).
//
// Adapter field sets always convert with every key (absent fields as null),
// whatever prefix or flag they are given: 7 keys for a wired adapter, 15 for
// Wi-Fi, 10 for cellular. The others leave absent fields out when converted
// without includeNulls, as the accumulator converts them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reporting/model/adapter_info.h"
#include "reporting/model/client_state.h"
#include "reporting/model/sample_fields_base.h"

namespace krv::reporting {

enum class ConnectionStatus { connected, disconnected };
// "Connected" and "Disconnected".
std::string_view rawValue(ConnectionStatus status);
// Exact (case-sensitive) match of a raw value; nothing for any other text.
std::optional<ConnectionStatus> connectionStatusFromRawValue(std::string_view text);

// One adapter, or several of one type reported under one prefix.
class ContinuousAdapterFieldsBase : public SampleFieldsBase {
 public:
  // With `emptyFields` every field stays absent: the event that clears an
  // adapter that disappeared.
  ContinuousAdapterFieldsBase(const std::vector<KRVAdapterInfo>& adapters, const std::optional<std::string>& groupName,
                              bool emptyFields);

  // A Wi-Fi, wired or cellular field set by the first adapter's type;
  // nothing for an empty list, adapters of different types, or another type.
  static std::unique_ptr<ContinuousAdapterFieldsBase> continuousFieldsForAdapter(
      const std::vector<KRVAdapterInfo>& adapters, const std::optional<std::string>& groupName, bool emptyFields);

  // Ignores both arguments: no prefix, nulls included.
  FieldsDictionary toDictionary(const std::optional<std::string>& prefix, bool includeNulls) const override;

  std::optional<std::string> id;
  std::optional<std::string> manu;
  std::optional<std::string> model;
  std::optional<std::string> oscn;
  std::optional<std::string> address;
  std::optional<std::string> mac;
  std::optional<std::string> csta;

 protected:
  void ownFields(FieldTable& table) const override { adapterFields(table); }
  void adapterFields(FieldTable& table) const;
};

// Wired and other adapters (type 1); no fields of its own.
class ContinuousNicFields : public ContinuousAdapterFieldsBase {
 public:
  using ContinuousAdapterFieldsBase::ContinuousAdapterFieldsBase;

 protected:
  void ownFields(FieldTable&) const override {}
  void directBaseFields(FieldTable& table) const override { adapterFields(table); }
};

// A Wi-Fi adapter (type 2): the details of the first adapter.
class ContinuousWiFiFields : public ContinuousAdapterFieldsBase {
 public:
  ContinuousWiFiFields(const std::vector<KRVAdapterInfo>& adapters, const std::optional<std::string>& groupName,
                       bool emptyFields);

  std::optional<std::string> ssid;
  std::optional<std::string> bssid;
  std::optional<bool> security;
  std::optional<int64_t> rssi;  // absent when 0
  std::optional<bool> enabled;
  std::optional<int64_t> channel;  // 0 is kept
  std::optional<std::string> radio;
  std::optional<std::string> auth;

 protected:
  void ownFields(FieldTable& table) const override;
  void directBaseFields(FieldTable& table) const override { adapterFields(table); }
};

// A cellular adapter (type 0). Nothing sets its own fields: they are null in
// every cellular event.
class ContinuousWWANFields : public ContinuousAdapterFieldsBase {
 public:
  using ContinuousAdapterFieldsBase::ContinuousAdapterFieldsBase;

  std::optional<std::string> tech;
  std::optional<std::string> radio;
  std::optional<bool> sa;

 protected:
  void ownFields(FieldTable& table) const override;
  void directBaseFields(FieldTable& table) const override { adapterFields(table); }
};

// One application start; the accumulator sets the fields.
class ContinuousAppEventFields : public SampleFieldsBase {
 public:
  std::optional<std::string> name;
  std::optional<std::string> friendly;
  std::optional<std::string> path;
  std::optional<std::string> version;

 protected:
  void ownFields(FieldTable& table) const override;
};

// Whether a bandwidth test runs: true, or absent (no key at all).
class ContinuousBandwidthFields : public SampleFieldsBase {
 public:
  ContinuousBandwidthFields() = default;
  explicit ContinuousBandwidthFields(bool testInProgress);

  std::optional<bool> bw_testing;

 protected:
  void ownFields(FieldTable& table) const override;
};

// One connector group; the accumulator sets the fields.
class ContinuousConnectorGroupFields : public SampleFieldsBase {
 public:
  std::optional<std::string> name;
  std::optional<std::string> id;

 protected:
  void ownFields(FieldTable& table) const override;
};

// The device location, coordinates rounded to 7 decimal places and the
// accuracy to 2 (a tie away from zero).
class ContinuousLocationFields : public SampleFieldsBase {
 public:
  static constexpr int coordinateDecimalPlaces = 7;
  static constexpr int accuracyDecimalPlaces = 2;

  explicit ContinuousLocationFields(const LocationState& location);

  bool noloc = true;
  std::optional<std::string> locPermission;
  std::optional<bool> current;
  std::optional<support::Decimal> accm;
  std::optional<support::Decimal> lat;
  std::optional<support::Decimal> lon;

  // "NotDetermined", "Denied" (restricted or denied), "Authorized" (always),
  // else the code in decimal.
  static std::string permissionText(int32_t status);

 protected:
  void ownFields(FieldTable& table) const override;
};

// The state of the client and its tunnel session.
class ContinuousTessaruFields : public SampleFieldsBase {
 public:
  ContinuousTessaruFields(const TessaruClientState& state, const std::optional<std::string>& tessaruAdapterPrefix,
                          const std::optional<std::string>& activeAdapterPrefix);

  std::optional<std::string> m_user;
  std::optional<std::string> tessaruDevAuthIdentity;
  std::optional<std::string> m_device;
  std::optional<std::string> tessaruClientVersion;
  std::optional<std::string> tessaruSession;
  std::optional<std::string> tessaruUserGroup;
  std::optional<std::string> tessaruDeviceGroup;
  std::optional<std::string> tessaruAdapter;
  std::optional<std::string> tessaruState;
  std::optional<int64_t> tessaruDisconnectReason;
  std::optional<std::string> tessaruPop;
  std::optional<std::string> vip;
  std::optional<std::string> osver;
  std::optional<std::string> plat;
  std::optional<std::string> manu;
  std::optional<std::string> model;
  std::optional<std::string> activeAdapter;
  std::optional<std::string> powerSource;
  std::optional<int64_t> battPercent;
  std::optional<bool> sleep;
  std::optional<std::string> policyRuleset;
  std::optional<std::string> seCompliance;

 protected:
  void ownFields(FieldTable& table) const override;
};

}  // namespace krv::reporting
