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

  // Makes every later write fail with kStatusFail (tests of write errors).
  void failWrites(bool fail);

 private:
  std::mutex mu_;
  DefaultsDictionary values_;
  bool failWrites_ = false;
};

}  // namespace krv::platform
