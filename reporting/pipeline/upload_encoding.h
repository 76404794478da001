// The encodings of the two reporting uploads (samples and log archives):
// gzip of a body and the Basic credentials of the PID and the reporting
// token. Both are standard: gzip through zlib (default level, gzip framing),
// Base64 through OpenSSL, with no line breaks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krv::reporting {

// The gzip form of `bytes` at zlib's default level; nothing when zlib fails.
std::optional<std::vector<uint8_t>> gzipCompress(std::span<const uint8_t> bytes);
// Standard Base64 of the bytes of `text`, without line breaks.
std::string base64Encode(std::string_view text);
// The credentials of the "Authorization" "Basic" value: Base64 of
// "<pid>:<token>".
std::string basicCredentials(std::string_view pid, std::string_view token);
// True for an address whose scheme is https (either case).
bool isHttpsAddress(std::string_view scheme);
// The address as logs may show it: user information ("user:password@")
// replaced by "***@".
std::string addressForLog(std::string_view address);

}  // namespace krv::reporting
