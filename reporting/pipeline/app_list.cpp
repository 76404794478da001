#include "reporting/pipeline/app_list.h"

namespace krv::reporting {
namespace {
constexpr const char* kUnknownAppPrefix = "app.unknown";
}  // namespace

AppProperties AppList::addApp(const std::string& imageId, int64_t processId, const std::optional<std::string>& name,
                              const std::optional<std::string>& friendlyName, const std::optional<std::string>& path,
                              const std::optional<std::string>& version) {
  const bool named = name && !name->empty();
  appsByProcId_[processId] = imageId;
  if (const auto it = appsByImageId_.find(imageId); it != appsByImageId_.end()) return it->second;
  AppProperties record;
  if (named) record.name = name;
  record.friendlyName = friendlyName;
  record.path = path;
  record.version = version;
  record.prefix = named ? "app.n" + std::to_string(appsByImageId_.size()) : kUnknownAppPrefix;
  appsByImageId_.emplace(imageId, record);
  return record;
}

std::optional<AppProperties> AppList::appPropertiesForProcessId(int64_t processId) const {
  const auto image = appsByProcId_.find(processId);
  if (image == appsByProcId_.end()) return std::nullopt;
  const auto record = appsByImageId_.find(image->second);
  if (record == appsByImageId_.end()) return std::nullopt;
  return record->second;
}

std::string AppList::prefixForProcessId(int64_t processId) const {
  const auto record = appPropertiesForProcessId(processId);
  return record ? record->prefix : kUnknownAppPrefix;
}

}  // namespace krv::reporting
