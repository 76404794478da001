#include "runtime/core/tick_count.h"

#include "runtime/core/clock.h"

uint32_t getTickCountMs() { return static_cast<uint32_t>(krv::processClock().monotonicMs()); }
