// krv-wan-relay: the WAN relay of the tunnel benchmark as a program
// (bench/tunnel/wan/wan_relay.h), run by bench/tunnel/tunnel_bench.py in
// the namespace between the client and the server of every setup.
//
//   krv-wan-relay --listen A:P --to A:P [--source A] [--delay-us N]
//                 [--jitter-us N] [--loss PCT] [--up-loss PCT]
//                 [--down-loss PCT] [--seed N] [--slots N]
//                 [--ready-file PATH] [--stats-file PATH]
//
// The delay, jitter and loss apply to each direction (--up-loss and
// --down-loss set one direction's loss alone). The ready file gets the
// listen port once the relay runs; on SIGTERM or SIGINT the relay stops and
// writes its counters to the stats file as one JSON line.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/tunnel/wan/wan_relay.h"

namespace {

using krv::bench::WanDirection;
using krv::bench::WanRelay;
using krv::bench::WanRelayCounters;
using krv::bench::WanRelayOptions;

int usage() {
  std::fprintf(stderr,
               "usage: krv-wan-relay --listen A:P --to A:P [--source A] [--delay-us N] [--jitter-us N]\n"
               "                     [--loss PCT] [--up-loss PCT] [--down-loss PCT] [--seed N] [--slots N]\n"
               "                     [--ready-file PATH] [--stats-file PATH]\n");
  return 2;
}

bool number(const char* text, uint64_t* out) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (!text[0] || *end) return false;
  *out = v;
  return true;
}

// A percentage (up to 100, decimals allowed) as parts per million.
bool percentage(const char* text, uint32_t* ppm) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (!text[0] || *end || !(v >= 0) || v > 100) return false;
  *ppm = static_cast<uint32_t>(v * 10000.0 + 0.5);
  return true;
}

std::string countersJson(const WanRelayCounters& c) {
  char line[256];
  std::snprintf(line, sizeof line,
                "{\"received\":%llu,\"lost\":%llu,\"overflow\":%llu,\"sent\":%llu,\"send_errors\":%llu,"
                "\"most_held\":%llu}",
                static_cast<unsigned long long>(c.received), static_cast<unsigned long long>(c.lost),
                static_cast<unsigned long long>(c.overflow), static_cast<unsigned long long>(c.sent),
                static_cast<unsigned long long>(c.sendErrors), static_cast<unsigned long long>(c.mostHeld));
  return line;
}

bool writeFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  const bool ok = std::fputs(text.c_str(), f) >= 0;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  WanRelayOptions o;
  std::string readyFile, statsFile;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    uint64_t n = 0;
    uint32_t ppm = 0;
    if (a == "--listen") {
      o.listen = v;
    } else if (a == "--to") {
      o.target = v;
    } else if (a == "--source") {
      o.source = v;
    } else if (a == "--delay-us" && number(v, &n)) {
      o.up.delayUs = o.down.delayUs = n;
    } else if (a == "--jitter-us" && number(v, &n)) {
      o.up.jitterUs = o.down.jitterUs = n;
    } else if (a == "--loss" && percentage(v, &ppm)) {
      o.up.lossPpm = o.down.lossPpm = ppm;
    } else if (a == "--up-loss" && percentage(v, &ppm)) {
      o.up.lossPpm = ppm;
    } else if (a == "--down-loss" && percentage(v, &ppm)) {
      o.down.lossPpm = ppm;
    } else if (a == "--seed" && number(v, &n)) {
      o.seed = n;
    } else if (a == "--slots" && number(v, &n) && n > 0 && n <= (1u << 20)) {
      o.slots = static_cast<uint32_t>(n);
    } else if (a == "--ready-file") {
      readyFile = v;
    } else if (a == "--stats-file") {
      statsFile = v;
    } else {
      return usage();
    }
  }
  if (o.listen.empty() || o.target.empty()) return usage();
  // The threads inherit the blocked signals; main takes them with sigwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  WanRelay relay;
  std::string error;
  if (!relay.start(o, &error)) {
    std::fprintf(stderr, "krv-wan-relay: %s\n", error.c_str());
    return 1;
  }
  if (!readyFile.empty() && !writeFile(readyFile, std::to_string(relay.listenPort()) + "\n")) {
    std::fprintf(stderr, "krv-wan-relay: cannot write %s\n", readyFile.c_str());
    return 1;
  }
  int signal = 0;
  sigwait(&stopSignals, &signal);
  const WanRelayCounters up = relay.counters(WanDirection::kUp), down = relay.counters(WanDirection::kDown);
  relay.stop();
  const std::string stats = "{\"up\":" + countersJson(up) + ",\"down\":" + countersJson(down) + "}\n";
  if (!statsFile.empty()) writeFile(statsFile, stats);
  std::fputs(stats.c_str(), stdout);
  return 0;
}
