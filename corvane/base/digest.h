// Digests and identifiers.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);
// 32 lower-case hex digits.
std::string md5_hex(std::string_view data);
// Raw 32-byte digest and HMAC-SHA256, for request signing.
std::string sha256_raw(std::string_view data);
std::string hmac_sha256_raw(std::string_view key, std::string_view data);
std::string hex_lower(std::string_view bytes);
// A random UUID version 4 in its 36-character lower-case text form.
std::string uuid4();

}  // namespace corvane
