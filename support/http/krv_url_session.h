// KRVURLSession: the front of the system's own HTTP client. Here only its
// type constants, the byte limits that the tasks read before a session
// exists in their own right; the session's tasks come with its connection
// pool.
#pragma once

#include <cstdint>

namespace krv::support {

class KRVURLSession {
 public:
  // The most response-body bytes a task keeps for its caller.
  static constexpr int64_t MAX_RETURN_BYTES = 1000000;
  // No limit, as a download or return count.
  static constexpr int64_t ALL_BYTES = -1;
};

}  // namespace krv::support
