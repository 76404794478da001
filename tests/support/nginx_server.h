// nginx-light (Debian's nginx-light, installed by scripts/bootstrap) as a
// test's web server: one process (no master), run as the test's own user,
// in the calling network namespace or a named one, with its folder of
// configuration, logs, temporary files and pages.
//
// Each site listens on address:port, plainly or with TLS (a certificate and
// key the test made). Every site serves the page folder, takes PUT into
// /up/ (dav_methods PUT), gzips text/plain answers (so they come chunked),
// and under /plain/ sends text without chunking, which makes nginx end the
// body with the connection. The access log names the connection number of
// every request ("<connection> <client address> <request line> <status>
// <body bytes>"), so a test sees which requests shared a connection and
// where they came from. Header only.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/bounded_wait.h"
#include "tests/support/child_processes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

namespace krv::testing {

inline constexpr const char* kNginxPath = "/usr/sbin/nginx";

// A loopback TCP port free at the moment of asking (0 when none was found),
// for a site on 127.0.0.1.
inline uint16_t freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

struct NginxSite {
  std::string address;  // "127.0.0.1"
  uint16_t port = 0;
  const TestCert* certificate = nullptr;  // TLS when set
  std::string locations = {};             // more location blocks of the site, as written
};

// A certificate (and its key) as PEM files; false when one cannot be written.
inline bool writePemFiles(const TestCert& cert, const std::string& certificateFile, const std::string& keyFile) {
  FILE* c = std::fopen(certificateFile.c_str(), "w");
  FILE* k = std::fopen(keyFile.c_str(), "w");
  bool ok = c && k;
  const unsigned char* p = cert.der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.der.size()));
  ok = ok && x && PEM_write_X509(c, x) == 1 && PEM_write_PrivateKey(k, cert.key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (x) X509_free(x);
  if (c) std::fclose(c);
  if (k) std::fclose(k);
  return ok;
}

class NginxServer {
 public:
  NginxServer() { std::filesystem::create_directories(pages()); }
  ~NginxServer() { stop(); }
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // The folder served (and written by PUT under up/).
  std::string pages() const { return dir_.file("www"); }
  std::string accessLog() const { return dir_.file("access.log"); }
  // The access log's text so far.
  std::string accessLogText() const { return readFile(accessLog()); }
  std::string errorLog() const { return dir_.file("error.log"); }
  // Where request bodies are written (and kept, with client_body_in_file_only).
  std::string requestBodies() const { return dir_.file("client_body_temp"); }
  // Directives of the main context (a load_module line), written first.
  std::string mainDirectives;

  // Writes the configuration and starts nginx (in `netns` when given);
  // false, with the error log in *problem, when it does not come up within
  // the bound.
  bool start(const std::vector<NginxSite>& sites, const std::string& netns = "", std::string* problem = nullptr) {
    std::filesystem::create_directories(pages() + "/up");
    std::ostringstream conf;
    conf << mainDirectives << "daemon off;\nmaster_process off;\npid " << dir_.file("nginx.pid") << ";\nerror_log " << errorLog()
         << " info;\n";
    if (geteuid() == 0) conf << "user root root;\n";
    conf << "events { worker_connections 256; }\nhttp {\n"
         << "  log_format krv '$connection $remote_addr \"$request\" $status $body_bytes_sent';\n"
         << "  access_log " << accessLog() << " krv;\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf << "  " << temp << "_temp_path " << dir_.file(std::string(temp) + "_temp") << ";\n";
    }
    conf << "  types { text/plain txt; application/octet-stream bin; }\n  default_type application/octet-stream;\n"
         << "  client_max_body_size 0;\n  keepalive_requests 10000;\n  keepalive_timeout 120s;\n"
         << "  sendfile on;\n  gzip on;\n  gzip_types text/plain;\n  gzip_min_length 1;\n";
    int index = 0;
    for (const NginxSite& site : sites) {
      conf << "  server {\n    listen " << site.address << ":" << site.port << (site.certificate ? " ssl" : "") << ";\n";
      if (site.certificate) {
        const std::string crt = dir_.file("site" + std::to_string(index) + ".crt");
        const std::string key = dir_.file("site" + std::to_string(index) + ".key");
        if (!writePemFiles(*site.certificate, crt, key)) {
          if (problem) *problem = "the site's certificate was not written";
          return false;
        }
        conf << "    ssl_certificate " << crt << ";\n    ssl_certificate_key " << key << ";\n";
      }
      conf << "    root " << pages() << ";\n"
           << "    location /up/ { dav_methods PUT; create_full_put_path on; dav_access user:rw; }\n"
           << "    location /plain/ { chunked_transfer_encoding off; }\n"
           << site.locations << "  }\n";
      ++index;
    }
    conf << "}\n";
    std::ofstream(dir_.file("nginx.conf")) << conf.str();

    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      killWithParent(parent);
      if (!netns.empty()) {
        const int ns = open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(126);
      }
      const int err = open(dir_.file("nginx.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (err >= 0) dup2(err, STDERR_FILENO);
      const std::string confFile = dir_.file("nginx.conf");
      const std::string prefix = dir_.path() + "/";
      execl(kNginxPath, kNginxPath, "-p", prefix.c_str(), "-e", errorLog().c_str(), "-c", confFile.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // nginx writes its pid file once its listening sockets are open: ready.
    const auto giveUp = std::chrono::steady_clock::now() + kTestWaitBound;
    while (!std::filesystem::exists(dir_.file("nginx.pid"))) {
      int status = 0;
      if (pid_ < 0 || waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > giveUp) {
        pid_ = -1;
        if (problem) *problem = "nginx did not start: " + readFile(errorLog()) + readFile(dir_.file("nginx.err"));
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // The access log's lines.
  std::vector<std::string> accessLines() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(accessLog()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
};

}  // namespace krv::testing
