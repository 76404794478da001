// What the gateway's real-time echo is told (realtime_echo_responder.h), and
// its text form for krv-testgw's --echo-realtime:
//   "plain"                                   a plain echo
//   "n=6,k=4,rows=7740380E/C7A70D6C"          a protected echo (rows k..n-1 of
//                                             the generator, k hex bytes each)
//   ",drop=1:4"                               symbol indexes withheld per block
//   ",integrity=1"                            echoed frames carry the
//                                             integrity extension
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace krv::gateway {

struct RealtimeEchoOptions {
  uint8_t echoN = 0;  // the echo's code; 0 (with echoK 0): a plain flow
  uint8_t echoK = 0;
  // Rows k..n-1 of the generator, for the echo's parity and for rebuilding
  // the client's sources (the client's flows use the same maximum code).
  std::vector<std::vector<uint8_t>> parityRows;
  std::set<uint8_t> dropIndexes;  // symbols of every echoed block that are not sent
  bool integrity = false;         // echoed frames carry the integrity extension
  uint32_t ownId = 0;             // the gateway's connection id, over which integrity is computed
                                  // (0: the session's own)
};

// False with the reason for a malformed text, n and k outside 0 < k < n < 32,
// rows that are not n - k rows of k bytes, or an index of 32 or more.
bool parseRealtimeEchoOptions(const std::string& text, RealtimeEchoOptions* out, std::string* why);

}  // namespace krv::gateway
