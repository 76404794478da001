// Frame compression of a connection: one raw-deflate stream for the send
// direction and one raw-inflate stream for the receive direction, created
// with the negotiated parameters, and the compressed payload (a 4-byte
// big-endian uncompressed length, then the deflate output). Engine thread.
// Owned by the tunnel engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/status.h"

namespace krv::hvx {

struct HvxConnection;

constexpr uint32_t kHvxSecurityCompression = 0x8;      // ulSecurityFlags: compression negotiated
constexpr uint16_t kHvxOptionNewCompression = 0x100;   // usOptions: parameters from ulNewCompressionSettings
constexpr uint32_t kHvxCompressionPerFrame = 0x1000000;
constexpr uint32_t kHvxCompressionStreaming = 0x2000000;
constexpr uint8_t kHvxMarkerCompressed = 0x8;          // the binding's compression marker
constexpr Status kStatusHvxCompressionFailed = hvxStatus(0x0012);
constexpr uint32_t kHvxReasonCompressionFailed = 25;

enum HvxCompressionDirection : uint32_t { kHvxCompressRx = 0, kHvxCompressTx = 1, kHvxCompressBoth = 2 };

// The parameters a connection's settings give.
struct HvxCompressionParams {
  int windowBits;  // as negotiated (positive); the streams use its negative
  int level;       // zlib level; 0 in the settings becomes -1 (the library's default)
  int memoryLevel;  // windowBits - 7
  uint32_t type;   // kHvxCompressionPerFrame or kHvxCompressionStreaming
};
HvxCompressionParams hvxCompressionParameters(const HvxConnection* c);

// 0 (also when compression is not negotiated), kStatusNoMemory, or kStatusFail
// when the library refused the parameters; a failure ends the connection
// with reason 25 and status 0x80030012.
Status hvxSetupCompression(HvxConnection* c, uint32_t direction);
// Ends and frees the streams of the direction; true when one was freed.
bool hvxFreeCompression(HvxConnection* c, uint32_t direction);

// Compresses one payload into the envelope (the per-frame type resets the
// stream first): 0, kStatusInvalidArg above 65535 bytes, kStatusFail.
Status hvxDeflatePayload(HvxConnection* c, const uint8_t* data, size_t length, std::vector<uint8_t>* out);
// Inflates one received compressed payload (frames in sequence order only):
// the stated length must be at most 65535 and the output exactly that long,
// with all input consumed; anything else is kStatusHvxMalformedFrame and
// nothing is delivered. The stream is created on first use.
Status hvxInflatePayload(HvxConnection* c, const uint8_t* payload, size_t length, std::vector<uint8_t>* out);

// The send path's choice, frame by frame. Whether to try compressing a
// payload of `length` bytes: not while the deferral counts down (each frame
// counts it down), not below 32 bytes, and with auto-compression only on a
// slow link.
bool hvxShouldCompress(HvxConnection* c, size_t length);
// Per-frame type: whether a result of `output` deflate bytes for `input`
// bytes is kept. Kept when (output + 4) x 100 / input is below 92 or the
// smoothed inter-frame delay exceeds 375 ms; otherwise the next 3 frames go
// uncompressed. The streaming type always keeps its result.
bool hvxKeepCompressed(HvxConnection* c, size_t input, size_t output);

}  // namespace krv::hvx
