// Base64 text, for the wire protocols' blobs and the S3 history's bodies.
// Defined with the digests (digest.cpp).
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// Base64 text of `bytes`, standard alphabet, "=" padded.
std::string base64_encode(std::string_view bytes);

// The bytes of base64 text, standard or URL-safe alphabet, padding and line
// breaks skipped. Throws std::invalid_argument on characters outside the
// alphabet.
std::string base64_decode(std::string_view text);

}  // namespace corvane
