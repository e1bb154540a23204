// Fuzz target: replies of the ec2 and query protocols (XML).
#include "tests/fuzz/reply_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvane::fuzz::parse_reply({{"ec2", "describe_volumes"},
                              {"ec2", "describe_instances"},
                              {"rds", "describe_db_instances"},
                              {"sts", "get_caller_identity"},
                              {"cloudwatch", "get_metric_statistics"}},
                             data, size);
  return 0;
}
