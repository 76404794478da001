// The code-identity resolver on the test's own process: the install
// manifest's identifiers and the statuses of a code lookup.
#include "system_vpn/code_identity_resolver_impl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/sysinfo/process_table.h"
#include "tests/fixtures/temp_dir.h"

namespace code_identity_resolver_test {

using namespace krv::netext;

TEST(CodeIdentityResolverTest, ManifestAssignsIdentifiersToAbsolutePaths) {
  krv::testing::TempDir dir;
  const std::string manifest = dir.path() + "/install.manifest";
  std::ofstream(manifest) << "ApplicationPath=/opt/krv/bin/krv-app\n"
                             "AppIdentifier=com.example.curl /usr/bin/curl\n"
                             "AppIdentifier=com.example.spaced /opt/My App/bin/run me\n"
                             "AppIdentifier=relative bin/tool\n"
                             "AppIdentifier= /usr/bin/empty\n"
                             "AppIdentifier=com.example.none\n"
                             "appidentifier=com.example.case /usr/bin/case\n";
  const auto identifiers = readManifestIdentifiers(manifest);
  EXPECT_EQ(identifiers, (std::map<std::string, std::string>{{"/usr/bin/curl", "com.example.curl"},
                                                             {"/opt/My App/bin/run me", "com.example.spaced"}}));
  EXPECT_TRUE(readManifestIdentifiers(dir.path() + "/missing").empty());
}

TEST(CodeIdentityResolverTest, CodeOfTheTestsOwnProcess) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  const std::string path(self, static_cast<size_t>(n));
  krv::testing::TempDir dir;
  const std::string manifest = dir.path() + "/install.manifest";
  std::ofstream(manifest) << "AppIdentifier=com.example.tests " << path << "\n";
  CodeIdentityResolverImpl resolver(manifest);

  const auto started = krv::platform::processStartTime(::getpid());
  ASSERT_TRUE(started);
  CodeInfo code;
  EXPECT_EQ(resolver.copyCode(IdentityToken{::getpid(), *started, ::getuid()}, &code), kCodeStatusSuccess);
  EXPECT_EQ(code.path, path);
  EXPECT_EQ(code.identifier, "com.example.tests");

  // A pid whose process started at another time is a later process.
  EXPECT_EQ(resolver.copyCode(IdentityToken{::getpid(), *started + 1, ::getuid()}, &code), kCodeStatusProcessGone);
  EXPECT_EQ(resolver.copyCode(IdentityToken{0, 0, 0}, &code), kCodeStatusProcessGone);
  EXPECT_EQ(resolver.copyCode(IdentityToken{0x3FFFFFFF, 1, 0}, &code), kCodeStatusProcessGone);

  // Without a manifest entry the code has no identifier.
  CodeIdentityResolverImpl bare(dir.path() + "/missing");
  EXPECT_EQ(bare.copyCode(IdentityToken{::getpid(), *started, ::getuid()}, &code), kCodeStatusSuccess);
  EXPECT_FALSE(code.identifier);

  const auto snapshot = resolver.processSnapshot();
  ASSERT_TRUE(snapshot);
  bool foundSelf = false;
  for (const ProcessImage& p : *snapshot) foundSelf |= p.pid == ::getpid() && p.path == path;
  EXPECT_TRUE(foundSelf);
}

}  // namespace code_identity_resolver_test
