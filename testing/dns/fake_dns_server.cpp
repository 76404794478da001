#include "testing/dns/fake_dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace krv::testing {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

std::vector<uint8_t> labels(const std::string& name) {
  std::vector<uint8_t> out;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<uint8_t>(dot - start));
    out.insert(out.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

}  // namespace

FakeDnsRecord fakeA(const std::string& name, const char* address, uint32_t ttl) {
  FakeDnsRecord r{name, 1, ttl, std::vector<uint8_t>(4)};
  inet_pton(AF_INET, address, r.data.data());
  return r;
}

FakeDnsRecord fakeAaaa(const std::string& name, const char* address, uint32_t ttl) {
  FakeDnsRecord r{name, 28, ttl, std::vector<uint8_t>(16)};
  inet_pton(AF_INET6, address, r.data.data());
  return r;
}

FakeDnsRecord fakeCname(const std::string& name, const std::string& target, uint32_t ttl) {
  return FakeDnsRecord{name, 5, ttl, labels(target)};
}

FakeDnsQuestion readFakeDnsQuery(const std::vector<uint8_t>& m) {
  FakeDnsQuestion q;
  if (m.size() < 12) return q;
  const uint16_t qdcount = static_cast<uint16_t>(m[4] << 8 | m[5]);
  if (qdcount != 1 || (m[2] & 0x80)) return q;
  size_t pos = 12;
  std::string name;
  for (;;) {
    if (pos >= m.size()) return FakeDnsQuestion{};
    const uint8_t len = m[pos++];
    if (len == 0) break;
    if (len > 63 || pos + len > m.size()) return FakeDnsQuestion{};
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(&m[pos]), len);
    pos += len;
  }
  if (pos + 4 > m.size()) return FakeDnsQuestion{};
  q.id = static_cast<uint16_t>(m[0] << 8 | m[1]);
  q.name = lower(name);
  q.type = static_cast<uint16_t>(m[pos] << 8 | m[pos + 1]);
  q.questionEnd = static_cast<uint16_t>(pos + 4);
  return q;
}

std::vector<uint8_t> writeFakeDnsResponse(const std::vector<uint8_t>& query, const FakeDnsQuestion& question,
                                          uint8_t rcode, const std::vector<FakeDnsRecord>& records) {
  std::vector<uint8_t> out;
  put16(out, question.id);
  put16(out, static_cast<uint16_t>(0x8180 | (rcode & 0xF)));  // response, recursion desired and available
  put16(out, 1);
  put16(out, static_cast<uint16_t>(records.size()));
  put16(out, 0);
  put16(out, 0);
  out.insert(out.end(), query.begin() + 12, query.begin() + question.questionEnd);
  for (const FakeDnsRecord& r : records) {
    if (lower(r.name) == question.name) {
      put16(out, 0xC00C);
    } else {
      const auto n = labels(r.name);
      out.insert(out.end(), n.begin(), n.end());
    }
    put16(out, r.type);
    put16(out, 1);
    put32(out, r.ttl);
    put16(out, static_cast<uint16_t>(r.data.size()));
    out.insert(out.end(), r.data.begin(), r.data.end());
  }
  return out;
}

FakeDnsServer::FakeDnsServer() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    if (fd >= 0) close(fd);
    return;
  }
  wake_ = eventfd(0, EFD_CLOEXEC);
  fd_ = fd;
  port_ = ntohs(local.sin_port);
  thread_ = std::thread([this] { run(); });
}

FakeDnsServer::~FakeDnsServer() {
  if (fd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof one);
  thread_.join();
  close(fd_);
  close(wake_);
}

void FakeDnsServer::answer(const std::string& name, uint16_t type, std::vector<FakeDnsRecord> records) {
  std::lock_guard<std::mutex> lk(mu_);
  behaviour_[{lower(name), type}] = Behaviour{Behaviour::kAnswer, std::move(records)};
}

void FakeDnsServer::nameError(const std::string& name, uint16_t type) {
  std::lock_guard<std::mutex> lk(mu_);
  behaviour_[{lower(name), type}] = Behaviour{Behaviour::kNameError, {}};
}

void FakeDnsServer::drop(const std::string& name, uint16_t type) {
  std::lock_guard<std::mutex> lk(mu_);
  behaviour_[{lower(name), type}] = Behaviour{Behaviour::kDrop, {}};
}

std::vector<std::pair<std::string, uint16_t>> FakeDnsServer::queries() {
  std::lock_guard<std::mutex> lk(mu_);
  return queries_;
}

size_t FakeDnsServer::queryCount(const std::string& name, uint16_t type) {
  std::lock_guard<std::mutex> lk(mu_);
  return static_cast<size_t>(std::count(queries_.begin(), queries_.end(), std::make_pair(lower(name), type)));
}

void FakeDnsServer::run() {
  std::vector<uint8_t> buffer(4096);
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    const ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (n <= 0) continue;
    const std::vector<uint8_t> query(buffer.begin(), buffer.begin() + n);
    const FakeDnsQuestion q = readFakeDnsQuery(query);
    if (q.name.empty() && q.questionEnd == 0) continue;
    Behaviour b;
    {
      std::lock_guard<std::mutex> lk(mu_);
      queries_.emplace_back(q.name, q.type);
      const auto it = behaviour_.find({q.name, q.type});
      if (it != behaviour_.end()) b = it->second;
    }
    if (b.kind == Behaviour::kDrop) continue;
    const auto response = writeFakeDnsResponse(query, q, b.kind == Behaviour::kNameError ? 3 : 0, b.records);
    sendto(fd_, response.data(), response.size(), 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
  }
}

}  // namespace krv::testing
