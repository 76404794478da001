// A DNS server on the loopback interface for tests: it answers UDP queries on
// 127.0.0.1 at a port of its own with what the test set for each (name,
// type): records in the answer section, a name error (NXDOMAIN), or no
// answer at all; anything else gets an empty answer. It records every query
// it receives. Its message reader and writer are written byte by byte here,
// independently of the engine's DNS code, so that a shared mistake cannot
// pass both ends. Test-only.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace krv::testing {

struct FakeDnsRecord {
  std::string name;  // owner name without the final dot
  uint16_t type = 0;
  uint32_t ttl = 0;
  std::vector<uint8_t> data;
};

FakeDnsRecord fakeA(const std::string& name, const char* address, uint32_t ttl = 60);
FakeDnsRecord fakeAaaa(const std::string& name, const char* address, uint32_t ttl = 60);
FakeDnsRecord fakeCname(const std::string& name, const std::string& target, uint32_t ttl = 60);

// The question of a query: its name (lower case, no final dot) and type; an
// empty name when the message is not a one-question query.
struct FakeDnsQuestion {
  uint16_t id = 0;
  std::string name;
  uint16_t type = 0;
  uint16_t questionEnd = 0;  // offset behind the question
};
FakeDnsQuestion readFakeDnsQuery(const std::vector<uint8_t>& message);
// The response to a query: the question copied, then the records; owner
// names equal to the question's name are written as a pointer to it.
std::vector<uint8_t> writeFakeDnsResponse(const std::vector<uint8_t>& query, const FakeDnsQuestion& question,
                                          uint8_t rcode, const std::vector<FakeDnsRecord>& records);

class FakeDnsServer {
 public:
  FakeDnsServer();
  ~FakeDnsServer();
  FakeDnsServer(const FakeDnsServer&) = delete;
  FakeDnsServer& operator=(const FakeDnsServer&) = delete;

  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }

  void answer(const std::string& name, uint16_t type, std::vector<FakeDnsRecord> records);
  void nameError(const std::string& name, uint16_t type);
  void drop(const std::string& name, uint16_t type);

  std::vector<std::pair<std::string, uint16_t>> queries();
  size_t queryCount(const std::string& name, uint16_t type);

 private:
  struct Behaviour {
    enum Kind { kAnswer, kNameError, kDrop } kind = kAnswer;
    std::vector<FakeDnsRecord> records;
  };
  void run();

  int fd_ = -1;
  int wake_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::map<std::pair<std::string, uint16_t>, Behaviour> behaviour_;
  std::vector<std::pair<std::string, uint16_t>> queries_;
  std::thread thread_;
};

}  // namespace krv::testing
