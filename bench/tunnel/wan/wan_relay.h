// The WAN relay of the tunnel benchmark: a user-space UDP relay that puts a
// long, lossy path (wan_path.h) between the clients and one server, alike
// for every tunnel the benchmark compares (ours, wireguard-go, OpenVPN).
//
// Clients send to the relay's listen address; the relay keeps one socket
// toward the server per client address (so the server sees each client as
// one peer of the relay's server-side address) and sends the server's
// answers back to that client from the listen address. Each direction has
// its own thread, its own path lane and a fixed pool of datagram slots: a
// datagram that finds no free slot is dropped and counted (a full router
// queue). Datagrams are received and sent in batches (recvmmsg, sendmmsg).
//
// Bench-only: a test peer, never linked into a shipped program. start() and
// stop() from one thread; counters() from any.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "bench/tunnel/wan/wan_path.h"

namespace krv::bench {

struct WanRelayOptions {
  std::string listen;   // "A.B.C.D:P", the clients' side (port 0: any free port)
  std::string target;   // "A.B.C.D:P", the server
  std::string source;   // "A.B.C.D", the address the server side sends from ("": the system's choice)
  WanPathProfile up;    // client to server
  WanPathProfile down;  // server to client
  uint64_t seed = 1;
  uint32_t slots = 16384;  // datagrams each direction may hold
};

struct WanRelayCounters {
  uint64_t received = 0;
  uint64_t lost = 0;       // by the path model
  uint64_t overflow = 0;   // no free slot
  uint64_t sent = 0;
  uint64_t sendErrors = 0;
  uint64_t mostHeld = 0;   // the most datagrams waiting at once
};

// "A.B.C.D:P" (IPv4 only); false for anything else.
bool parseWanAddress(const std::string& text, sockaddr_in* out);

class WanRelay {
 public:
  WanRelay();
  ~WanRelay();
  WanRelay(const WanRelay&) = delete;
  WanRelay& operator=(const WanRelay&) = delete;

  // Binds the listen socket (in the caller's network namespace: the
  // threads keep it) and starts both directions.
  bool start(const WanRelayOptions& options, std::string* error);
  // Stops both threads and closes every socket. Idempotent.
  void stop();

  uint16_t listenPort() const;
  WanRelayCounters counters(WanDirection d) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace krv::bench
