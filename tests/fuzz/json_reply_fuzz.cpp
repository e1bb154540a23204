// Fuzz target: replies of the json protocol.
#include "tests/fuzz/reply_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvane::fuzz::parse_reply({{"organizations", "list_accounts"},
                              {"dynamodb", "describe_table"},
                              {"logs", "describe_log_groups"},
                              {"ce", "get_cost_and_usage"}},
                             data, size);
  return 0;
}
