// The reporting server of the end-to-end cases: nginx-light in the bed's
// corp, over TLS with a CA and a server certificate made for the run (the
// pin the daemon is given is the lower-case hex SHA-256 of the server
// certificate's DER), checking Basic credentials of each PID with the token.
// Its kept locations read each POST body with the echo module and keep it as
// a file (client_body_in_file_only); its answering locations read the body
// too, keep nothing and answer a set status, so a client always sees the
// status rather than a connection closed in the middle of its upload.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_process.h"
#include "tests/fixtures/nginx_server.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/test_pki.h"
#include "tests/fixtures/tunnel_test_bed.h"
#include "testing/https_script/scripted_https_server.h"

namespace krv::e2e {

class ReportsServer {
 public:
  static constexpr uint16_t kPort = 8443;
  static constexpr const char* kEchoModule = "/usr/lib/nginx/modules/ngx_http_echo_module.so";

  // A location that answers `status` (with the body read and dropped).
  struct Answer {
    std::string path;
    int status;
  };

  // Starts nginx in `bed`'s corp, its files in `files`: each of `pids` is
  // let in with `token`; the paths of `keptPaths` (a regular expression's
  // alternatives, "ingest|logs") keep their bodies. Call it inside
  // ASSERT_NO_FATAL_FAILURE.
  void start(testing::TunnelTestBed& bed, testing::TempDir& files, const std::vector<std::string>& pids,
             const std::string& token, const std::string& keptPaths, const std::vector<Answer>& answers = {}) {
    ASSERT_TRUE(std::filesystem::exists(kEchoModule)) << "nginx-light's echo module is missing";
    const std::string passwords = files.file("reports.htpasswd");
    std::string users;
    for (const std::string& pid : pids) users += pid + ":{PLAIN}" + token + "\n";
    testing::writeTextFile(passwords, users);
    const std::string credentials =
        "      auth_basic \"reports\";\n      auth_basic_user_file " + passwords + ";\n";
    web_.mainDirectives = std::string("load_module ") + kEchoModule + ";\n";
    testing::NginxSite site{testing::kBedCorpAddress, kPort, &leaf_, {}};
    site.locations = "    location ~ ^/(" + keptPaths + ")$ {\n" + credentials +
                     "      client_body_in_file_only on;\n      echo_read_request_body;\n      echo ok;\n    }\n";
    for (const Answer& answer : answers) {
      site.locations += "    location = " + answer.path + " {\n" + credentials +
                        "      echo_read_request_body;\n      echo_status " + std::to_string(answer.status) +
                        ";\n      echo answered;\n    }\n";
    }
    std::string problem;
    ASSERT_TRUE(web_.start({site}, bed.corp().name(), &problem)) << problem;
  }

  std::string pin() const { return testing::ScriptedHttpsServer::certificatePin(leaf_.der); }
  static std::string address(const std::string& path) {
    return std::string("https://") + testing::kBedCorpAddress + ":" + std::to_string(kPort) + path;
  }

  // The bodies kept, oldest first.
  std::vector<std::string> bodies() const {
    std::vector<std::filesystem::path> kept;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(web_.requestBodies(), ec)) {
      if (entry.is_regular_file()) kept.push_back(entry.path());
    }
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
      return std::filesystem::last_write_time(a) < std::filesystem::last_write_time(b);
    });
    std::vector<std::string> out;
    for (const auto& file : kept) out.push_back(readWholeFile(file.string()));
    return out;
  }
  std::string accessLog() const { return readWholeFile(web_.accessLog()); }
  // nginx writes a request's access line once its answer has gone, which
  // may be after the client (or the kept body) shows the request: waits
  // (within a bound) until the log holds `line`.
  bool waitForAccessLine(const std::string& line) const {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (accessLog().find(line) == std::string::npos) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // Both logs, for a failure's message.
  std::string logs() const { return accessLog() + readWholeFile(web_.errorLog()); }

 private:
  testing::TestCert ca_ = testing::makeCertificate(testing::CertSpec().cn("Reports Test CA").asCa(), nullptr);
  testing::TestCert leaf_ =
      testing::makeCertificate(testing::CertSpec().cn("reports.corp.test").ip(testing::kBedCorpAddress), &ca_);
  testing::NginxServer web_;
};

}  // namespace krv::e2e
