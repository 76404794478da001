// The session configuration's defaults.
#include <gtest/gtest.h>

#include "support/http/krv_url_session_configuration.h"

namespace krv::support {
namespace {

TEST(SessionConfigurationTest, DefaultsWithOnlyTheTwoFlags) {
  const KRVURLSessionConfiguration configuration(true, false);
  EXPECT_TRUE(configuration.throughTunnel());
  EXPECT_FALSE(configuration.requireTrustedCert);
  EXPECT_FALSE(configuration.certificateThumbprint);
  EXPECT_EQ(configuration.timeoutSec(), 60);
  EXPECT_EQ(configuration.tunnelIOTimeout, 0);
  EXPECT_TRUE(configuration.tcpConnectionPoolUsed);
}

}  // namespace
}  // namespace krv::support
