// ScriptedHttpsServer: a TLS HTTP/1.1 server on the loopback that answers
// each request from a script, for the tests of the reporting uploads. No
// packaged server answers a scripted sequence of statuses (409 then 200,
// 401, 503, a reset, a stall) and checks each gzip body, so this one does:
// every request is recorded with its headers and body, and a body sent with
// "Content-Encoding: gzip" is inflated (zlib) and kept beside the raw bytes.
//
// Each accepted connection gets a thread of its own and may carry several
// requests (keep-alive). Script steps are taken in request order; when the
// script is empty the default answer (200) is given. Waits are bounded, so a
// broken test fails instead of hanging. Test-only: never linked into a
// shipped program.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace krv::testing {

struct ScriptStep {
  enum class Kind { kRespond, kReset, kStall };
  Kind kind = Kind::kRespond;
  int status = 200;
  static ScriptStep respond(int code) { return {Kind::kRespond, code}; }
  static ScriptStep reset() { return {Kind::kReset, 0}; }
  static ScriptStep stall() { return {Kind::kStall, 0}; }
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::vector<uint8_t> body;                   // as received (chunking removed)
  std::optional<std::vector<uint8_t>> inflated;  // the gunzipped body, when it was gzip and inflated cleanly
  std::string bodyText() const;     // the inflated body, else the raw one, as text
  std::string header(const std::string& name) const;
};

class ScriptedHttpsServer {
 public:
  // Serves TLS with the certificate (DER) and key; listens on 127.0.0.1 on a
  // free port (or `address`:`port`).
  ScriptedHttpsServer(const std::vector<uint8_t>& certificateDer, EVP_PKEY* key, const std::string& address = "127.0.0.1",
                      uint16_t port = 0);
  ~ScriptedHttpsServer();
  ScriptedHttpsServer(const ScriptedHttpsServer&) = delete;
  ScriptedHttpsServer& operator=(const ScriptedHttpsServer&) = delete;

  // The pin of a certificate as the client checks it: the lower-case
  // hexadecimal SHA-256 of its DER.
  static std::string certificatePin(const std::vector<uint8_t>& certificateDer);

  bool ok() const { return listenFd_ >= 0 && ctx_ != nullptr; }
  uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/ingest") const;

  void script(std::vector<ScriptStep> steps);
  void setDefaultStatus(int status);
  std::vector<RecordedRequest> requests() const;
  size_t requestCount() const;
  // Waits (bounded by `seconds` of real time) until `count` requests came;
  // false when they did not.
  bool waitForRequests(size_t count, int seconds = 30) const;
  // Connections accepted so far.
  size_t connectionCount() const { return connections_.load(); }
  // Ends the stalls and the connections.
  void stop();

 private:
  void acceptLoop();
  void serve(int fd);
  ScriptStep nextStep();

  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> connections_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<ScriptStep> script_;
  int defaultStatus_ = 200;
  std::vector<RecordedRequest> requests_;
  std::vector<int> openFds_;
  std::thread acceptThread_;
  std::vector<std::thread> workers_;
};

}  // namespace krv::testing
