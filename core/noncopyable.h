// Base of engine classes whose instances must never be copied or moved
// (timers, sequences, policies, socket buffers...): deriving from it deletes
// the copy operations. It has no operations of its own.
#pragma once

namespace krvco {

class noncopyable {
 protected:
  noncopyable() = default;
  ~noncopyable() = default;

 public:
  noncopyable(const noncopyable&) = delete;
  noncopyable& operator=(const noncopyable&) = delete;
};

}  // namespace krvco
