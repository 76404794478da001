#include "reporting/model/reporting_records.h"

#include <cstdio>
#include <string_view>

#include "shared/device_info.h"

namespace krv::reporting {

uint64_t KRVSessionStats::delta(uint64_t first, uint64_t second) { return second >= first ? second - first : second; }

KRVSessionStats KRVSessionStats::deltas(const KRVSessionStats& later) const {
  KRVSessionStats d;
  d.bytesOut = delta(bytesOut, later.bytesOut);
  d.bytesIn = delta(bytesIn, later.bytesIn);
  d.duplicateFramesIn = delta(duplicateFramesIn, later.duplicateFramesIn);
  d.peerRetransmitFramesSent = delta(peerRetransmitFramesSent, later.peerRetransmitFramesSent);
  d.outOfOrderFramesIn = delta(outOfOrderFramesIn, later.outOfOrderFramesIn);
  d.retransmitFramesOut = delta(retransmitFramesOut, later.retransmitFramesOut);
  d.duplicateBytesIn = delta(duplicateBytesIn, later.duplicateBytesIn);
  d.retransmitBytesOut = delta(retransmitBytesOut, later.retransmitBytesOut);
  d.outCompressedBytes = delta(outCompressedBytes, later.outCompressedBytes);
  d.outCompressibleBytes = delta(outCompressibleBytes, later.outCompressibleBytes);
  d.inDecompressedBytes = delta(inDecompressedBytes, later.inDecompressedBytes);
  d.inDecompressibleBytes = delta(inDecompressibleBytes, later.inDecompressibleBytes);
  d.packetsOut = delta(packetsOut, later.packetsOut);
  d.packetsIn = delta(packetsIn, later.packetsIn);
  return d;
}

std::string KRVSessionStats::description() const {
  char text[96];
  std::snprintf(text, sizeof text, "Recv [Bytes=%llu], Sent [Bytes=%llu]", static_cast<unsigned long long>(bytesIn),
                static_cast<unsigned long long>(bytesOut));
  return text;
}

KRVBatteryStatistics KRVBatteryStatistics::fromPowerSourceReading(Status status, int32_t percent, int32_t lineState) {
  KRVBatteryStatistics record;
  if (failed(status)) return record;
  if (percent >= 0 && percent <= 100) record.batteryPercent = percent;
  if (lineState == 0) record.powerSource = "Battery";
  return record;
}

KRVBatteryStatistics KRVBatteryStatistics::getBatteryStatistics() {
  int32_t percent = 255;
  int32_t lineState = 255;
  const Status status = getPowerSourceInfo(nullptr, &percent, nullptr, nullptr, nullptr, &lineState);
  return fromPowerSourceReading(status, percent, lineState);
}

EnumNameTable makeEnumNameTable(const char* const* texts, size_t count) {
  EnumNameTable table;
  for (size_t i = 0; texts && i < count && i < table.size(); ++i) {
    if (!texts[i]) continue;
    const std::string_view text(texts[i]);
    table[i] = std::string(text.substr(0, text.find_first_of(" \t=")));
  }
  return table;
}

}  // namespace krv::reporting
