// S3 listings and EncodingType=url. Asked for it, S3 percent-encodes the keys
// and prefixes of a listing (XML 1.0 cannot carry every byte a key may hold:
// a carriage return would come back as a line feed). The client asks for it
// when the caller did not, and decodes what S3 encoded, as the AWS SDKs do.
#pragma once

#include <string>

#include "corvane/base/json.h"

namespace corvane::aws::sdk {

// Whether the S3 operation (model name, "ListObjectsV2") is a listing that
// takes EncodingType.
bool is_url_encodable_listing(const std::string& operation_name);

// Decodes (or, for the test endpoint, encodes) in place the members of a
// listing's result that S3 encodes: keys, prefixes, delimiters and markers.
// Decoding reads "+" as a space, as S3 writes it. Other members and other
// operations are left alone.
void decode_listing(const std::string& operation_name, Json& result);
void encode_listing(const std::string& operation_name, Json& result);

}  // namespace corvane::aws::sdk
