// The responders a test gateway plays until the issues of each exchange add
// theirs: a binding that protects nothing (with the optional 4-byte trailer
// of a client's null binding), and an RPC responder that records every
// payload and can send it back unchanged (--echo-rpc).
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "testing/gateway/responders.h"

namespace krv::gateway {

// The bytes of the trailer {marker, 0, 0, 0} below.
constexpr size_t kGatewayMarkerTrailerLength = 4;

// Opens and seals nothing. With the trailer, every received payload ends in
// four bytes {marker, 0, 0, 0} that are cut off (a payload too short for it,
// or with nonzero padding, is refused), and every sent payload gets
// {marker, 0, 0, 0} (0: not compressed).
class PassThroughBindingResponder final : public BindingResponder {
 public:
  explicit PassThroughBindingResponder(bool markerTrailer) : markerTrailer_(markerTrailer) {}
  Status openFrame(GatewaySession& session, const uint8_t* bindingMessage, size_t bindingLength, uint8_t* payload,
                   size_t* length) override;
  Status sealFrame(GatewaySession& session, std::vector<uint8_t>* payload) override;
  Status openMarkedFrame(GatewaySession& session, const GatewayFrameFacts& facts, const uint8_t* bindingMessage,
                         size_t bindingLength, uint8_t* payload, size_t* length, uint8_t* marker) override;
  Status sealMarkedFrame(GatewaySession& session, std::vector<uint8_t>* payload, uint8_t marker) override;

 private:
  bool markerTrailer_;
};

// Counts each client's RPC payloads and, when asked, records them in
// arrival order (a long run would keep every byte otherwise); with echo on
// it sends each one back as it came. Safe to read from other threads.
class RecordingRpcResponder final : public RpcResponder {
 public:
  struct Record {
    uint32_t clientId;
    std::vector<uint8_t> payload;
  };

  explicit RecordingRpcResponder(bool echo = false, bool record = true) : echo_(echo), record_(record) {}
  void onRpcData(GatewaySession& session, const uint8_t* payload, size_t length) override;

  std::vector<Record> records() const;
  uint64_t count() const;

 private:
  const bool echo_;
  const bool record_;
  mutable std::mutex mu_;
  std::vector<Record> records_;
  uint64_t count_ = 0;
};

}  // namespace krv::gateway
