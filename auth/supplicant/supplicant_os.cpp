#include "auth/supplicant/supplicant_os.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "auth/supplicant/eap_support.h"

namespace {

// Called through a pointer held in data, so the compiler cannot drop the fill.
void* (*volatile gSupplicantMemset)(void*, int, size_t) = std::memset;

int supplicantHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void* os_zalloc(size_t size) { return std::calloc(1, size ? size : 1); }

void* os_memdup(const void* source, size_t length) {
  void* copy = std::malloc(length ? length : 1);
  if (copy && source && length) std::memcpy(copy, source, length);
  return copy;
}

char* dup_binstr(const void* source, size_t length) {
  if (!source) return nullptr;
  auto* copy = static_cast<char*>(std::malloc(length + 1));
  if (!copy) return nullptr;
  if (length) std::memcpy(copy, source, length);
  copy[length] = 0;
  return copy;
}

size_t os_strlcpy(char* destination, const char* source, size_t size) {
  const size_t full = std::strlen(source);
  if (size > 0) {
    const size_t n = full < size - 1 ? full : size - 1;
    std::memcpy(destination, source, n);
    destination[n] = 0;
  }
  return full;
}

int os_memcmp_const(const void* a, const void* b, size_t length) {
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  uint8_t diff = 0;
  for (size_t i = 0; i < length; ++i) diff |= static_cast<uint8_t>(x[i] ^ y[i]);
  return diff;
}

void forced_memzero(void* buffer, size_t length) {
  if (buffer && length) gSupplicantMemset(buffer, 0, length);
}

void bin_clear_free(void* buffer, size_t length) {
  if (!buffer) return;
  forced_memzero(buffer, length);
  std::free(buffer);
}

int hex2byte(const char* text) {
  const int high = supplicantHexDigit(text[0]);
  if (high < 0) return -1;
  const int low = supplicantHexDigit(text[1]);
  if (low < 0) return -1;
  return high << 4 | low;
}

int hexstr2bin(const char* text, uint8_t* out, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const int v = hex2byte(text + 2 * i);
    if (v < 0) return -1;
    out[i] = static_cast<uint8_t>(v);
  }
  return 0;
}

const uint8_t* skip_domain_prefix(const uint8_t* name, size_t* length) {
  for (size_t i = 0; i < *length; ++i) {
    if (name[i] == '\\') {
      *length -= i + 1;
      return name + i + 1;
    }
  }
  return name;
}

void os_get_time(uint32_t* seconds, uint32_t* microseconds) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  *seconds = static_cast<uint32_t>(tv.tv_sec);
  *microseconds = static_cast<uint32_t>(tv.tv_usec);
}

int os_get_random(uint8_t* buffer, size_t length) {
  if (length == 0) return 0;
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    eap_debug_print(kMsgError, "Could not open /dev/urandom.");
    return -1;
  }
  size_t got = 0;
  while (got < length) {
    const ssize_t n = read(fd, buffer + got, length - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return got == length ? 0 : -1;
}
