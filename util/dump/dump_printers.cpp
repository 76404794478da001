#include "util/dump/dump_printers.h"

#include <cstring>
#include <vector>

namespace {

constexpr DevCapsAttributeRow kDevCapsAttributes[] = {
    {2, "OS_ADDITIONAL", kDevCapsText},
    {5, "FRIENDLY_NAME", kDevCapsText},
    {6, "MACHINE_NAME", kDevCapsText},
    {30, "DHCP_HOST_NAME", kDevCapsText},
    {9, "SSID", kDevCapsText},
    {15, "COMPLIANCE_DESCR", kDevCapsText},
    {18, "POP_ADDRESS", kDevCapsText},
    {19, "INTERFACE", kDevCapsText},
    {21, "OS_SERVICE_PACK", kDevCapsText},
    {22, "OS_SUBPLATFORM", kDevCapsText},
    {27, "POLICY_RULESET_NAME", kDevCapsText},
    {28, "NAC_RULESET_NAME", kDevCapsText},
    {263, "AV_PRODUCT", kDevCapsText},
    {264, "AV_VERSION", kDevCapsText},
    {265, "AV_BRAND", kDevCapsText},
    {266, "AV_ENGINE_VERSION", kDevCapsText},
    {267, "AV_VIRUS_DEF_SERVER", kDevCapsText},
    {268, "AV_VIRUS_DEF_VERSION", kDevCapsText},
    {272, "AV_THREAT_LOG_DATA", kDevCapsText},
    {387, "FW_BRAND", kDevCapsText},
    {388, "FW_PRODUCT", kDevCapsText},
    {389, "FW_VERSION", kDevCapsText},
    {511, "AV_SDK_VER", kDevCapsText},
    {513, "FILE", kDevCapsText},
    {2050, "AU_PATCH", kDevCapsText},
    {3, "DOCK_INFO", kDevCapsHexNumber},
    {14, "COMPLIANCE_LEVEL", kDevCapsHexNumber},
    {16, "DEBUG_AV_FW", kDevCapsHexNumber},
    {20, "INTERFACE_SPEED", kDevCapsHexNumber},
    {23, "DEBUG_APM", kDevCapsHexNumber},
    {24, "DEBUG_INTERFACE", kDevCapsHexNumber},
    {25, "AU_OPTIONS", kDevCapsHexNumber},
    {26, "TECHNOLOGY", kDevCapsHexNumber},
    {32, "VARIATION", kDevCapsHexNumber},
    {32769, "SERIAL_NUMBER", kDevCapsHexNumber},
    {257, "AV_INSTANCE", kDevCapsHexNumber},
    {258, "AV_TYPE", kDevCapsHexNumber},
    {385, "FW_INSTANCE", kDevCapsHexNumber},
    {1, "OS_INFO", kDevCapsBytes},
    {4, "POWER_INFO", kDevCapsBytes},
    {7, "KR_VERSION", kDevCapsBytes},
    {8, "DHCP_REQ_INFO", kDevCapsBytes},
    {10, "AP_MAC", kDevCapsBytes},
    {12, "REPLACE_SYSINFO", kDevCapsBytes},
    {13, "REPLACE_APMINFO", kDevCapsBytes},
    {256, "REPLACE_AV_FW", kDevCapsBytes},
    {512, "REPLACE_FILE", kDevCapsBytes},
    {1024, "REPLACE_REGISTRY", kDevCapsBytes},
    {1025, "REGISTRY", kDevCapsBytes},
    {2049, "REPLACE_WMI", kDevCapsBytes},
    {260, "AV_RTP_ENABLED", kDevCapsBoolean},
    {261, "AV_THREATFREE", kDevCapsBoolean},
    {262, "AV_EXPIRED", kDevCapsBoolean},
    {273, "AV_INSTALLED", kDevCapsBoolean},
    {386, "FW_INSTALLED", kDevCapsBoolean},
    {390, "FW_RUNNING", kDevCapsBoolean},
    {769, "EXTERNAL_TRIGGER", kDevCapsNameValue},
    {17, "DEBUG_POLL_TIME", kDevCapsTime},
    {269, "AV_VIRUS_DEF_DATE", kDevCapsTime},
    {270, "AV_LAST_SCAN", kDevCapsTime},
    {271, "AV_EXPIRATION_DATE", kDevCapsTime},
    {274, "AV_THREAT_LOG_TIME", kDevCapsTime},
};
static_assert(std::size(kDevCapsAttributes) == 62);

uint16_t loadU16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint32_t loadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The UTF-16 units of `bytes` (unaligned) up to the first zero unit; `used`
// receives the bytes consumed including that unit when there is one.
std::vector<char16_t> wideUnits(const uint8_t* bytes, size_t length, size_t* used) {
  std::vector<char16_t> units;
  size_t i = 0;
  for (; i + 2 <= length; i += 2) {
    const char16_t unit = loadU16(bytes + i);
    if (unit == 0) {
      i += 2;
      break;
    }
    units.push_back(unit);
  }
  if (used) *used = i;
  return units;
}

void writeWide(DumpTextWriter w, void* c, const uint8_t* bytes, size_t length, size_t* used = nullptr) {
  const std::vector<char16_t> units = wideUnits(bytes, length, used);
  dumpUtf16Text(w, c, units.data(), units.size());
}

// A fixed text field: up to its NUL or its size.
std::string fixedText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

}  // namespace

