// App-group shared defaults: a typed key-value store per suite, shared by the
// host application and the extension. Values are booleans, integers, strings
// (UTF-8) and data. Keys are looked up exactly. The dictionary is ordered by
// key (byte order), which is the enumeration order of the store.
//
// SharedDefaults is the interface the shared classes call; SharedDefaultsImpl
// keeps a suite in a file (shared_defaults_impl.h) and MemorySharedDefaults
// keeps it in memory (memory_shared_defaults.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/status.h"

namespace krv::platform {

using DefaultsData = std::vector<uint8_t>;
// One stored object: boolean, integer, string or data.
using DefaultsValue = std::variant<bool, int64_t, std::string, DefaultsData>;
using DefaultsDictionary = std::map<std::string, DefaultsValue, std::less<>>;

class SharedDefaults {
 public:
  virtual ~SharedDefaults() = default;

  // Every key and object of the suite.
  virtual DefaultsDictionary dictionaryRepresentation() = 0;
  // The object under the key, or nothing.
  virtual std::optional<DefaultsValue> objectForKey(std::string_view key) = 0;
  // Stores the object; kStatusFail when the suite cannot be written.
  virtual Status setObject(std::string_view key, const DefaultsValue& value) = 0;
  // Removes the key (absent keys are fine); kStatusFail when the suite cannot
  // be written.
  virtual Status removeObject(std::string_view key) = 0;
  // Removes every key that `match` accepts, in one change: the suite is
  // written once, with all of them gone or none (kStatusFail).
  virtual Status removeObjectsIf(const std::function<bool(std::string_view key)>& match) = 0;
};

}  // namespace krv::platform
