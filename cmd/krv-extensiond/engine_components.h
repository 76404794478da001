// The engine components the extension daemon hosts, registered through their
// explicit registration calls. Registration only links the records into the
// process registry; the client conductor orders them by their dependencies
// and brings them up at the first tunnel start (clientStart), and the daemon
// stops them in reverse order when it ends.
#pragma once

#include <cstdint>

#include "core/platform_core.h"

namespace krv::daemon {

// Registers every engine component that is built into the daemon: runtime
// (timer, worker pools), socket layer, authentication with EAP, the virtual
// adapter, the tunnel protocol, the conductor's own components (alert stub,
// RPC with its session parts) and the packet bridge. Safe to call more than
// once.
void registerEngineComponents();

// The daemon's end: when a tunnel start brought the components up, stops
// them in reverse order (the final stop of the client conductor).
void stopEngineComponents();

// The engine's start order: the codes the conductor places, first to last.
inline constexpr uint32_t kEngineStartOrder[] = {
    fourCc('\0', 'a', 'l', 't'), fourCc('\0', 's', 'i', 'l'), fourCc('\0', 't', 'm', 'r'),
    fourCc('t', 'o', 's', 's'),  fourCc('v', 'n', 'i', 'c'),  fourCc('s', 'c', 'k', 't'),
    fourCc('s', 'c', 'k', 's'),  fourCc('a', 'u', 't', 'h'),  fourCc('e', 'a', 'p', '3'),
    fourCc('s', 'v', 'c', '3'),  fourCc('\0', 'h', 'v', 'x'), fourCc('\0', 'r', 'p', 'c'),
    fourCc('p', 'k', 'b', 'r'),
};

}  // namespace krv::daemon
