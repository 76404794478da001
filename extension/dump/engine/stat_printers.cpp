#include "extension/dump/engine/stat_printers.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "adapter/packet_bridge/packet_bridge.h"
#include "proxy/flow/ip_fragment_table.h"
#include "sil/sock/socket.h"
#include "config/config_store.h"
#include "config/numbered_settings.h"
#include "config/server_setting_table.h"

namespace {

uint32_t loadWord(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

struct SettingEntry {
  uint32_t id;
  int32_t status;
  uint32_t length;
  const uint8_t* value;  // null for a negative status
};

// The entries of a blob whose entry table and values lie inside it; false
// when the table or a value runs past the end (the entries before stay).
bool settingEntries(std::span<const uint8_t> blob, std::vector<SettingEntry>* out) {
  if (blob.size() < 8) return false;
  const uint64_t count = loadWord(blob.data() + 4);
  if (count > (blob.size() - 8) / 12) return false;
  size_t valueAt = 8 + count * 12;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* e = blob.data() + 8 + i * 12;
    SettingEntry entry{loadWord(e), static_cast<int32_t>(loadWord(e + 4)), loadWord(e + 8), nullptr};
    if (entry.status >= 0) {
      if (entry.length > blob.size() - valueAt) return false;
      entry.value = blob.data() + valueAt;
      valueAt += entry.length;
    }
    out->push_back(entry);
  }
  return true;
}

bool sameInBase(const std::vector<SettingEntry>& base, const SettingEntry& entry) {
  for (const SettingEntry& b : base) {
    if (b.id == entry.id && b.status >= 0 && b.length == entry.length &&
        std::memcmp(b.value, entry.value, entry.length) == 0)
      return true;
  }
  return false;
}

void writeValue(DumpTextWriter w, void* c, const SettingEntry& entry) {
  if (entry.length == 4) {
    dumpPrintf(w, c, "0x%08x\r\n", loadWord(entry.value));
    return;
  }
  std::vector<char16_t> units;
  for (size_t i = 0; i + 2 <= entry.length; i += 2) {
    char16_t unit;
    std::memcpy(&unit, entry.value + i, 2);
    if (unit == 0) break;
    units.push_back(unit);
  }
  dumpUtf16Text(w, c, units.data(), units.size());
  dumpWriteText(w, c, "\r\n");
}

std::optional<std::vector<uint8_t>> readBlob(const char* valueName) {
  if (valueName == nullptr) return std::nullopt;
  uint32_t size = 0;
  if (krv::configGetBinary(nullptr, &size, valueName, nullptr, krv::ConfigScope::ProfileCurrentSubkey) != 0 || size == 0)
    return std::nullopt;
  std::vector<uint8_t> bytes(size);
  uint32_t capacity = size;
  if (krv::configGetBinary(bytes.data(), &capacity, valueName, nullptr, krv::ConfigScope::ProfileCurrentSubkey) != 0)
    return std::nullopt;
  bytes.resize(std::min(capacity, size));
  return bytes;
}

// The setting's text from the current form (user store first unless skipUser).
std::u16string readSettingText(uint32_t id, bool skipUser) {
  uint32_t count = 0;
  if (failed(krv::configReadNumberedSetting(id, nullptr, &count, skipUser)) && count == 0) return {};
  if (count == 0) return {};
  std::u16string text(count, u'\0');
  uint32_t capacity = count;
  if (failed(krv::configReadNumberedSetting(id, text.data(), &capacity, skipUser))) return {};
  text.resize(std::char_traits<char16_t>::length(text.c_str()));
  return text;
}

void dumpSettingsPerValue(DumpTextWriter w, void* c, bool overridePass, const char* prefix) {
  for (const krv::ServerSettingRow& row : krv::serverSettingTable()) {
    const bool encrypted = (row.flags & krv::kSettingEncrypted) != 0;
    const bool userScoped = (row.flags & krv::kSettingUserScoped) != 0;
    bool exists = krv::configHasNumberedSetting(row.id, true);
    std::u16string text;
    if (!encrypted) text = readSettingText(row.id, true);
    if (overridePass) {
      if (!userScoped) continue;
      const std::u16string global = text;
      exists = krv::configHasNumberedSetting(row.id, false);
      if (!encrypted) {
        text = readSettingText(row.id, false);
        if (text == global) continue;
      } else if (!exists) {
        continue;
      }
    }
    dumpPrintf(w, c, "%s->%s: ", prefix, row.name);
    if (encrypted && exists) {
      dumpWriteText(w, c, "***");
    } else if (!text.empty()) {
      dumpUtf16Text(w, c, text.data(), text.size());
    } else {
      dumpWriteText(w, c, "<NULL>");
    }
    dumpWriteText(w, c, "\r\n");
  }
}

bool printBridgeType(uint32_t type, const QzPacketBridge::Stats& s, void* context) {
  auto* target = static_cast<std::pair<DumpTextWriter, void*>*>(context);
  DumpTextWriter w = target->first;
  void* c = target->second;
  dumpPrintf(w, c, "%s\n", packetBridgeWorkTypeName(type));
  dumpPrintf(w, c, "    discarded             = %llu\n", static_cast<unsigned long long>(s.discarded));
  dumpPrintf(w, c, "    processed             = %llu\n", static_cast<unsigned long long>(s.processed));
  dumpPrintf(w, c, "    processed bytes       = %llu\n", static_cast<unsigned long long>(s.processedBytes));
  dumpPrintf(w, c, "    outstanding           = %u\n",
             static_cast<uint32_t>(s.queued) - static_cast<uint32_t>(s.processed));
  dumpPrintf(w, c, "    outstanding bytes     = %u\n",
             static_cast<uint32_t>(s.queuedBytes) - static_cast<uint32_t>(s.processedBytes));
  dumpPrintf(w, c, "    max outstanding       = %u\n", s.maxOutstanding);
  dumpPrintf(w, c, "    max bytes outstanding = %u\n", s.maxBytesOutstanding);
  return true;
}

void silSockLine(void* context, const char* text) {
  auto* target = static_cast<std::pair<DumpTextWriter, void*>*>(context);
  dumpWriteText(target->first, target->second, text);
}

}  // namespace

