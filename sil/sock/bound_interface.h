// Binding a socket's descriptor to one network interface, so that its
// traffic leaves through that interface whatever the routes say: how the
// socket layer keeps a socket out of the tunnel and how the bound-interface
// option (level 0 or 41, option 25) takes effect.
//
// The descriptor is bound by interface index (SO_BINDTOIFINDEX); a kernel
// without that option gets the interface's name (SO_BINDTODEVICE). Index 0
// removes the binding; an index that names no interface is refused with
// kStatusSilNoDevice. Other results come from the general errno map.
// Owned by the socket interface layer; the sockets' option code and the
// tunnel protocol's protect function call it.
#pragma once

#include <cstdint>

#include "core/status.h"

namespace SILSock {

Status silSockBindToInterface(int32_t descriptor, uint32_t interfaceIndex);
// The same through the interface's name (kStatusSilNoDevice when the index
// names no interface).
Status silSockBindToDevice(int32_t descriptor, uint32_t interfaceIndex);
// The index the descriptor is bound to (0 when none).
Status silSockBoundInterface(int32_t descriptor, uint32_t* interfaceIndex);

}  // namespace SILSock
