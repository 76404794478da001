// The server's log request (message 92) in the session core: one request at
// a time, kept whole, and handed to the application when one is connected,
// else to the extension's own archive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/rpc/rpc_messages.h"

namespace log_upload_request_test {

struct Collector {
  bool inProgress = false;
  bool applicationConnected = false;
  std::vector<uint8_t> stored;
  std::vector<std::string> calls;
};

class LogUploadRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogUploadRequestHooks h;
    h.isLogUploadInProgress = [this] { return c_.inProgress; };
    h.storeLogUploadRequest = [this](const uint8_t* request, uint32_t length) {
      c_.stored.assign(request, request + length);
      c_.calls.push_back("store");
      return true;
    };
    h.setLogUploadInProgress = [this](bool on) {
      c_.inProgress = on;
      c_.calls.push_back(on ? "in progress" : "idle");
    };
    h.requestApplicationLogs = [this] {
      c_.calls.push_back("application asked");
      return c_.applicationConnected;
    };
    h.createDiagnosticArchive = [this] { c_.calls.push_back("own archive"); };
    setLogUploadRequestHooks(std::move(h));
  }
  void TearDown() override { setLogUploadRequestHooks({}); }
  Collector c_;
};

TEST_F(LogUploadRequestTest, OneRequestAtATimeToTheApplicationOrTheExtension) {
  const std::vector<uint8_t> request = {0x01, 0x00, 0x04, 0x00, 0x4d, 0x00, 0x00, 0x00};
  EXPECT_EQ(sessionOnLogUploadRequest(nullptr, request.data(), static_cast<uint32_t>(request.size())), 0);
  EXPECT_EQ(c_.calls, (std::vector<std::string>{"store", "in progress", "application asked", "own archive"}));
  EXPECT_EQ(c_.stored, request);

  // While it runs a second request is ignored.
  c_.calls.clear();
  const std::vector<uint8_t> second = {0x01, 0x00, 0x04, 0x00, 0x4e, 0x00, 0x00, 0x00};
  sessionOnLogUploadRequest(nullptr, second.data(), static_cast<uint32_t>(second.size()));
  EXPECT_TRUE(c_.calls.empty());
  EXPECT_EQ(c_.stored, request);

  // With the application connected it builds the archive.
  c_.inProgress = false;
  c_.applicationConnected = true;
  sessionOnLogUploadRequest(nullptr, second.data(), static_cast<uint32_t>(second.size()));
  EXPECT_EQ(c_.calls, (std::vector<std::string>{"store", "in progress", "application asked"}));
  EXPECT_EQ(c_.stored, second);
}

TEST_F(LogUploadRequestTest, TheReplyNamesTheRequestsIdentifier) {
  const std::vector<uint8_t> request = {0x01, 0x00, 0x04, 0x00, 0x4d, 0x00, 0x00, 0x00};
  std::vector<uint8_t> reply;
  ASSERT_EQ(rpcBuildLogUploadStatus(request.data(), static_cast<uint32_t>(request.size()), 0, 30, "ok", &reply), 0);
  EXPECT_EQ(reply, (std::vector<uint8_t>{0x4d, 0x00, 0x00, 0x00, 0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,
                                         0x03, 0x00, 0x04, 0x00, 0x1e, 0x00, 0x00, 0x00, 0x04, 0x00, 0x03, 0x00,
                                         'o',  'k',  0x00}));
  EXPECT_NE(rpcBuildLogUploadStatus(request.data(), 6, 0, 30, "ok", &reply), 0);  // the identifier cut short
}

}  // namespace log_upload_request_test
