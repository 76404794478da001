// An identity provider's web sign-in for the SAML window's tests: nginx-light
// on a free loopback port serving HTML pages the test writes, and the
// environment the embedded browser needs in a test run (its persistent
// profile in this run's own data folder; its sandbox off when the test runs
// as root). Header only.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"

namespace krv::testing {

class IdentityProviderSite {
 public:
  // Sets the environment and starts nginx; false, with the reason in
  // *problem, when it cannot.
  bool start(std::string* problem) {
    ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
    if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    port_ = freeLoopbackPort();
    if (port_ == 0) {
      *problem = "no free loopback port";
      return false;
    }
    // The pages are HTML (the server's configuration names no types).
    NginxSite site{"127.0.0.1", port_};
    site.locations = "    location / { default_type text/html; }\n";
    return nginx_.start({site}, "", problem);
  }
  void stop() { nginx_.stop(); }

  // "http://127.0.0.1:<port>"
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Writes the page `name` ("login.html") with `body` inside an HTML document.
  void writePage(const std::string& name, const std::string& body) const {
    std::ofstream(nginx_.pages() + "/" + name)
        << "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>" << body << "</body></html>";
  }
  std::string accessLogText() const { return nginx_.accessLogText(); }
  // The run's data folder (the browser's profile lives below it).
  std::string dataFolder() const { return data_.path(); }

 private:
  TempDir data_;
  NginxServer nginx_;
  uint16_t port_ = 0;
};

}  // namespace krv::testing
