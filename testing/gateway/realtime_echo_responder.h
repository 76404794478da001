// The gateway's side of real-time flows: it takes the client's RTQOR frames
// apart (with or without the integrity extension), puts each flow's
// datagrams back together (plain flows as they come, protected flows block
// by block, rebuilding lost sources) and echoes them to the client as a
// plain or protected flow of its own on the same token.
//
// Its erasure code is its own and shares nothing with the client's: parity
// is made with ISA-L's ec_encode_data over the generator rows the caller
// writes out (rows k..n-1 of the systematic generator, k bytes each), and
// lost sources are rebuilt with ISA-L's gf_invert_matrix over the rows of
// the symbols that arrived. A coded source is its length (two bytes, low
// first), its bytes and zeros up to the block's longest plus two.
//
// For tests it can withhold chosen symbol indexes of every block it sends
// and send feedback frames. Runs on the gateway's loop thread; the counters
// may be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "testing/gateway/realtime_echo_options.h"
#include "testing/gateway/responders.h"

namespace krv::gateway {

struct RealtimeEchoCounters {
  uint64_t framesIn = 0;
  uint64_t refused = 0;           // bad frames, a failed integrity check among them
  uint64_t feedbackIn = 0;
  uint64_t datagramsEchoed = 0;
  uint64_t rebuilt = 0;
  uint64_t blocksGivenUp = 0;
  uint64_t framesOut = 0;
  std::map<uint8_t, uint64_t> symbolsByN;  // protected symbols received, by their block's n (the sender's rate)
};

class RealtimeEchoResponder final : public RealtimeResponder {
 public:
  explicit RealtimeEchoResponder(RealtimeEchoOptions options);

  void onRealtimeFrame(GatewaySession& session, const uint8_t* frame, size_t length) override;
  // A feedback frame (0xEF, 0x04 | bits, token) to the client's flow.
  Status sendFeedback(GatewaySession& session, uint16_t token, uint8_t bits);
  RealtimeEchoCounters counters() const;

 private:
  struct ReceiveBlock {
    uint8_t n = 0;
    uint8_t k = 0;
    std::map<uint8_t, std::vector<uint8_t>> symbols;  // by index: sources raw, parity coded
  };
  struct Flow {
    std::map<uint32_t, ReceiveBlock> blocks;
    uint32_t nextBlock = 0;  // 0 until the first symbol
    std::vector<std::vector<uint8_t>> outSources;
    uint32_t outBlockId = 1;
  };

  void handlePayload(GatewaySession& session, const uint8_t* payload, size_t length);
  void fileSymbol(GatewaySession& session, uint16_t token, Flow& flow, uint32_t blockId, uint16_t packed,
                  const uint8_t* bytes, size_t length);
  void advance(GatewaySession& session, uint16_t token, Flow& flow);
  bool rebuild(ReceiveBlock& block);
  void echo(GatewaySession& session, uint16_t token, Flow& flow, const std::vector<uint8_t>& datagram);
  void sendPayload(GatewaySession& session, const std::vector<uint8_t>& payload);

  const RealtimeEchoOptions options_;
  mutable std::mutex mu_;
  RealtimeEchoCounters counters_;
  std::map<std::pair<uint32_t, uint16_t>, Flow> flows_;  // (client id, token)
  uint64_t outSequence_ = 0;
};

}  // namespace krv::gateway
