// The gateway's codec of the log request (message 92) and the client's
// status reply (message 93), pinned by hand-written bytes.
#include <gtest/gtest.h>

#include <vector>

#include "testing/gateway/gateway_log_rpc.h"

namespace krv::gateway {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(GatewayLogRpcTest, TheRequestCarriesItsIdentifierAsAttributeOne) {
  EXPECT_EQ(gatewayLogRequestPayload(0x1234), (Bytes{0x01, 0x00, 0x04, 0x00, 0x34, 0x12, 0x00, 0x00}));
}

TEST(GatewayLogRpcTest, StatusReplies) {
  struct Case {
    const char* name;
    Bytes payload;
    std::optional<GatewayLogUploadStatus> reply;
  };
  const std::vector<Case> cases = {
      {"success with the address",
       {0x34, 0x12, 0x00, 0x00,                          // the request's identifier, no value
        0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,  // status 0
        0x03, 0x00, 0x04, 0x00, 0x1e, 0x00, 0x00, 0x00,  // stage 30
        0x04, 0x00, 0x03, 0x00, 'h', 'i', 0x00},         // "hi"
       GatewayLogUploadStatus{0x1234, 0u, 30u, std::string("hi")}},
      {"a failure status, no stage, no text",
       {0x07, 0x00, 0x00, 0x00, 0x02, 0x00, 0x04, 0x00, 0x16, 0x00, 0x00, 0x80},
       GatewayLogUploadStatus{7, 0x80000016u, std::nullopt, std::nullopt}},
      {"an attribute past the end", {0x07, 0x00, 0x00, 0x00, 0x04, 0x00, 0x09, 0x00, 'x'}, std::nullopt},
      {"a first attribute with a value", {0x07, 0x00, 0x01, 0x00, 0x00}, std::nullopt},
      {"a status of two bytes", {0x07, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x01, 0x00}, std::nullopt},
      {"a cut header", {0x07, 0x00, 0x00, 0x00, 0x02, 0x00}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gatewayDecodeLogUploadStatus(c.payload.data(), c.payload.size()), c.reply) << c.name;
  }
  EXPECT_EQ(gatewayLogUploadStatusJson(GatewayLogUploadStatus{9, 0u, 28u, std::string("")}),
            "{\"id\":9,\"stage\":28,\"status\":0,\"text\":\"\"}");
}

}  // namespace
}  // namespace krv::gateway
