// Raw-deflate streams of a connection and the compressed payload.
#include "transport/engine/hvx_compression.h"

#include <zlib.h>

#include <new>

#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_engine_events.h"
#include "transport/engine/hvx_peer_address.h"
#include "transport/engine/hvx_reliability_events.h"
#include "transport/frame/hvx_compressed_payload.h"

namespace krv::hvx {
namespace {

const char* directionText(bool rx, bool tx) { return rx && tx ? "Rx+Tx" : rx ? "Rx" : "Tx"; }

void endConnectionForCompression(HvxConnection* c) {
  rtLockAcquire(&c->sConnectionLock);
  c->ulSecurityFlags &= ~kHvxSecurityCompression;
  c->ulTerminateReason = kHvxReasonCompressionFailed;
  c->nTerminateStatus = kStatusHvxCompressionFailed;
  rtLockRelease(&c->sConnectionLock);
  __atomic_store_n(&c->usNCState, static_cast<uint16_t>(4096), __ATOMIC_RELEASE);
  hvxScheduleConnection(c, 33, 0);
}

}  // namespace

HvxCompressionParams hvxCompressionParameters(const HvxConnection* c) {
  HvxCompressionParams p{};
  if (c->usOptions & kHvxOptionNewCompression) {
    const uint32_t s = c->ulNewCompressionSettings;
    p.windowBits = static_cast<int>(s & 0xFF);
    p.level = static_cast<int>((s >> 8) & 0xFF);
    const uint32_t type = s & 0x0F000000u;
    p.type = type == kHvxCompressionPerFrame ? kHvxCompressionPerFrame : kHvxCompressionStreaming;
  } else {
    p.windowBits = c->usOldCompressionLevel;
    p.level = c->usCompressionSpeed;
    p.type = kHvxCompressionPerFrame;
  }
  if (p.level == 0) p.level = Z_DEFAULT_COMPRESSION;
  p.memoryLevel = p.windowBits - 7;
  return p;
}

bool hvxFreeCompression(HvxConnection* c, uint32_t direction) {
  bool rx = false, tx = false;
  if ((direction == kHvxCompressRx || direction == kHvxCompressBoth) && c->pInflateStream) {
    auto* z = static_cast<z_stream*>(c->pInflateStream);
    inflateEnd(z);
    delete z;
    c->pInflateStream = nullptr;
    rx = true;
  }
  if ((direction == kHvxCompressTx || direction == kHvxCompressBoth) && c->pDeflateStream) {
    auto* z = static_cast<z_stream*>(c->pDeflateStream);
    deflateEnd(z);
    delete z;
    c->pDeflateStream = nullptr;
    tx = true;
  }
  if (!rx && !tx) return false;
  krv::evt::report(EV_HVX_COMPRESSION_FREED, kEvtLevelDebug, directionText(rx, tx), c->ulNCSourceAddress);
  return true;
}

Status hvxSetupCompression(HvxConnection* c, uint32_t direction) {
  if (!(c->ulSecurityFlags & kHvxSecurityCompression)) return kStatusSuccess;
  if ((c->usOptions & kHvxOptionNewCompression) && c->ulNewCompressionSettings == 0) return kStatusSuccess;
  hvxFreeCompression(c, direction);
  const HvxCompressionParams p = hvxCompressionParameters(c);
  c->ulCompressionType = p.type;
  // zlib refuses raw deflate with 8 window bits; never compress with a
  // window the peer did not choose.
  const bool windowOk = p.windowBits >= 9 && p.windowBits <= 15;
  if (direction == kHvxCompressRx || direction == kHvxCompressBoth) {
    auto* z = new (std::nothrow) z_stream{};
    if (!z) {
      endConnectionForCompression(c);
      return kStatusNoMemory;
    }
    if (!windowOk || inflateInit2(z, -p.windowBits) != Z_OK) {
      HVX_TRACE("hvx_compression");
      delete z;
      endConnectionForCompression(c);
      return kStatusFail;
    }
    c->pInflateStream = z;
  }
  if (direction == kHvxCompressTx || direction == kHvxCompressBoth) {
    auto* z = new (std::nothrow) z_stream{};
    if (!z) {
      endConnectionForCompression(c);
      return kStatusNoMemory;
    }
    if (!windowOk || deflateInit2(z, p.level, Z_DEFLATED, -p.windowBits, p.memoryLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
      HVX_TRACE("hvx_compression");
      delete z;
      endConnectionForCompression(c);
      return kStatusFail;
    }
    c->pDeflateStream = z;
  }
  // Streaming output may grow past its input: the message sizes keep room for it.
  if (p.type == kHvxCompressionStreaming) hvxUpdateMessageSizes(c, false);
  krv::evt::report(EV_HVX_COMPRESSION_ALLOCATED, kEvtLevelDebug,
                   directionText(direction != kHvxCompressTx, direction != kHvxCompressRx), c->ulNCSourceAddress);
  return kStatusSuccess;
}

Status hvxDeflatePayload(HvxConnection* c, const uint8_t* data, size_t length, std::vector<uint8_t>* out) {
  if (length > kHvxCompressedMaxLength) return kStatusInvalidArg;
  if (!c->pDeflateStream) {
    const Status s = hvxSetupCompression(c, kHvxCompressTx);
    if (s != kStatusSuccess) return s;
    if (!c->pDeflateStream) return kStatusFail;
  }
  auto* z = static_cast<z_stream*>(c->pDeflateStream);
  if (c->ulCompressionType == kHvxCompressionPerFrame) deflateReset(z);
  out->resize(kHvxCompressedHeaderLength + deflateBound(z, length) + 16);
  hvxWriteCompressedHeader(out->data(), out->size(), static_cast<uint32_t>(length));
  z->next_in = const_cast<Bytef*>(data);
  z->avail_in = static_cast<uInt>(length);
  z->next_out = out->data() + kHvxCompressedHeaderLength;
  z->avail_out = static_cast<uInt>(out->size() - kHvxCompressedHeaderLength);
  const int r = deflate(z, Z_SYNC_FLUSH);
  if ((r != Z_OK && r != Z_BUF_ERROR) || z->avail_in != 0) return kStatusFail;
  out->resize(out->size() - z->avail_out);
  return kStatusSuccess;
}

Status hvxInflatePayload(HvxConnection* c, const uint8_t* payload, size_t length, std::vector<uint8_t>* out) {
  HvxCompressedPayload env{};
  if (hvxReadCompressedPayload(payload, length, &env) != kStatusSuccess) return kStatusHvxMalformedFrame;
  if (env.uncompressedLength > kHvxCompressedMaxLength) return kStatusHvxMalformedFrame;
  if (!c->pInflateStream) {
    const Status s = hvxSetupCompression(c, kHvxCompressRx);
    if (s != kStatusSuccess) return s;
    if (!c->pInflateStream) return kStatusHvxMalformedFrame;
  }
  auto* z = static_cast<z_stream*>(c->pInflateStream);
  if (c->ulCompressionType == kHvxCompressionPerFrame) inflateReset(z);
  out->assign(env.uncompressedLength, 0);
  uint8_t spare = 0;
  z->next_in = const_cast<Bytef*>(env.deflateData);
  z->avail_in = env.deflateLength;
  z->next_out = out->empty() ? &spare : out->data();
  z->avail_out = static_cast<uInt>(out->size());
  const int r = inflate(z, Z_SYNC_FLUSH);
  // All input used and the stream left between blocks: bytes after the
  // payload's data would otherwise sit unnoticed in the stream's bit buffer.
  const bool betweenBlocks = r == Z_STREAM_END || (z->data_type & 128) != 0;
  const bool ok = (r == Z_OK || r == Z_STREAM_END || r == Z_BUF_ERROR) && z->avail_in == 0 && z->avail_out == 0 &&
                  betweenBlocks;
  if (!ok) {
    out->clear();
    return kStatusHvxMalformedFrame;
  }
  return kStatusSuccess;
}

bool hvxShouldCompress(HvxConnection* c, size_t length) {
  if (!(c->ulSecurityFlags & kHvxSecurityCompression)) return false;
  if (c->ulCompressionDeferredCnt) {
    --c->ulCompressionDeferredCnt;
    return false;
  }
  if (length < 32) return false;
  // Automatic compression compresses only while the link is slow.
  if (c->ulAutoCompressionEnabled && !(c->ulFlags2 & kHvxFlag2LinkSlow)) return false;
  return true;
}

bool hvxKeepCompressed(HvxConnection* c, size_t input, size_t output) {
  if (c->ulCompressionType != kHvxCompressionPerFrame) return true;
  const bool slowFrames = c->SmoothedInterframeDelay > 375;
  const bool good = input && (output + 4) * 100 / input < 92;
  if (good || slowFrames) return true;
  c->ulCompressionDeferredCnt = 3;
  return false;
}

}  // namespace krv::hvx
