#include "cmd/krv-extensiond/data_heaps.h"

#include "orchestration/conductor/client_conductor.h"

namespace krv::daemon {

Status createDataHeaps() { return clientCreateHeaps(); }

}  // namespace krv::daemon
