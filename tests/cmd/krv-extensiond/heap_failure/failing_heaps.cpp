// The data heaps of a daemon built for the entry point's tests: they cannot
// be made, as when the process is out of memory at start-up.
#include "cmd/krv-extensiond/data_heaps.h"

namespace krv::daemon {

Status createDataHeaps() { return kStatusNoMemory; }

}  // namespace krv::daemon
