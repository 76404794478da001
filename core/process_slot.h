// ProcessSlot: one process-wide object that a program's start (or a test)
// installs and everyone else reads, behind a lock: the installed object, or
// a default made on first read when none is installed. Installing null goes
// back to the default. Readers get a shared pointer, so an object replaced
// meanwhile lives until its last reader is done.
//
//   ProcessSlot<AlertRunner>& slot() { static ProcessSlot<AlertRunner> s; return s; }
//   slot().get<NoAlertRunner>();   slot().set(runner);
#pragma once

#include <memory>
#include <mutex>
#include <type_traits>

namespace krv {

template <typename T>
class ProcessSlot {
 public:
  // The installed object; without one, a new Default (made once until the
  // next set) or, with no Default named, null.
  template <typename Default = void>
  std::shared_ptr<T> get() {
    std::lock_guard<std::mutex> g(mu_);
    if constexpr (!std::is_void_v<Default>) {
      if (!value_) value_ = std::make_shared<Default>();
    }
    return value_;
  }
  void set(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> g(mu_);
    value_ = std::move(value);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<T> value_;
};

}  // namespace krv
