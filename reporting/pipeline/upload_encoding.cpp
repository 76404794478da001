#include "reporting/pipeline/upload_encoding.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cctype>
#include <climits>

namespace krv::reporting {

std::optional<std::vector<uint8_t>> gzipCompress(std::span<const uint8_t> bytes) {
  if (bytes.size() > UINT_MAX) return std::nullopt;
  z_stream stream{};
  // Window bits 31: a 32 KiB window with the gzip header and trailer.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  std::vector<uint8_t> out(deflateBound(&stream, static_cast<uLong>(bytes.size())));
  stream.next_in = const_cast<Bytef*>(bytes.data());
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  const size_t produced = stream.total_out;
  deflateEnd(&stream);
  if (result != Z_STREAM_END) return std::nullopt;
  out.resize(produced);
  return out;
}

std::string base64Encode(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT_MAX / 4 * 3)) return {};
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  out.resize(written < 0 ? 0 : static_cast<size_t>(written));
  return out;
}

std::string basicCredentials(std::string_view pid, std::string_view token) {
  std::string joined;
  joined.reserve(pid.size() + 1 + token.size());
  joined.append(pid).append(":").append(token);
  std::string encoded = base64Encode(joined);
  OPENSSL_cleanse(joined.data(), joined.size());
  return encoded;
}

bool isHttpsAddress(std::string_view scheme) {
  if (scheme.size() != 5) return false;
  const char* https = "https";
  for (size_t i = 0; i < 5; ++i) {
    if (std::tolower(static_cast<unsigned char>(scheme[i])) != https[i]) return false;
  }
  return true;
}

std::string addressForLog(std::string_view address) {
  const size_t scheme = address.find("://");
  const size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t end = address.find_first_of("/?#", authority);
  const size_t at = address.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(address);
  return std::string(address.substr(0, authority)) + "***" + std::string(address.substr(at));
}

}  // namespace krv::reporting
