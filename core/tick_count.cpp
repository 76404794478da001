#include "core/tick_count.h"

#include "core/clock.h"

uint32_t getTickCountMs() { return static_cast<uint32_t>(krv::processClock().monotonicMs()); }
