// The OS route monitor: a thread named "os routes" that reads the routing
// socket of the route platform layer, traces every route, address and link
// change (event 36535 of category 162, Debug) and hands it to the registered
// callbacks: (address message, null, null) for an IPv4 or IPv6 address added
// or removed, (null, route message, null) for an IPv4 or IPv6 route added or
// deleted, (null, null, link message) for an interface whose flags changed.
// A link going down or losing its carrier is announced only so: the kernel
// drops the link's routes without a message of their own. Other messages,
// and messages the routing-message views reject, are ignored. The views are
// valid only during the call.
//
// The callbacks run on the monitor thread while it holds the callback lock,
// in the order of their addresses; a callback must not register or
// unregister callbacks. The monitor runs from startOsRouteMonitor to
// stopOsRouteMonitor (the adapter change watch drives both); the callback set
// lives for the whole process. Owned by the extension services.
#pragma once

#include "core/status.h"

namespace krvco {
class InterfaceMessage;
class LinkMessage;
class RouteMessage;
}  // namespace krvco

using RouteChangeCallback = void (*)(const krvco::InterfaceMessage* address, const krvco::RouteMessage* route,
                                     const krvco::LinkMessage* link);

// Traces the route table ("OS Route table at startup"), opens the routing
// socket in the calling thread's network namespace and starts the thread.
// kStatusWrongState when it already runs; the socket's or the thread's
// failure otherwise.
Status startOsRouteMonitor();
// Closes the socket, joins the thread and traces the route table ("OS Route
// table at shutdown").
void stopOsRouteMonitor();

// kStatusAlreadyExists when the callback is registered already.
Status addRouteChangeCallback(RouteChangeCallback callback);
// kStatusNotFound when it is not registered.
Status removeRouteChangeCallback(RouteChangeCallback callback);
