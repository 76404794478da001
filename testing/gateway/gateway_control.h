// The line commands of a test gateway's control socket, one command per line,
// one answer line each:
//
//   impair PLAN       replaces the impairment (impairment_plan.h's text form)  -> "ok"
//   silence on|off    stop or resume answering                            -> "ok"
//   move-port         answers leave from a second port                    -> "ok"
//   move-address      answers leave from another listen address          -> "ok"
//                     (each client first hears the new address: item 0x8008)
//   abort REASON [STATUS]  an Abort to every client                       -> "ok"
//   heartbeat         a heartbeat to every client                         -> "ok"
//   powerdown         a heartbeat announcing the gateway powers down      -> "ok"
//   address-abort REASON  an Abort passing only its own check (69: this
//                     address is gone, 71: try the next) to every client  -> "ok"
//   mtu VALUE         the MTU control item to every client                -> "ok"
//   rt-feedback TOKEN BITS  a real-time feedback frame (bits 0x08, 0x10) to
//                     that flow of every client; needs --echo-realtime     -> "ok"
//   tamper N          the next N sealed Data frames leave with a byte of
//                     their sealed payload flipped (checks made again)    -> "ok"
//   settings ID=VALUE[,ID=VALUE...]  a settings record (control item
//                     0x8006) of 32-bit values to every client            -> "ok"
//   stats             the counters                                        -> one JSON line
//   times             when connections began and were aborted           -> one JSON line
//                     {"accepts":[MS,...],"aborts":[MS,...]} (the gateway's clock)
//   quit              the gateway's program ends                          -> "ok"
//
// The program running the gateway adds its responders' commands
// (TestGateway::setControlExtension); krv-testgw's:
//
//   push-dns A[,A...]  the IPv4 DNS servers of the next settings push     -> "ok"
//   push-policy PATH   the file's policy document replaces the pushed one
//                      and goes to every client unasked (message 57)      -> "ok"
//   log-request ID     message 92 asking every client for its logs
//                      (ID 1 to 65534: the reply carries it in 16 bits)   -> "ok"
//   log-replies        the clients' log status replies (message 93) so far
//                      -> one JSON line [{"id":N,"status":N,"stage":N,"text":"..."},...]
//   push-setting ID=TEXT  a dynamic settings update (message 82) of one
//                      text setting to every client                       -> "ok"
//
// Anything else answers "error: ..." and changes nothing.
#pragma once

#include <string>
#include <string_view>

namespace krv::gateway {

class TestGateway;

// Runs one command line on the gateway; *quit is set for "quit".
std::string runGatewayControlCommand(TestGateway& gateway, std::string_view line, bool* quit);

}  // namespace krv::gateway
