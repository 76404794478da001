// The gateway's half of frame compression: one raw-deflate stream for what
// it sends to a client and one raw-inflate stream for what it receives,
// with the parameters the client uses (window bits, level, memory level =
// window bits - 7). A compressed payload is a big-endian u32 of the
// uncompressed length, then the deflate data. Written apart from the
// client's engine, so the two check each other. One per client; the
// gateway's loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace krv::gateway {

enum class GatewayCompressionType : uint8_t { kNone = 0, kPerFrame = 1, kStreaming = 2 };

class GatewayCompression {
 public:
  // windowBits 9 to 15; level 0 is the library's default.
  GatewayCompression(GatewayCompressionType type, int windowBits, int level);
  ~GatewayCompression();
  GatewayCompression(const GatewayCompression&) = delete;
  GatewayCompression& operator=(const GatewayCompression&) = delete;

  // Whether both streams could be made with the parameters.
  bool ok() const;

  // The envelope and the deflate data of one payload (at most 65535 bytes);
  // the per-frame type starts each payload on a fresh stream. False on a
  // stream error (the streaming type's dictionary is then unusable).
  bool deflatePayload(const uint8_t* data, size_t length, std::vector<uint8_t>* out);

  // One received payload, in sequence order: the stated length at most
  // 65535, exactly that many bytes out, all input used. False otherwise,
  // with out cleared.
  bool inflatePayload(const uint8_t* payload, size_t length, std::vector<uint8_t>* out);

 private:
  struct Streams;
  GatewayCompressionType type_;
  std::unique_ptr<Streams> streams_;
};

}  // namespace krv::gateway
