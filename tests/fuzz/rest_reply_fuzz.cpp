// Fuzz target: replies of the rest-xml and rest-json protocols.
#include "tests/fuzz/reply_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvane::fuzz::parse_reply({{"s3", "list_objects_v2"},
                              {"s3", "get_bucket_location"},
                              {"s3", "get_bucket_tagging"},
                              {"lambda", "list_functions"},
                              {"bedrock", "list_custom_models"}},
                             data, size);
  return 0;
}
