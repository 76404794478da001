// sock_diag answers: the netlink message walk and the rows printed from it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/dump/tcp_connections.h"

namespace {
bool tcpConnectionsSink(const char* text, void* context) {
  *static_cast<size_t*>(context) += std::char_traits<char>::length(text);
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<uint8_t> answer(data, data + size);
  std::vector<TcpConnectionRecord> records;
  bool done = false, interrupted = false;
  (void)tcpParseInetDiagAnswer(answer.data(), answer.size(), &records, &done, &interrupted);
  size_t written = 0;
  dumpTcpConnections(tcpConnectionsSink, &written, TcpConnectionList(records));
  return 0;
}
