#include "base/devcaps/device_capabilities.h"

#include <cstdio>
#include <iterator>
#include <ctime>
#include <exception>
#include <nlohmann/json.hpp>

#include "base/text/secure_string.h"

namespace {

enum class Kind { kNumber, kText, kBytes, kTime, kVersion, kOs, kPower };

struct RecordType {
  uint16_t type;
  Kind kind;
  const char* key;
};

constexpr RecordType kRecordTypes[] = {
    {1, Kind::kOs, nullptr},
    {2, Kind::kText, "osAdditional"},
    {3, Kind::kNumber, "dockInfo"},
    {4, Kind::kPower, nullptr},
    {5, Kind::kText, "friendlyName"},
    {6, Kind::kText, "machineName"},
    {7, Kind::kVersion, "krVersion"},
    {8, Kind::kBytes, "dhcpReqInfo"},
    {9, Kind::kText, "ssid"},
    {10, Kind::kBytes, "apMac"},
    {11, Kind::kBytes, "uniqueId"},
    {14, Kind::kNumber, "complianceLevel"},
    {15, Kind::kText, "complianceDesc"},
    {16, Kind::kNumber, "debugAvFw"},
    {17, Kind::kTime, "pollTime"},
    {18, Kind::kText, "popAddress"},
    {19, Kind::kText, "popInterface"},
    {20, Kind::kNumber, "interfaceSpeed"},
    {21, Kind::kText, "osServicePack"},
    {22, Kind::kText, "osSubPlatform"},
    {23, Kind::kNumber, "debugApm"},
    {24, Kind::kNumber, "debugInterface"},
    {25, Kind::kNumber, "auOptions"},
    {26, Kind::kNumber, "technology"},
    {27, Kind::kText, "policyRulesetName"},
    {28, Kind::kText, "nacRulesetName"},
    {30, Kind::kText, "dhcpHostName"},
    {31, Kind::kNumber, "popInterfaceType"},
    {32, Kind::kNumber, "variation"},
    {257, Kind::kNumber, "avInstance"},
    {258, Kind::kNumber, "avType"},
    {260, Kind::kNumber, "avRtpEnabled"},
    {261, Kind::kNumber, "avThreatFree"},
    {262, Kind::kNumber, "avExpired"},
    {263, Kind::kText, "avProduct"},
    {264, Kind::kText, "avVersion"},
    {265, Kind::kText, "avBrand"},
    {266, Kind::kText, "avEngine"},
    {267, Kind::kText, "avVirusDefServer"},
    {268, Kind::kText, "avVirusDefVersion"},
    {269, Kind::kTime, "avVirusDefDate"},
    {270, Kind::kTime, "avLastScan"},
    {271, Kind::kTime, "avExpirationDate"},
    {272, Kind::kText, "avThreatLogData"},
    {273, Kind::kNumber, "avInstalled"},
    {274, Kind::kTime, "avThreatLogTime"},
    {385, Kind::kNumber, "fwInstance"},
    {386, Kind::kNumber, "fwInstalled"},
    {387, Kind::kText, "fwBrand"},
    {388, Kind::kText, "fwProduct"},
    {389, Kind::kText, "fwVersion"},
    {390, Kind::kNumber, "fwRunning"},
    {511, Kind::kText, "sdkVersion"},
    {513, Kind::kText, "file"},
    {769, Kind::kBytes, "externalTrigger"},
    {1025, Kind::kBytes, "registry"},
    {2050, Kind::kText, "auPatch"},
    {32769, Kind::kNumber, "serialNumber"},
};

constexpr const char* kOsKeys[] = {"oSPlatform",   "oSMajorVersion",        "oSMinorVersion",
                                   "oSBuild",      "processorArchitecture", "processorType"};
constexpr const char* kPowerKeys[] = {"aCLineStatus", "batteryFlag", "batteryLifePercent", "batteryLifetime",
                                      "batteryFullLifetime"};

const RecordType* findType(uint16_t type) {
  for (const RecordType& t : kRecordTypes) {
    if (t.type == type) return &t;
  }
  return nullptr;
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) { return uint32_t{le16(p)} | (uint32_t{le16(p + 2)} << 16); }
int64_t le64(const uint8_t* p) { return static_cast<int64_t>(uint64_t{le32(p)} | (uint64_t{le32(p + 4)} << 32)); }

// The value bytes each kind needs; shorter records are skipped.
size_t neededLength(Kind kind) {
  switch (kind) {
    case Kind::kNumber: return 4;
    case Kind::kTime: return 8;
    case Kind::kVersion: return 12;
    case Kind::kOs: return 4 * std::size(kOsKeys);
    case Kind::kPower: return 4 * std::size(kPowerKeys);
    case Kind::kText:
    case Kind::kBytes: return 1;
  }
  return 1;
}

// UTF-16LE units up to the first NUL unit, or to the record's end.
std::string textOf(const uint8_t* value, size_t length) {
  std::u16string units;
  for (size_t i = 0; i + 1 < length; i += 2) {
    const char16_t unit = le16(value + i);
    if (unit == 0) break;
    units.push_back(unit);
  }
  Status status = kStatusSuccess;
  std::string text = utf16ToStdString(units.data(), units.size(), &status);
  return failed(status) ? std::string() : text;
}

std::string versionOf(const uint8_t* value) {
  char text[40];
  std::snprintf(text, sizeof text, "%u.%02u.%u", le32(value), le32(value + 4), le32(value + 8));
  return text;
}

void setMembers(nlohmann::json& doc, const RecordType& t, const uint8_t* value, size_t length) {
  switch (t.kind) {
    case Kind::kNumber: doc[t.key] = le32(value); break;
    case Kind::kText: doc[t.key] = textOf(value, length); break;
    case Kind::kBytes: doc[t.key] = formatBytesHex(value, length); break;
    case Kind::kTime: doc[t.key] = formatLocalTime(le64(value)); break;
    case Kind::kVersion: doc[t.key] = versionOf(value); break;
    case Kind::kOs:
      for (size_t i = 0; i < std::size(kOsKeys); ++i) doc[kOsKeys[i]] = le32(value + 4 * i);
      break;
    case Kind::kPower:
      for (size_t i = 0; i < std::size(kPowerKeys); ++i) doc[kPowerKeys[i]] = le32(value + 4 * i);
      break;
  }
}

constexpr char kBareDocument[] = "{\"_type\":\"devcaps\"}";

}  // namespace

