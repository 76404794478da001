// AppList: the applications seen in launch events, found by image identifier
// and by process identifier, each with the key prefix under which its fields
// are reported: "app.n<k>" for the k-th application recorded (counting from
// 0, unnamed ones included), "app.unknown" for one without a name and for
// any process not seen. The sample accumulator owns one; it only grows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace krv::reporting {

struct AppProperties {
  std::optional<std::string> name;
  std::optional<std::string> friendlyName;
  std::optional<std::string> path;
  std::optional<std::string> version;
  std::string prefix;
};

class AppList {
 public:
  // Records that `processId` runs the image; an image seen before keeps its
  // record (the new texts are not used). An empty name counts as none.
  AppProperties addApp(const std::string& imageId, int64_t processId, const std::optional<std::string>& name,
                       const std::optional<std::string>& friendlyName, const std::optional<std::string>& path,
                       const std::optional<std::string>& version);
  std::optional<AppProperties> appPropertiesForProcessId(int64_t processId) const;
  // The record's prefix; "app.unknown" for a process without one.
  std::string prefixForProcessId(int64_t processId) const;

 private:
  std::map<std::string, AppProperties> appsByImageId_;
  std::map<int64_t, std::string> appsByProcId_;
};

}  // namespace krv::reporting
