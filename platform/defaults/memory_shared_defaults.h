// In-memory defaults suite for tests and for programs that keep no files.
// Safe for concurrent use.
#pragma once

#include <mutex>

#include "platform/defaults/shared_defaults.h"

namespace krv::platform {

class MemorySharedDefaults final : public SharedDefaults {
 public:
  DefaultsDictionary dictionaryRepresentation() override;
  std::optional<DefaultsValue> objectForKey(std::string_view key) override;
  Status setObject(std::string_view key, const DefaultsValue& value) override;
  Status removeObject(std::string_view key) override;
  Status removeObjectsIf(const std::function<bool(std::string_view key)>& match) override;

  // Makes every later write fail with kStatusFail (tests of write errors).
  void failWrites(bool fail);
  // Number of successful writes so far (each change of the suite is one).
  int writeCount();

 private:
  std::mutex mu_;
  DefaultsDictionary values_;
  bool failWrites_ = false;
  int writes_ = 0;
};

}  // namespace krv::platform
