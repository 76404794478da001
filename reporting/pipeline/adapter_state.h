// AdapterState: what the sample accumulator keeps per interface index: the
// key prefix of the adapter's reported fields (fixed when it is first seen),
// whether it is reported, its latest KRVAdapterInfo and the byte counters of
// the last reading, from which deltas computes the bytes of each period.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "reporting/model/adapter_info.h"

namespace krv::reporting {

struct AdapterState {
  AdapterState(std::string adapterPrefix, KRVAdapterInfo info)
      : prefix(std::move(adapterPrefix)), adapterInfo(std::move(info)) {}

  std::string prefix;
  bool doReport = false;
  KRVAdapterInfo adapterInfo;
  std::optional<uint32_t> previousBytesSent;
  std::optional<uint32_t> previousBytesRecv;

  // (sent, received) since the previous reading, which the new counters then
  // replace: 0 without a previous reading, else (new - previous) modulo 2^32.
  // A live interface counter only goes down by wrapping, so a smaller value
  // still counts what was moved since.
  std::pair<uint32_t, uint32_t> deltas(uint32_t sent, uint32_t received);
};

}  // namespace krv::reporting
