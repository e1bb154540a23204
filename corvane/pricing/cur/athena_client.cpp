#include "corvane/pricing/cur/athena_client.h"

#include <charconv>
#include <cmath>
#include <regex>
#include <thread>
#include <utility>

#include "corvane/base/errors.h"
#include "corvane/base/log.h"
#include "corvane/base/pyfloat.h"
#include "corvane/base/text.h"

namespace corvane::cur {
namespace {

spdlog::logger& logger() {
  static const auto instance = log::get("corvane.pricing.cur.athena_client");
  return *instance;
}

// Outside text (Athena's reasons, resource ids) on a terminal: control
// characters become "?".
std::string printable(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

const Json& required(const Json& object, const char* key) {
  if (!object.is_object()) throw TypeError(std::string("expected an object holding \"") + key + "\"");
  const auto it = object.find(key);
  if (it == object.end()) throw KeyError(std::string("Athena reply has no \"") + key + "\"");
  return *it;
}

std::string required_text(const Json& object, const char* key) {
  const Json& value = required(object, key);
  if (!value.is_string()) throw TypeError(std::string("\"") + key + "\" must be text");
  return value.get<std::string>();
}

// A decimal number as Python's float() reads one (blanks around, sign,
// fraction, exponent); "" reads as 0. Absent for anything else, infinities
// and NaN included: a cost is a finite amount.
std::optional<double> read_cell_amount(const std::string& cell) {
  if (cell.empty()) return 0.0;
  static const std::regex kNumber(R"(\s*[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\s*)");
  if (!std::regex_match(cell, kNumber)) return std::nullopt;
  std::string text = trim(cell, " \t\r\n\f\v");
  if (text.front() == '+') text.erase(0, 1);
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

double monthly(double total, int lookback_days) {
  return py_round(total / lookback_days * _AVG_DAYS_PER_MONTH, 2);
}

// `text` with each {name} of `values` filled in one pass, so that nothing
// filled in is read as a placeholder.
std::string fill(std::string_view text, const std::map<std::string, std::string>& values) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '{') {
      const auto close = text.find('}', i);
      if (close != std::string_view::npos) {
        const auto found = values.find(std::string(text.substr(i + 1, close - i - 1)));
        if (found != values.end()) {
          out += found->second;
          i = close + 1;
          continue;
        }
      }
    }
    out += text[i++];
  }
  return out;
}

constexpr std::string_view kResourceCostSql = R"(
        SELECT
            line_item_resource_id,
            SUM(line_item_blended_cost) AS blended_total,
            SUM(COALESCE(
                savings_plan_savings_plan_effective_cost,
                reservation_effective_cost,
                line_item_blended_cost
            )) AS amortized_total,
            MAX(line_item_usage_type) AS usage_type,
            MAX(pricing_term) AS pricing_term{region_column}
        FROM "{table}"
        WHERE line_item_resource_id IN ({id_list})
          AND line_item_usage_start_date >= DATE_ADD('day', -{lookback_days}, CURRENT_DATE)
          AND line_item_line_item_type IN ('Usage', 'SavingsPlanCoveredUsage', 'DiscountedUsage')
        GROUP BY line_item_resource_id
        )";

constexpr std::string_view kRegionColumn = R"(,
            MAX(product_region) AS region)";

constexpr std::string_view kTotalSpendSql = R"(
        SELECT SUM(line_item_blended_cost) AS total
        FROM "{table}"
        WHERE line_item_usage_start_date >= DATE_ADD('day', -{lookback_days}, CURRENT_DATE)
          AND line_item_line_item_type IN ('Usage', 'SavingsPlanCoveredUsage', 'DiscountedUsage', 'Tax')
        )";

bool is_missing_region_column(const QueryFailedError& error) {
  const std::string message = error.what();
  return message.find("COLUMN_NOT_FOUND") != std::string::npos &&
         message.find("product_region") != std::string::npos;
}

// The warning's text for a failed query; a time-out says the query is
// still running, since stopping it is a write this client never makes.
std::string query_failure_text(const std::exception& error) {
  std::string text = printable(error.what());
  if (const auto* timeout = dynamic_cast<const QueryTimeoutError*>(&error))
    text += "; query " + printable(timeout->query_id()) +
            " is still running in Athena and is billed for the data it scans (stop it with: aws athena "
            "stop-query-execution --query-execution-id " +
            printable(timeout->query_id()) + ")";
  return text;
}

}  // namespace

void check_table_name(const std::string& table) {
  static const std::regex kName("[A-Za-z0-9_]+");
  if (!std::regex_match(table, kName))
    throw ValueError("CUR table name must be letters, digits and underscores only, not \"" +
                     printable(table) + "\"");
}

