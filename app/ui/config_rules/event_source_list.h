// KRVEventSourceList: the event categories the Logging tab offers, in the
// event log's table order: each known category once, with its localized name
// (a category without one gets no row) and whether it is on: the stored
// override of the application settings, else the table's default.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace krv::app {

struct KRVEventSourceListEntry {
  uint32_t eventSourceId = 0;
  std::string localizedName;
  bool enabled = false;
};

class KRVEventSourceList {
 public:
  KRVEventSourceList() = delete;
  static std::vector<KRVEventSourceListEntry> getEventCategoryList();
};

}  // namespace krv::app