const DevCapsAttributeRow* devCapsAttribute(uint16_t id) {
  for (const DevCapsAttributeRow& row : kDevCapsAttributes) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

size_t devCapsAttributeCount() { return std::size(kDevCapsAttributes); }

void dumpDeviceCapabilities(DumpTextWriter w, void* c, const uint8_t* attributes, size_t length) {
  if (attributes == nullptr || length < 4) return;
  size_t offset = 0;
  while (offset + 4 <= length) {
    const uint16_t id = loadU16(attributes + offset);
    const size_t valueLength = loadU16(attributes + offset + 2);
    if (valueLength > length - offset - 4) return;  // the value runs past the buffer
    const uint8_t* value = attributes + offset + 4;
    offset += valueLength + 4;
    const DevCapsAttributeRow* row = devCapsAttribute(id);
    if (row == nullptr) continue;
    dumpPrintf(w, c, "devcaps->%s: ", row->name);
    switch (row->kind) {
      case kDevCapsText:
        if (valueLength >= 2) writeWide(w, c, value, valueLength);
        break;
      case kDevCapsHexNumber:
        if (valueLength >= 4) dumpPrintf(w, c, "0x%08x", loadU32(value));
        break;
      case kDevCapsBytes:
        dumpHexBytes(w, c, value, valueLength);
        break;
      case kDevCapsBoolean:
        if (valueLength >= 4) dumpWriteText(w, c, loadU32(value) != 0 ? "TRUE" : "FALSE");
        break;
      case kDevCapsNameValue: {
        size_t used = 0;
        writeWide(w, c, value, valueLength, &used);
        dumpWriteText(w, c, " = ");
        writeWide(w, c, value + used, valueLength - used);
        break;
      }
      case kDevCapsTime:
        if (valueLength == 8) {
          uint64_t seconds;
          std::memcpy(&seconds, value, sizeof seconds);
          dumpTimestamp(w, c, seconds);
        }
        break;
      default:
        dumpWriteText(w, c, "undefined(false)");
        break;
    }
    dumpWriteText(w, c, "\r\n");
  }
}

void dumpFailoverList(DumpTextWriter w, void* c, const DumpFailoverRecord* records, int32_t count) {
  if (records == nullptr || count < 1) {
    dumpWriteText(w, c, "\r\n");
    return;
  }
  char previous[32];
  std::memset(previous, 0xFF, sizeof previous);
  for (int32_t i = 0; i < count; ++i) {
    DumpFailoverRecord r;
    std::memcpy(&r, &records[i], sizeof r);
    const SilSockAddress address = r.address;
    if (std::memcmp(r.pid, previous, sizeof previous) == 0) {
      dumpWriteText(w, c, ";");
      dumpSocketAddress(w, c, &address);
      continue;
    }
    if (i != 0) dumpWriteText(w, c, "\r\n");
    dumpWriteText(w, c, "Qor->failover->pid: ");
    dumpWriteText(w, c, fixedText(r.pid, sizeof r.pid).c_str());
    dumpWriteText(w, c, "\r\n");
    if (r.zone != 0) dumpPrintf(w, c, "Qor->failover->Zone: %i\r\n", static_cast<int>(r.zone));
    if (r.isFailover == 1) dumpPrintf(w, c, "Qor->failover->isFailover: %i\r\n", 1);
    if (r.isLoadBalancer == 1) dumpPrintf(w, c, "Qor->failover->isLoadBalancer: %i\r\n", 1);
    const std::string dnsName = fixedText(r.dnsName, sizeof r.dnsName);
    if (!dnsName.empty()) {
      dumpWriteText(w, c, "Qor->failover->dnsName: ");
      dumpWriteText(w, c, dnsName.c_str());
      dumpWriteText(w, c, "\r\n");
    }
    dumpWriteText(w, c, "Qor->failover->addressList: ");
    dumpSocketAddress(w, c, &address);
    std::memcpy(previous, r.pid, sizeof previous);
  }
  dumpWriteText(w, c, "\r\n");
}
