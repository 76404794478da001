#ifndef KRV_TESTING_ONLY
#error "the test gateway is test code: only testing/ and tests/ build it"
#endif

#include "testing/gateway/gateway_compression.h"

#include <zlib.h>

namespace krv::gateway {
namespace {
constexpr size_t kEnvelopeLength = 4;
constexpr uint32_t kLargestPayload = 0xFFFF;
}  // namespace

struct GatewayCompression::Streams {
  z_stream deflater{};
  z_stream inflater{};
  bool deflaterReady = false;
  bool inflaterReady = false;
};

GatewayCompression::GatewayCompression(GatewayCompressionType type, int windowBits, int level)
    : type_(type), streams_(std::make_unique<Streams>()) {
  if (windowBits < 9 || windowBits > 15) return;
  streams_->deflaterReady = deflateInit2(&streams_->deflater, level == 0 ? Z_DEFAULT_COMPRESSION : level, Z_DEFLATED,
                                         -windowBits, windowBits - 7, Z_DEFAULT_STRATEGY) == Z_OK;
  streams_->inflaterReady = inflateInit2(&streams_->inflater, -windowBits) == Z_OK;
}

GatewayCompression::~GatewayCompression() {
  if (streams_->deflaterReady) deflateEnd(&streams_->deflater);
  if (streams_->inflaterReady) inflateEnd(&streams_->inflater);
}

bool GatewayCompression::ok() const { return streams_->deflaterReady && streams_->inflaterReady; }

bool GatewayCompression::deflatePayload(const uint8_t* data, size_t length, std::vector<uint8_t>* out) {
  if (!streams_->deflaterReady || length > kLargestPayload) return false;
  z_stream& z = streams_->deflater;
  if (type_ == GatewayCompressionType::kPerFrame && deflateReset(&z) != Z_OK) return false;
  out->assign(kEnvelopeLength + deflateBound(&z, length) + 16, 0);
  (*out)[0] = static_cast<uint8_t>(length >> 24);
  (*out)[1] = static_cast<uint8_t>(length >> 16);
  (*out)[2] = static_cast<uint8_t>(length >> 8);
  (*out)[3] = static_cast<uint8_t>(length);
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(length);
  z.next_out = out->data() + kEnvelopeLength;
  z.avail_out = static_cast<uInt>(out->size() - kEnvelopeLength);
  // The per-frame type ends its stream; the streaming type flushes to a
  // byte boundary and goes on.
  const int r = deflate(&z, type_ == GatewayCompressionType::kPerFrame ? Z_FINISH : Z_SYNC_FLUSH);
  const bool done = type_ == GatewayCompressionType::kPerFrame ? r == Z_STREAM_END : (r == Z_OK || r == Z_BUF_ERROR);
  if (!done || z.avail_in != 0) {
    out->clear();
    return false;
  }
  out->resize(out->size() - z.avail_out);
  return true;
}

bool GatewayCompression::inflatePayload(const uint8_t* payload, size_t length, std::vector<uint8_t>* out) {
  out->clear();
  if (!streams_->inflaterReady || length < kEnvelopeLength) return false;
  const uint32_t stated = (uint32_t{payload[0]} << 24) | (uint32_t{payload[1]} << 16) | (uint32_t{payload[2]} << 8) |
                          payload[3];
  if (stated > kLargestPayload) return false;
  z_stream& z = streams_->inflater;
  if (type_ == GatewayCompressionType::kPerFrame && inflateReset(&z) != Z_OK) return false;
  out->assign(stated, 0);
  uint8_t spare = 0;
  z.next_in = const_cast<Bytef*>(payload + kEnvelopeLength);
  z.avail_in = static_cast<uInt>(length - kEnvelopeLength);
  z.next_out = out->empty() ? &spare : out->data();
  z.avail_out = static_cast<uInt>(out->size());
  const int r = inflate(&z, Z_SYNC_FLUSH);
  const bool consumed = z.avail_in == 0 && z.avail_out == 0;
  const bool fine = r == Z_STREAM_END || ((r == Z_OK || r == Z_BUF_ERROR) && (z.data_type & 128) != 0);
  if (!consumed || !fine) {
    out->clear();
    return false;
  }
  return true;
}

}  // namespace krv::gateway
