#ifndef KRV_TESTING_ONLY
#error "the test gateway is test code: only testing/ and tests/ build it"
#endif

#include "testing/gateway/gateway_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace krv::gateway {

bool parseGatewayAddress(const std::string& text, sockaddr_storage* address, socklen_t* length) {
  if (text.empty()) return false;
  std::string host;
  std::string port;
  if (text.front() == '[') {
    const size_t close = text.find("]:");
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) return false;

  std::memset(address, 0, sizeof *address);
  auto* v4 = reinterpret_cast<sockaddr_in*>(address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(address);
  if (text.front() != '[' && inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(value));
    *length = sizeof(sockaddr_in);
    return true;
  }
  if (text.front() == '[' && inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(value));
    *length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

std::string formatGatewayAddress(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6.sin6_port));
  }
  return "?";
}

std::vector<uint8_t> gatewayPopRecord(const sockaddr_storage& address) {
  std::vector<uint8_t> record(28, 0);
  if (address.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(address);
    record[0] = 2;
    std::memcpy(record.data() + 2, &a.sin_port, 2);
    std::memcpy(record.data() + 4, &a.sin_addr, 4);
  } else if (address.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
    record[0] = 23;
    std::memcpy(record.data() + 2, &a.sin6_port, 2);
    std::memcpy(record.data() + 4, &a.sin6_addr, 16);
    for (int i = 0; i < 4; ++i) record[20 + i] = static_cast<uint8_t>(a.sin6_scope_id >> (8 * i));
  } else {
    record.clear();
  }
  return record;
}

}  // namespace krv::gateway
