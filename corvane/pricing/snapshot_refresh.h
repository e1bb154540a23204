// Refreshing the pricing snapshot from AWS's own price list: for each
// (resource type, variant, region) of the price table (price_table.h), one
// on-demand price from the Price List Query API (pricing:GetProducts, through
// a guarded read-only client), and the checks a refreshed file passes before
// it replaces the one in use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/base/errors.h"
#include "corvane/base/isotime.h"
#include "corvane/base/json.h"
#include "corvane/pricing/price_table.h"
#include "corvane/providers/aws/sdk/client.h"

namespace corvane::pricing {

// The on-demand price of one query in one region, or why there is none.
struct PriceAnswer {
  std::optional<double> usd;
  std::string missing_reason;  // set when `usd` is absent
};

// Asks GetProducts (all pages, by NextToken) for the query's products in
// `region` and reads every on-demand price dimension of the query's unit.
// A product whose attributes (or product-level fields such as productFamily)
// state another value for one of the filters, or that is not of the query's
// usage type, is not read. Lines priced 0 (reserved or unused-capacity lines) and tiers that do not
// start at 0 are not prices of the resource; several different prices
// remaining make the answer ambiguous, so absent. SDK errors pass through
// (throttling is retried by the client); a PriceList entry that is not a
// product document throws ValueError.
// `billing_code` is the region's short code in usage types ("EUC1"; see
// PriceTable::billing_codes), needed when the query checks a usage type.
PriceAnswer ask_price(aws::sdk::Client& pricing, const PriceQuery& query, const std::string& region,
                      const std::string& billing_code = "");

// A refreshed snapshot and what it lacks.
struct RefreshResult {
  Json snapshot;
  std::size_t answered = 0;           // table entries priced
  std::vector<std::string> missing;   // "<type>/<variant> in <region>: <reason>"
};

// Asks every (query, region) of `table` and builds the snapshot: the
// previous document's sections the table does not cover are kept as they
// are, the table's sections hold exactly the answered prices, "generated_at"
// is `now`. The Bedrock section (no table row) keeps its own "_meta".
RefreshResult refresh_snapshot(aws::sdk::Client& pricing, const PriceTable& table, const Json& previous,
                               TimePoint now);

// Checks `result` and writes it to `path` atomically. Refuses (ValueError,
// nothing written) a price that is not a positive finite number, a refresh
// that priced nothing, and one holding fewer than half of the table entries
// of `previous` (the file it would replace).
void check_and_write(const std::string& path, const RefreshResult& result, const PriceTable& table,
                     const Json& previous);

// An --output the refresh does not write, refused before any request; the
// message says why in words.
class OutputRefused : public ValueError {
 public:
  using ValueError::ValueError;
};

// The earlier snapshot a refresh of `path` replaces: the file read whole,
// or an empty object when there is none or `path` is written through (a
// device or a FIFO is never read). Throws OutputRefused, naming the file,
// for a file that is not JSON ("refusing to replace nj.json: it is not JSON
// at line 1, column 1") or is JSON but no pricing snapshot ("refusing to
// replace scan.json: it is not a pricing snapshot (it has no \"prices\"
// table)"): the refresh never replaces what is not its own.
Json earlier_snapshot(const std::string& path);

// Refuses (OutputRefused), before any request, an --output the refresh must
// not write: one that cannot be written, as every output is checked ("cannot
// write --output out: it is a folder, not a file"), the same file as the price table at
// `table_path` (links followed), or an existing file earlier_snapshot
// refuses. `table_label` names the table as the user gave it ("--table").
void check_output(const std::string& path, const std::string& table_path, const std::string& table_label);

// The whole refresh of the file at `path`: reads it (when it exists) as the
// previous snapshot (earlier_snapshot), checks with DescribeServices that every service code of
// the table exists (ValueError naming it otherwise), refreshes, checks and replaces it. SDK errors (a denied
// or failing call) and the refusals of check_and_write pass through with
// the file untouched.
RefreshResult refresh_file(aws::sdk::Client& pricing, const PriceTable& table, const std::string& path,
                           TimePoint now);

}  // namespace corvane::pricing