void dumpSettingBlob(DumpTextWriter w, void* c, std::span<const uint8_t> blob, std::span<const uint8_t> base,
                     bool overridePass, const char* prefix) {
  std::vector<SettingEntry> entries;
  (void)settingEntries(blob, &entries);  // a cut blob lists the entries before the cut
  std::vector<SettingEntry> baseEntries;
  const bool compare = overridePass && settingEntries(base, &baseEntries);
  for (const SettingEntry& e : entries) {
    if (e.status < 0) continue;
    const krv::ServerSettingRow* row = krv::serverSettingRow(e.id);
    if (row == nullptr) {
      dumpPrintf(w, c, "%s->%04x (Unknown): ", prefix, e.id);
    } else {
      if (overridePass && (row->flags & krv::kSettingUserScoped) == 0) continue;
      if (compare && sameInBase(baseEntries, e)) continue;
      dumpPrintf(w, c, "%s->%s: ", prefix, row->name);
      if ((row->flags & krv::kSettingEncrypted) != 0) {
        dumpWriteText(w, c, "***\r\n");
        continue;
      }
    }
    writeValue(w, c, e);
  }
}

void dumpSettingValues(DumpTextWriter w, void* c, const char* valueName, const char* baseValueName,
                       const char* prefix) {
  const bool overridePass = baseValueName != nullptr;
  const std::optional<std::vector<uint8_t>> blob = readBlob(valueName);
  if (!blob) {
    dumpSettingsPerValue(w, c, overridePass, prefix);
    return;
  }
  const std::optional<std::vector<uint8_t>> base = readBlob(baseValueName);
  dumpSettingBlob(w, c, *blob, base ? std::span<const uint8_t>(*base) : std::span<const uint8_t>(), overridePass,
                  prefix);
}

void statPrintIpFragmentCounters(DumpTextWriter w, void* c, const IpFragmentCounters& s) {
  dumpPrintf(w, c, "discarded             = %llu\n", static_cast<unsigned long long>(s.discarded));
  dumpPrintf(w, c, "discarded bytes       = %llu\n", static_cast<unsigned long long>(s.discardedBytes));
  dumpPrintf(w, c, "completed             = %llu\n", static_cast<unsigned long long>(s.completed));
  dumpPrintf(w, c, "completed bytes       = %llu\n", static_cast<unsigned long long>(s.completedBytes));
  dumpPrintf(w, c, "timed out             = %llu\n", static_cast<unsigned long long>(s.timedOut));
  dumpPrintf(w, c, "timed out bytes       = %llu\n", static_cast<unsigned long long>(s.timedOutBytes));
  dumpPrintf(w, c, "outstanding           = %u\n", static_cast<uint32_t>(s.added - (s.completed + s.timedOut)));
  dumpPrintf(w, c, "outstanding bytes     = %u\n",
             static_cast<uint32_t>(s.addedBytes - (s.completedBytes + s.timedOutBytes)));
  dumpPrintf(w, c, "max outstanding       = %u\n", s.maxOutstanding);
  dumpPrintf(w, c, "max outstanding bytes = %u\n", s.maxOutstandingBytes);
}

void statPrintIpFragmentTableStatistics(DumpTextWriter w, void* c) {
  IpFragmentCounters counters{};
  if (const auto table = vpn::proxy::ipFragmentTable()) {
    const vpn::proxy::IpFragmentTableStats s = table->statistics();
    counters = {s.created,  s.createdBytes, s.completed,      s.completedBytes, s.timedOut,
                s.timedOutBytes, s.discarded, s.discardedBytes, s.maxOutstanding, s.maxOutstandingBytes};
  }
  statPrintIpFragmentCounters(w, c, counters);
}

void statPrintQzPacketBridgeStatistics(DumpTextWriter w, void* c) {
  const QzPacketBridge::StatsTable copy = packetBridgeCopyStats();
  std::pair<DumpTextWriter, void*> target{w, c};
  (void)packetBridgeForEachStats(copy, printBridgeType, &target);
}

void statPrintSilSockStatistics(DumpTextWriter w, void* c) {
  std::pair<DumpTextWriter, void*> target{w, c};
  SILSock::dumpStats(silSockLine, &target);
}
