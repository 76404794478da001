// File-backed defaults suite: <directory>/<suite>.defaults, replaced
// atomically on every change under the lock file <directory>/<suite>.lock.
// Each change re-reads the file under the lock, so two processes (or
// threads) that change different keys of one suite never lose each other's
// change. Reads take no lock: a reader sees a whole old or new file.
#pragma once

#include <string>

#include "platform/defaults/shared_defaults.h"

namespace krv::platform {

class SharedDefaultsImpl final : public SharedDefaults {
 public:
  // `directory` is created (0700) on the first write when missing.
  SharedDefaultsImpl(std::string directory, std::string suite);

  DefaultsDictionary dictionaryRepresentation() override;
  std::optional<DefaultsValue> objectForKey(std::string_view key) override;
  Status setObject(std::string_view key, const DefaultsValue& value) override;
  Status removeObject(std::string_view key) override;
  Status removeObjectsIf(const std::function<bool(std::string_view key)>& match) override;

  const std::string& filePath() const { return file_; }

 private:
  // Applies `change` to the current content under the lock and writes it back.
  template <typename Change>
  Status modify(Change&& change);
  DefaultsDictionary load();

  std::string directory_;
  std::string file_;
  std::string lock_;
};

}  // namespace krv::platform