std::string buildDeviceCapabilitiesJson(const void* records, size_t length) {
  try {
    nlohmann::json doc = nlohmann::json::object();
    doc["_type"] = "devcaps";
    const auto* stream = static_cast<const uint8_t*>(records);
    for (size_t offset = 0; stream && offset <= length && length - offset >= 4;) {
      const uint16_t type = le16(stream + offset);
      const size_t valueLength = le16(stream + offset + 2);
      const uint8_t* value = stream + offset + 4;
      const size_t available = length - offset - 4;
      offset += 4 + valueLength;
      if (valueLength == 0 || valueLength > available) continue;  // empty, or runs past the stream
      const RecordType* t = findType(type);
      if (!t || valueLength < neededLength(t->kind)) continue;
      setMembers(doc, *t, value, valueLength);
    }
    // Text that is not valid UTF-8 (a lone low surrogate converts to such
    // bytes) is written with U+FFFD in its place.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return kBareDocument;
  }
}

std::string formatBytesHex(const uint8_t* bytes, size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  if (!bytes || count == 0) return text;
  text.reserve(count * 3);
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) text.push_back(' ');
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return text;
}

std::string formatLocalTime(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  if (!localtime_r(&t, &local)) return std::string();
  char text[64];
  const size_t n = std::strftime(text, sizeof text, "%m-%d-%Y %H:%M:%S", &local);
  return std::string(text, n);
}
