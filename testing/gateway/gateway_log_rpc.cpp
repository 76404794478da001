#include "testing/gateway/gateway_log_rpc.h"

#include <nlohmann/json.hpp>

namespace krv::gateway {
namespace {

uint16_t logLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t logLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

std::vector<uint8_t> gatewayLogRequestPayload(uint32_t requestId) {
  return {1, 0, 4, 0, static_cast<uint8_t>(requestId), static_cast<uint8_t>(requestId >> 8),
          static_cast<uint8_t>(requestId >> 16), static_cast<uint8_t>(requestId >> 24)};
}

std::optional<GatewayLogUploadStatus> gatewayDecodeLogUploadStatus(const uint8_t* payload, size_t length) {
  if (!payload || length < 4) return std::nullopt;
  GatewayLogUploadStatus reply;
  size_t at = 0;
  bool first = true;
  while (at < length) {
    if (length - at < 4) return std::nullopt;
    const uint16_t type = logLe16(payload + at);
    const uint16_t size = logLe16(payload + at + 2);
    at += 4;
    if (size > length - at) return std::nullopt;
    const uint8_t* value = payload + at;
    at += size;
    if (first) {
      if (size != 0) return std::nullopt;
      reply.requestId = type;
      first = false;
      continue;
    }
    switch (type) {
      case 2:
      case 3:
        if (size != 4) return std::nullopt;
        (type == 2 ? reply.status : reply.stage) = logLe32(value);
        break;
      case 4: {
        std::string text(reinterpret_cast<const char*>(value), size);
        if (!text.empty() && text.back() == '\0') text.pop_back();
        reply.text = std::move(text);
        break;
      }
      default: break;
    }
  }
  return reply;
}

std::string gatewayLogUploadStatusJson(const GatewayLogUploadStatus& reply) {
  nlohmann::json j{{"id", reply.requestId}};
  if (reply.status) j["status"] = *reply.status;
  if (reply.stage) j["stage"] = *reply.stage;
  if (reply.text) j["text"] = *reply.text;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace krv::gateway