void check_database_name(const std::string& database) {
  if (trim(database).empty()) throw ValueError("CUR database name must not be empty");
}

void check_output_location(const std::string& output_location) {
  if (output_location.rfind("s3://", 0) != 0 || output_location.size() == 5 || output_location[5] == '/')
    throw ValueError("Athena output location must be an s3://BUCKET/PREFIX/ URI, not \"" +
                     printable(output_location) + "\"");
}

void check_lookback_days(int lookback_days) {
  if (lookback_days < 1)
    throw ValueError("CUR look-back must be at least 1 day, not " + std::to_string(lookback_days));
}

std::string quote_id_list(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ", ";
    out += '\'';
    for (char c : id) out += c == '\'' ? std::string("''") : std::string(1, c);
    out += '\'';
  }
  return out;
}

std::vector<std::vector<std::string>> batch_ids(const std::vector<std::string>& ids, std::size_t budget,
                                                std::vector<std::string>& too_long) {
  std::vector<std::vector<std::string>> batches;
  std::size_t used = 0;
  for (const auto& id : ids) {
    const std::size_t size = quote_id_list({id}).size();
    if (size > budget) {
      too_long.push_back(id);
      continue;
    }
    const std::size_t separator = batches.empty() || batches.back().empty() ? 0 : 2;
    if (batches.empty() || used + separator + size > budget) {
      batches.emplace_back();
      used = 0;
    } else {
      used += separator;
    }
    batches.back().push_back(id);
    used += size;
  }
  return batches;
}

AthenaClient::AthenaClient(const AwsSessionInterface& session, std::string database, std::string table,
                           std::optional<std::string> output_location, const std::string& region,
                           PollSleeper sleeper)
    : _database(std::move(database)),
      _table(std::move(table)),
      _output_location(std::move(output_location)),
      _sleep(std::move(sleeper)) {
  check_database_name(_database);
  check_table_name(_table);
  if (_output_location && !_output_location->empty()) check_output_location(*_output_location);
  if (!_sleep) _sleep = [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); };
  aws::sdk::ClientOptions options;
  options.region_name = region;
  _client = session.client("athena", options);
}

AthenaClient::Rows AthenaClient::_execute_query(const std::string& sql) {
  logger().debug("Executing Athena query: {}", sql.substr(0, 200));
  Json request{{"QueryString", sql}, {"QueryExecutionContext", {{"Database", _database}}}};
  if (_output_location && !_output_location->empty())
    request["ResultConfiguration"] = {{"OutputLocation", *_output_location}};
  const std::string query_id =
      required_text(_client->call("start_query_execution", request), "QueryExecutionId");

  bool succeeded = false;
  for (int check = 0; check < _MAX_POLL_ITERATIONS && !succeeded; ++check) {
    const Json execution = _client->call("get_query_execution", Json{{"QueryExecutionId", query_id}});
    const Json& status = required(required(execution, "QueryExecution"), "Status");
    const std::string state = required_text(status, "State");
    if (state == "SUCCEEDED") {
      succeeded = true;
    } else if (state == "FAILED" || state == "CANCELLED") {
      const auto reason = status.find("StateChangeReason");
      const std::string why = reason == status.end()
                                  ? "Unknown"
                                  : (reason->is_string() ? reason->get<std::string>() : reason->dump());
      throw QueryFailedError("Athena query " + state + ": " + why);
    } else {
      _sleep(std::chrono::seconds(_POLL_INTERVAL_SECONDS));
    }
  }
  if (!succeeded)
    throw QueryTimeoutError(query_id, "Athena query " + query_id + " did not complete within " +
                                          std::to_string(_MAX_POLL_ITERATIONS * _POLL_INTERVAL_SECONDS) +
                                          "s");

  Rows rows;
  bool header_dropped = false;
  std::string token;
  do {
    Json params{{"QueryExecutionId", query_id}};
    if (!token.empty()) params["NextToken"] = token;
    const Json page = _client->call("get_query_results", params);
    const Json& page_rows = required(required(page, "ResultSet"), "Rows");
    if (!page_rows.is_array()) throw TypeError("\"Rows\" must be a list");
    std::size_t first = 0;
    if (!header_dropped && !page_rows.empty()) {
      header_dropped = true;
      first = 1;
    }
    for (std::size_t i = first; i < page_rows.size(); ++i) {
      const Json& data = required(page_rows[i], "Data");
      if (!data.is_array()) throw TypeError("\"Data\" must be a list");
      std::vector<std::string> cells;
      for (const Json& cell : data) {
        const auto value = cell.is_object() ? cell.find("VarCharValue") : cell.end();
        cells.push_back(cell.is_object() && value != cell.end() && value->is_string()
                            ? value->get<std::string>()
                            : std::string());
      }
      rows.push_back(std::move(cells));
    }
    const auto next = page.find("NextToken");
    token = next != page.end() && next->is_string() ? next->get<std::string>() : std::string();
  } while (!token.empty());
  return rows;
}

