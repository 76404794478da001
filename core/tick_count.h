// The engine's 32-bit millisecond tick.
//
// Packet-queue deadlines and other short engine timeouts are ticks of this
// counter, compared by the sign of their 32-bit difference, so they survive
// the wrap past 2^32 ms (about every 49.7 days). The tick is the process
// clock's monotonic time in milliseconds, cut to 32 bits; it is the same scale
// as the timer service's tick, and a test's virtual clock moves it.
//
// Owned by the extension services; built here because the runtime core's
// packet queues need it.
#pragma once

#include <cstdint>

uint32_t getTickCountMs();
