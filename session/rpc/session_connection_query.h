// What the session core reads of a device's tunnel connection through the
// tunnel protocol's connection query (information class 4, the connection
// record): the server and local addresses, and the session information the
// connection snapshot shows (compression flags and security class).
//
// Any thread; each call makes one query of its own. Owned by the session core.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "base/ip/address.h"
#include "services/session/session_services.h"

namespace krv::hvx {
struct HvxConnectionExport;
}

// The connection record of the device's connection into *out: 0 for a full
// answer; 0x80000000 without a connection, another failure of the query as it
// is, or 0x80000000 for a short answer.
Status sessionQueryConnectionExport(const ClientDevice* device, krv::hvx::HvxConnectionExport* out);
// The tunnel protocol's server and local addresses of the device's connection
// (query class 4); without a full answer the device's stored server address
// and a local family of 0.
Status sessionQueryConnectionAddresses(ClientDevice* device, SilSockAddress* server, SilSockAddress* local);
// The session information of a connection record: compression applied to
// the connection (security flag 0x8), automatic compression on, automatic
// compression compressing now (on a slow link), and the security class.
ClientSessionInfo sessionInfoFromConnection(const krv::hvx::HvxConnectionExport& record);
