// The persistent identifier krv-testgw offers a device that has none (unless
// a test sets another): 32 hexadecimal digits, as a gateway's identifiers
// read, so that what the client stores and shows (krv-appctl info, the
// support archive, the analytics' PID) looks like a real one.
#pragma once

namespace krv::testgw {

inline constexpr char kGatewayDefaultIdentifier[] = "5c1e9a07d4b26f83e0a7c3d9b1f4602e";

}  // namespace krv::testgw