bool AthenaClient::validate_table(std::string* problem) {
  try {
    _execute_query("SELECT 1 FROM \"" + _table + "\" LIMIT 1");
    return true;
  } catch (const std::exception& error) {
    const std::string text = query_failure_text(error);
    logger().warn("CUR table validation failed: {}", text);
    if (problem != nullptr) *problem = text;
    return false;
  }
}

double AthenaClient::get_total_spend(int lookback_days) {
  check_lookback_days(lookback_days);
  try {
    const Rows rows = _execute_query(
        fill(kTotalSpendSql, {{"table", _table}, {"lookback_days", std::to_string(lookback_days)}}));
    if (rows.empty() || rows.front().empty()) return 0.0;
    const std::string& cell = rows.front().front();
    const auto total = read_cell_amount(cell);
    if (!total) throw ValueError("could not convert string to float: '" + cell + "'");
    return monthly(*total, lookback_days);
  } catch (const std::exception& error) {
    logger().warn("CUR total spend query failed: {}", query_failure_text(error));
    return 0.0;
  }
}

std::string AthenaClient::_build_resource_cost_sql(const std::string& id_list, int lookback_days,
                                                   bool include_region) const {
  return fill(kResourceCostSql, {{"region_column", include_region ? std::string(kRegionColumn) : ""},
                                 {"table", _table},
                                 {"id_list", id_list},
                                 {"lookback_days", std::to_string(lookback_days)}});
}

AthenaClient::Rows AthenaClient::query_batch(const std::string& id_list, int lookback_days) {
  if (!_has_region) _has_region = true;
  try {
    return _execute_query(_build_resource_cost_sql(id_list, lookback_days, *_has_region));
  } catch (const QueryFailedError& error) {
    if (!*_has_region || !is_missing_region_column(error)) throw;
    logger().info("CUR table lacks product_region column, retrying without it");
    _has_region = false;
    return _execute_query(_build_resource_cost_sql(id_list, lookback_days, false));
  }
}

CostLookup AthenaClient::get_resource_costs(const std::vector<std::string>& resource_ids, int lookback_days) {
  check_lookback_days(lookback_days);
  CostLookup result;
  if (resource_ids.empty()) return result;

  // Batches are sized for the longer statement, the one with the region column.
  const std::size_t frame = _build_resource_cost_sql("", lookback_days, true).size();
  std::vector<std::string> too_long;
  const auto batches =
      batch_ids(resource_ids, kMaxQueryLength > frame ? kMaxQueryLength - frame : 0, too_long);
  for (const auto& id : too_long) {
    const std::string text = "resource id too long for an Athena query (" + std::to_string(id.size()) +
                             " bytes): " + printable(id.substr(0, 64)) + "...";
    logger().warn("CUR query failed: {}", text);
    result.failures.push_back(text);
  }

  for (const auto& batch : batches) {
    Rows rows;
    try {
      rows = query_batch(quote_id_list(batch), lookback_days);
    } catch (const std::exception& error) {
      const std::string text = query_failure_text(error);
      logger().warn("CUR query failed: {}", text);
      result.failures.push_back(text + " (" + std::to_string(batch.size()) +
                                " resource id(s) not looked up)");
      continue;
    }
    const std::size_t minimum = *_has_region ? 6 : 5;
    for (const auto& row : rows) {
      if (row.size() < minimum) continue;
      const auto blended = read_cell_amount(row[1]);
      const auto amortized = read_cell_amount(row[2]);
      if (!blended || !amortized) {
        const std::string text = "CUR row of " + printable(row[0]) + " skipped: cost \"" +
                                 printable(blended ? row[2] : row[1]) + "\" is not a number";
        logger().warn("{}", text);
        result.failures.push_back(text);
        continue;
      }
      result.costs.insert_or_assign(
          row[0], ResourceCost{row[0], monthly(*blended, lookback_days), monthly(*amortized, lookback_days),
                               row[3], row[4].empty() ? "OnDemand" : row[4],
                               *_has_region && row.size() > 5 ? row[5] : std::string()});
    }
  }
  logger().info("CUR lookup: {}/{} resources found", result.costs.size(), resource_ids.size());
  return result;
}

}  // namespace corvane::cur
