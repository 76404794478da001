// Event records for the event log's tests: valid records of a chosen length
// and sequence number, and files of them.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "eventlog/event_record.h"

namespace evt_test {

// A valid record of `length` bytes (a multiple of four, 52 to 2084): one
// block argument filled with `fill`, sequence field `sequence`.
inline std::vector<uint8_t> makeRecord(uint32_t length, uint32_t sequence = 0, uint8_t fill = 0x5A,
                                       uint32_t eventId = 1) {
  std::vector<uint8_t> r(length + 4, 0);
  EventRecordWriter w(r.data(), length + 4);
  std::vector<uint8_t> payload(length - 52, fill);
  w.putBytes(payload.data(), static_cast<uint32_t>(payload.size()));
  w.finish(169, eventId, kEvtLevelInfo);
  r.resize(length);
  std::memcpy(r.data() + 4, &sequence, 4);
  return r;
}

inline void appendToFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace evt_test
