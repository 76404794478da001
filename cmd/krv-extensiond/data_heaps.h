// The engine's two data heaps, made by the daemon's entry point before
// anything else uses them. Defined in a file of its own so that a test build
// of the daemon can link a definition that fails, and show how the entry
// point ends when the heaps cannot be made.
#pragma once

#include "core/platform_core.h"

namespace krv::daemon {

// Makes the utility and fast data heaps; a failure status when they cannot be made.
Status createDataHeaps();

}  // namespace krv::daemon
