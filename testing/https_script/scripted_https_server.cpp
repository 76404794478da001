#include "testing/https_script/scripted_https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

namespace krv::testing {
namespace {

constexpr int kIoWaitMs = 30000;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::optional<std::vector<uint8_t>> gunzip(const std::vector<uint8_t>& bytes) {
  z_stream stream{};
  if (inflateInit2(&stream, 31) != Z_OK) return std::nullopt;
  std::vector<uint8_t> out;
  stream.next_in = const_cast<Bytef*>(bytes.data());
  stream.avail_in = static_cast<uInt>(bytes.size());
  uint8_t buffer[16384];
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = buffer;
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_NO_FLUSH);
    out.insert(out.end(), buffer, buffer + (sizeof buffer - stream.avail_out));
    if (result == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!whole) return std::nullopt;
  return out;
}

// Reads over TLS into `buffer` until `have` holds at least `need` bytes more
// than it did; false on the peer's end, an error or the wait limit.
bool readMore(SSL* ssl, int fd, std::string& buffer, const std::atomic<bool>& stopping) {
  char chunk[16384];
  for (;;) {
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n > 0) {
      buffer.append(chunk, static_cast<size_t>(n));
      return true;
    }
    const int error = SSL_get_error(ssl, n);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
    pollfd p{fd, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    if (stopping.load() || poll(&p, 1, kIoWaitMs) <= 0) return false;
  }
}

bool writeAll(SSL* ssl, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const int n = SSL_write(ssl, text.data() + done, static_cast<int>(text.size() - done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 415: return "Unsupported Media Type";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

std::string ScriptedHttpsServer::certificatePin(const std::vector<uint8_t>& certificateDer) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(certificateDer.data(), certificateDer.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

std::string RecordedRequest::bodyText() const {
  const std::vector<uint8_t>& bytes = inflated ? *inflated : body;
  return std::string(bytes.begin(), bytes.end());
}

std::string RecordedRequest::header(const std::string& name) const {
  const auto found = headers.find(lower(name));
  return found == headers.end() ? std::string() : found->second;
}

ScriptedHttpsServer::ScriptedHttpsServer(const std::vector<uint8_t>& certificateDer, EVP_PKEY* key,
                                         const std::string& address, uint16_t port) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  const unsigned char* p = certificateDer.data();
  X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(certificateDer.size()));
  if (!ctx_ || !certificate || SSL_CTX_use_certificate(ctx_, certificate) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_, key) != 1) {
    X509_free(certificate);
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    return;
  }
  X509_free(certificate);
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &in.sin_addr);
  socklen_t length = sizeof in;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&in), &length) != 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    return;
  }
  port_ = ntohs(in.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

ScriptedHttpsServer::~ScriptedHttpsServer() {
  stop();
  if (acceptThread_.joinable()) acceptThread_.join();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  if (listenFd_ >= 0) ::close(listenFd_);
  SSL_CTX_free(ctx_);
}

std::string ScriptedHttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void ScriptedHttpsServer::script(std::vector<ScriptStep> steps) {
  std::lock_guard g(mu_);
  script_.assign(steps.begin(), steps.end());
}

void ScriptedHttpsServer::setDefaultStatus(int status) {
  std::lock_guard g(mu_);
  defaultStatus_ = status;
}

std::vector<RecordedRequest> ScriptedHttpsServer::requests() const {
  std::lock_guard g(mu_);
  return requests_;
}

size_t ScriptedHttpsServer::requestCount() const {
  std::lock_guard g(mu_);
  return requests_.size();
}

bool ScriptedHttpsServer::waitForRequests(size_t count, int seconds) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return requests_.size() >= count; });
}

void ScriptedHttpsServer::stop() {
  stopping_.store(true);
  std::lock_guard g(mu_);
  for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  cv_.notify_all();
}

ScriptStep ScriptedHttpsServer::nextStep() {
  std::lock_guard g(mu_);
  if (script_.empty()) return ScriptStep::respond(defaultStatus_);
  ScriptStep step = script_.front();
  script_.pop_front();
  return step;
}

void ScriptedHttpsServer::acceptLoop() {
  while (!stopping_.load()) {
    pollfd p{listenFd_, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard g(mu_);
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void ScriptedHttpsServer::serve(int fd) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  bool open = SSL_accept(ssl) == 1;
  std::string buffer;
  while (open && !stopping_.load()) {
    // The request's head.
    size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore(ssl, fd, buffer, stopping_)) {
        open = false;
        break;
      }
    }
    if (!open) break;
    RecordedRequest request;
    const std::string head = buffer.substr(0, headEnd);
    buffer.erase(0, headEnd + 4);
    size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const size_t firstBlank = requestLine.find(' ');
    const size_t secondBlank = requestLine.find(' ', firstBlank + 1);
    request.method = requestLine.substr(0, firstBlank);
    request.target = requestLine.substr(firstBlank + 1, secondBlank - firstBlank - 1);
    while (lineEnd != std::string::npos) {
      const size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.headers[lower(line.substr(0, colon))] = value;
    }
    // The body: by length, or chunked.
    if (request.header("transfer-encoding") == "chunked") {
      for (;;) {
        size_t sizeEnd;
        while ((sizeEnd = buffer.find("\r\n")) == std::string::npos) {
          if (!readMore(ssl, fd, buffer, stopping_)) break;
        }
        if (sizeEnd == std::string::npos) {
          open = false;
          break;
        }
        const size_t size = std::strtoul(buffer.substr(0, sizeEnd).c_str(), nullptr, 16);
        while (buffer.size() < sizeEnd + 2 + size + 2) {
          if (!readMore(ssl, fd, buffer, stopping_)) {
            open = false;
            break;
          }
        }
        if (!open) break;
        request.body.insert(request.body.end(), buffer.begin() + static_cast<long>(sizeEnd + 2),
                            buffer.begin() + static_cast<long>(sizeEnd + 2 + size));
        buffer.erase(0, sizeEnd + 2 + size + 2);
        if (size == 0) break;
      }
    } else {
      const size_t length = std::strtoul(request.header("content-length").c_str(), nullptr, 10);
      while (buffer.size() < length) {
        if (!readMore(ssl, fd, buffer, stopping_)) {
          open = false;
          break;
        }
      }
      if (!open) break;
      request.body.assign(buffer.begin(), buffer.begin() + static_cast<long>(length));
      buffer.erase(0, length);
    }
    if (!open) break;
    if (lower(request.header("content-encoding")) == "gzip") request.inflated = gunzip(request.body);
    {
      std::lock_guard g(mu_);
      requests_.push_back(request);
      cv_.notify_all();
    }
    const ScriptStep step = nextStep();
    if (step.kind == ScriptStep::Kind::kReset) {
      linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      break;
    }
    if (step.kind == ScriptStep::Kind::kStall) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_.load(); });
      break;
    }
    const std::string response = "HTTP/1.1 " + std::to_string(step.status) + " " + reason(step.status) +
                                 "\r\nContent-Length: 0\r\n\r\n";
    if (!writeAll(ssl, response)) break;
  }
  SSL_free(ssl);
  {
    std::lock_guard g(mu_);
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  }
  ::close(fd);
}

}  // namespace krv::testing
