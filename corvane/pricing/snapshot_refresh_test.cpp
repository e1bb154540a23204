// The snapshot refresh against the fake endpoint's GetProducts, whose
// replies are shaped as the Price List API's: each PriceList entry a JSON
// text with product.attributes and terms.OnDemand.*.priceDimensions.*.
#include "corvane/pricing/snapshot_refresh.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/errors.h"
#include "corvane/base/files.h"
#include "corvane/base/pyfloat.h"
#include "corvane/pricing/snapshot_loader.h"
#include "corvane/providers/aws/sdk/errors.h"
#include "corvane/providers/aws/session.h"
#include "corvane/pricing/price_table.h"
#include "tests/fakeaws/fake_aws.h"
#include "tests/support/files.h"
#include "tests/support/price_catalogue.h"
#include "tests/support/sessions.h"

namespace corvane::pricing {
namespace {

constexpr const char* kAccessKey = "AKIAPRICINGREFRESH01";
constexpr const char* kSecretKey = "pricing-refresh-test-secret";
const TimePoint kNow = parse_iso("2026-12-14T06:00:00+00:00");

namespace fs = std::filesystem;

// One product as the API sends it: JSON text.
Json product(const Json& attributes, const std::vector<std::pair<std::string, std::string>>& dimensions) {
  Json price_dimensions = Json::object();
  int n = 0;
  for (const auto& [unit, usd] : dimensions) {
    price_dimensions["SKU.JRTCKXETXF.6YS6EN2CT" + std::to_string(n++)] =
        Json{{"unit", unit}, {"beginRange", "0"}, {"endRange", "Inf"}, {"pricePerUnit", {{"USD", usd}}}};
  }
  Json document = {{"product", {{"productFamily", attributes.value("productFamily", "")}, {"attributes", attributes}}},
                   {"terms", {{"OnDemand", {{"SKU.JRTCKXETXF", {{"priceDimensions", price_dimensions}}}}}}}};
  return compact_dumps(document);
}

Json filter(const char* field, const char* value) { return Json{{"Field", field}, {"Value", value}}; }

Json products_entry(const char* region, const char* field, const char* value, Json price_list) {
  return Json{{"match", {{"Filters", Json::array({filter("regionCode", region), filter(field, value)})}}},
              {"page_size", 1},
              {"reply", {{"FormatVersion", "aws_v1"}, {"PriceList", std::move(price_list)}}}};
}

Json ec2(const char* region, const char* type, const char* capacity, const char* software) {
  return Json{{"productFamily", "Compute Instance"}, {"regionCode", region},      {"instanceType", type},
              {"operatingSystem", "Linux"},         {"tenancy", "Shared"},       {"capacitystatus", capacity},
              {"preInstalledSw", software},         {"licenseModel", "No License required"}};
}

// m5.large in two regions (in us-east-1 beside an unused-capacity line priced
// 0 and a SQL Web line, which the fake serves whatever the filters say; one
// product a page), t3.micro priced only 0 in one region and absent in the
// other, an application load balancer with its LCU line beside the hourly one.
Json estate() {
  Json get_products = Json::array({
      products_entry("us-east-1", "instanceType", "m5.large",
                     Json::array({product(ec2("us-east-1", "m5.large", "Used", "NA"), {{"Hrs", "0.0960000000"}}),
                                  product(ec2("us-east-1", "m5.large", "UnusedCapacityReservation", "NA"),
                                          {{"Hrs", "0.0000000000"}}),
                                  product(ec2("us-east-1", "m5.large", "Used", "SQL Web"), {{"Hrs", "0.1210000000"}})})),
      products_entry("eu-west-3", "instanceType", "m5.large",
                     Json::array({product(ec2("eu-west-3", "m5.large", "Used", "NA"), {{"Hrs", "0.1120000000"}})})),
      products_entry("us-east-1", "instanceType", "t3.micro",
                     Json::array({product(ec2("us-east-1", "t3.micro", "Used", "NA"), {{"Hrs", "0.0000000000"}})})),
      products_entry("us-east-1", "productFamily", "Load Balancer-Application",
                     Json::array({product({{"productFamily", "Load Balancer-Application"}},
                                          {{"Hrs", "0.0225000000"}, {"LCU-Hrs", "0.0080000000"}})})),
      products_entry("eu-west-3", "productFamily", "Load Balancer-Application",
                     Json::array({product({{"productFamily", "Load Balancer-Application"}}, {{"Hrs", "0.0252000000"}})})),
      Json{{"reply", {{"FormatVersion", "aws_v1"}, {"PriceList", Json::array()}}}},
  });
  return Json{{"accounts",
               {{"111111111111",
                 {{"credentials", {{"access_key", kAccessKey}, {"secret_key", kSecretKey}}},
                  {"regions",
                   {{"us-east-1",
                     {{"pricing",
                       {{"get_products", get_products},
                        {"describe_services",
                         Json::array({Json{{"reply", {{"Services", Json::array({Json{{"ServiceCode", "AmazonEC2"}}})}}}}})}}}}}}}}}}}};
}

class SnapshotRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("corvane-refresh-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    std::ofstream(dir_ / "table.json") << R"({
      "regions": ["us-east-1", "eu-west-3"],
      "queries": [
        {"resource_type": "ec2_instance", "service_code": "AmazonEC2", "unit": "Hrs",
         "filters": {"productFamily": "Compute Instance", "operatingSystem": "Linux", "tenancy": "Shared",
                     "preInstalledSw": "NA", "capacitystatus": "Used", "licenseModel": "No License required"},
         "variant_field": "instanceType", "variants": ["m5.large", "t3.micro"]},
        {"resource_type": "elb", "service_code": "AWSELB", "unit": "Hrs", "filters": {},
         "variants": {"alb": {"productFamily": "Load Balancer-Application"}}}
      ]})";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A guarded pricing client of the fake, retrying without real waits.
  std::unique_ptr<aws::sdk::Client> pricing(fakeaws::FakeAws& fake) {
    auto sdk_session = corvane::testing::static_key_sdk_session(kAccessKey, kSecretKey);
    const std::string endpoint = fake.endpoint_url();
    session_ = aws::SafeBoto3Session::with_client_factory(
        [sdk_session, endpoint](const std::string& service, const aws::sdk::ClientOptions& given) {
          aws::sdk::ClientOptions options = given;
          options.endpoint_url = endpoint;
          options.max_attempts = 3;
          options.sleeper = [](std::chrono::milliseconds) {};
          return sdk_session->client(service, options);
        });
    aws::sdk::ClientOptions options;
    options.region_name = "us-east-1";
    return session_->client("pricing", options);
  }

  fs::path dir_;
  std::shared_ptr<aws::SafeBoto3Session> session_;
};

TEST_F(SnapshotRefresh, TableRowsExpandToOneQueryPerVariant) {
  const PriceTable table = load_price_table((dir_ / "table.json").string());
  EXPECT_EQ(table.regions, (std::vector<std::string>{"us-east-1", "eu-west-3"}));
  ASSERT_EQ(table.queries.size(), 3u);
  EXPECT_EQ(table.queries[1].variant, "t3.micro");
  EXPECT_EQ(table.queries[1].filters.back(), (std::pair<std::string, std::string>{"instanceType", "t3.micro"}));
  EXPECT_EQ(table.queries[2].filters, (std::vector<std::pair<std::string, std::string>>{
                                          {"productFamily", "Load Balancer-Application"}}));
  EXPECT_EQ(table.entry_count(), 6u);

  std::ofstream(dir_ / "bad.json") << R"({"regions": ["us-east-1"], "queries": [{"resource_type": "elb"}]})";
  try {
    load_price_table((dir_ / "bad.json").string());
    ADD_FAILURE() << "a row without service_code was accepted";
  } catch (const ValueError& error) {
    EXPECT_NE(std::string(error.what()).find("queries[0]: missing \"service_code\""), std::string::npos)
        << error.what();
  }
}

// A row's usage type, scale, free tier and variant suffix reach its
// queries; a usage type without the regions' billing codes, and a scale
// that is not positive, are refused.
TEST_F(SnapshotRefresh, TableRowsCarryUsageTypeScaleAndSuffix) {
  std::ofstream(dir_ / "rows.json") << R"({"regions": ["eu-central-1"], "billing_codes": {"eu-central-1": "EUC1"},
    "queries": [
      {"resource_type": "eip", "service_code": "AmazonEC2", "unit": "Hrs", "scale": 730, "after_free_tier": true,
       "filters": {"productFamily": "IP Address"}, "usagetype": "ElasticIP:IdleAddress", "variants": {"_default": {}}},
      {"resource_type": "sagemaker_endpoint", "service_code": "AmazonSageMaker", "unit": "Hrs",
       "filters": {"productFamily": "ML Instance"}, "variant_field": "instanceType", "variant_suffix": "-Hosting",
       "variants": ["ml.m5.large"]}]})";
  const PriceTable table = load_price_table((dir_ / "rows.json").string());
  ASSERT_EQ(table.queries.size(), 2u);
  EXPECT_EQ(table.billing_codes.at("eu-central-1"), "EUC1");
  EXPECT_EQ(table.queries[0].usagetype, "ElasticIP:IdleAddress");
  EXPECT_EQ(table.queries[0].scale, 730.0);
  EXPECT_TRUE(table.queries[0].after_free_tier);
  EXPECT_EQ(table.queries[1].variant, "ml.m5.large");
  EXPECT_EQ(table.queries[1].filters.back(),
            (std::pair<std::string, std::string>{"instanceType", "ml.m5.large-Hosting"}));
  EXPECT_EQ(table.queries[1].scale, 1.0);

  const struct {
    const char* text;
    const char* says;
  } refused[] = {
      {R"({"regions": ["eu-central-1"], "queries": [{"resource_type": "eip", "service_code": "AmazonEC2",
          "unit": "Hrs", "usagetype": "ElasticIP:IdleAddress", "variants": {"_default": {}}}]})",
       "\"billing_codes\" lacks eu-central-1"},
      {R"({"regions": ["eu-central-1"], "queries": [{"resource_type": "eip", "service_code": "AmazonEC2",
          "unit": "Hrs", "scale": 0, "variants": {"_default": {}}}]})",
       "\"scale\" must be a positive number"},
  };
  for (const auto& c : refused) {
    std::ofstream(dir_ / "refused.json") << c.text;
    try {
      load_price_table((dir_ / "refused.json").string());
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ValueError& error) {
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
    }
  }
}

// The shipped table reads, asks each (type, variant) once, has a billing
// code for every region, and each of its types (and the shipped snapshot's)
// has a name a reader knows, no two alike.
TEST_F(SnapshotRefresh, TheShippedTableReads) {
  const PriceTable table = load_price_table(CORVANE_PRICE_TABLE);
  EXPECT_EQ(table.regions.size(), 16u);
  EXPECT_EQ(table.billing_codes.size(), 16u);
  std::set<std::pair<std::string, std::string>> asked;
  std::set<std::string> types = {"bedrock_provisioned_throughput"};
  for (const PriceQuery& query : table.queries) {
    EXPECT_TRUE(asked.insert({query.resource_type, query.variant}).second) << query.resource_type << "/" << query.variant;
    types.insert(query.resource_type);
  }
  const Json shipped = corvane::testing::read_json_file(CORVANE_SHIPPED_SNAPSHOT);
  for (const auto& entry : shipped["prices"].items()) types.insert(entry.key());
  std::set<std::string> names;
  for (const std::string& type : types) {
    const std::string name = snapshot_type_name(type);
    EXPECT_NE(name, type) << type << " has no name";
    EXPECT_EQ(name.find('_'), std::string::npos) << name;
    EXPECT_TRUE(names.insert(name).second) << name << " names two types";
  }
}

// The shipped table against a catalogue holding, per entry, the product its
// filters pin and decoys (another value of each filter, another usage type,
// a line priced 0): every family is filled with exactly the pinned
// product's price (times the row's scale, after a free tier where the row
// says so) in regions with and without a usage-type prefix. With a filter
// and the usage type left out, the decoys come back too and every entry is
// reported missing; none takes a decoy's price.
TEST_F(SnapshotRefresh, EveryFamilyOfTheShippedTableTakesThePinnedProductOnly) {
  PriceTable table = load_price_table(CORVANE_PRICE_TABLE);
  table.regions = {"us-east-1", "eu-central-1", "ap-southeast-2"};
  std::map<std::pair<std::string, std::string>, double> list;
  const auto list_price = [&list](const PriceQuery& query, const std::string& region) {
    const double usd = 0.0001 * static_cast<double>(list.size() + 1) + 0.00003;
    list[{query.resource_type + "/" + query.variant, region}] = usd;
    return usd;
  };
  const Json catalogue = corvane::testing::price_catalogue(table, table.regions, list_price);
  Json e = estate();
  e["accounts"]["111111111111"]["regions"]["us-east-1"].erase("pricing");
  e["price_list"] = catalogue;
  fakeaws::FakeAws fake(e);
  fake.start();
  auto client = pricing(fake);

  const RefreshResult result = refresh_snapshot(*client, table, Json::object(), kNow);
  EXPECT_EQ(result.missing, std::vector<std::string>{});
  EXPECT_EQ(result.answered, table.entry_count());
  std::set<std::string> families;
  for (const PriceQuery& query : table.queries) {
    families.insert(query.resource_type);
    for (const std::string& region : table.regions) {
      const double expected = py_round(list.at({query.resource_type + "/" + query.variant, region}) * query.scale, 10);
      const Json got = result.snapshot["prices"]
                           .value(query.resource_type, Json::object())
                           .value(query.variant, Json::object())
                           .value(region, Json());
      EXPECT_EQ(got, Json(expected)) << query.resource_type << "/" << query.variant << " in " << region;
    }
  }
  EXPECT_EQ(families, (std::set<std::string>{"cloudwatch_log_group", "dynamodb", "ebs_snapshot", "ec2_instance",
                                             "ec2_volume", "eip", "elasticache_node", "elb",
                                             "lambda_provisioned_concurrency", "nat_gateway", "rds_instance",
                                             "redshift_node", "s3_storage", "sagemaker_endpoint",
                                             "sagemaker_notebook", "sagemaker_training"}));

  PriceTable loose = table;
  for (PriceQuery& query : loose.queries) {
    query.usagetype.clear();
    query.filters.erase(query.filters.begin());
  }
  const RefreshResult loosened = refresh_snapshot(*client, loose, Json::object(), kNow);
  fake.stop();
  EXPECT_EQ(loosened.answered, 0u);
  EXPECT_EQ(loosened.missing.size(), loose.entry_count());
  for (const std::string& missing : loosened.missing)
    EXPECT_NE(missing.find(": several on-demand prices ("), std::string::npos) << missing;
}

// Every served on-demand price becomes an entry the loader reads; a product
// priced only 0 never does; a throttled page is retried; what the fake does
// not price is reported by name; other sections of the old file stay.
TEST_F(SnapshotRefresh, WritesTheServedOnDemandPricesAndNamesWhatIsMissing) {
  Json e = estate();
  e["faults"] = Json::array(
      {Json{{"kind", "throttle"}, {"service", "pricing"}, {"operation", "get_products"}, {"count", 1}}});
  fakeaws::FakeAws fake(e);
  fake.start();
  const std::string path = (dir_ / "pricing-snapshot.json").string();
  std::ofstream(path) << R"({"generated_at": "2025-01-01T00:00:00Z", "_meta": {"currency": "USD", "prices_as_of": "2025"},
    "prices": {"eip": {"_default": {"us-east-1": 3.65}}, "ec2_instance": {"m5.large": {"us-east-1": 0.5}}}})";
  const PriceTable table = load_price_table((dir_ / "table.json").string());
  auto client = pricing(fake);
  const RefreshResult result = refresh_file(*client, table, path, kNow);
  fake.stop();
  const auto requests = fake.requests();
  const auto throttled = std::find_if(requests.begin(), requests.end(), [](const fakeaws::RecordedRequest& r) {
    return r.operation == "get_products" && r.error_code == "ThrottlingException";
  });
  ASSERT_NE(throttled, requests.end());
  ASSERT_NE(throttled + 1, requests.end());
  EXPECT_EQ((throttled + 1)->params, throttled->params);  // the same page again
  EXPECT_EQ((throttled + 1)->status, 200);

  EXPECT_EQ(result.answered, 4u);
  EXPECT_EQ(result.missing, (std::vector<std::string>{
                                "ec2_instance/t3.micro in us-east-1: no on-demand price in Hrs",
                                "ec2_instance/t3.micro in eu-west-3: no on-demand price in Hrs"}));
  SnapshotLoader loader(path);
  EXPECT_EQ(loader.get_price("ec2_instance", "us-east-1", "m5.large"), 0.096);
  EXPECT_EQ(loader.get_price("ec2_instance", "eu-west-3", "m5.large"), 0.112);
  EXPECT_EQ(loader.get_price("elb", "us-east-1", "alb"), 0.0225);
  EXPECT_EQ(loader.get_price("elb", "eu-west-3", "alb"), 0.0252);
  EXPECT_FALSE(loader.get_price("ec2_instance", "us-east-1", "t3.micro").has_value());
  EXPECT_EQ(loader.get_price("eip", "us-east-1"), 3.65);  // not in the table: kept
  EXPECT_EQ(loader.generated_at(), "2026-12-14T06:00:00+00:00");
  EXPECT_EQ(loader.load()["_meta"]["currency"], "USD");
  EXPECT_EQ(loader.load()["_meta"]["prices_as_of"], "2026-12-14 (ec2_instance, elb), 2025 (the rest)");
}

// A denied call ends the refresh with the error, and the old file stays.
TEST_F(SnapshotRefresh, ADeniedCallLeavesTheOldFileUntouched) {
  Json e = estate();
  e["faults"] = Json::array(
      {Json{{"kind", "access_denied"}, {"service", "pricing"}, {"operation", "get_products"}}});
  fakeaws::FakeAws fake(e);
  fake.start();
  const std::string path = (dir_ / "pricing-snapshot.json").string();
  const std::string before = R"({"prices": {"ec2_instance": {"m5.large": {"us-east-1": 0.096}}}})";
  std::ofstream(path) << before;
  auto client = pricing(fake);
  try {
    refresh_file(*client, load_price_table((dir_ / "table.json").string()), path, kNow);
    ADD_FAILURE() << "a denied GetProducts did not end the refresh";
  } catch (const aws::sdk::ClientError& error) {
    EXPECT_NE(std::string(error.what()).find("GetProducts"), std::string::npos) << error.what();
  }
  fake.stop();
  EXPECT_EQ(*read_file(path), before);
}

// A refresh that priced nothing, or far less than the file holds, replaces
// nothing; nor does a price that is not positive.
TEST_F(SnapshotRefresh, ARefreshFarSmallerThanTheFileReplacesNothing) {
  const PriceTable table = load_price_table((dir_ / "table.json").string());
  const std::string path = (dir_ / "pricing-snapshot.json").string();
  Json previous = {{"prices",
                    {{"ec2_instance", {{"m5.large", {{"us-east-1", 0.096}, {"eu-west-3", 0.112}}},
                                       {"t3.micro", {{"us-east-1", 0.0104}, {"eu-west-3", 0.0118}}}}},
                     {"elb", {{"alb", {{"us-east-1", 0.0225}}}}}}}};
  std::ofstream(path) << previous.dump();
  const auto refused = [&](const Json& prices, const std::string& why) {
    RefreshResult result;
    result.snapshot = {{"generated_at", "2026-12-14T06:00:00+00:00"}, {"prices", prices}};
    try {
      check_and_write(path, result, table, previous);
      ADD_FAILURE() << "accepted: " << prices.dump();
    } catch (const ValueError& error) {
      EXPECT_NE(std::string(error.what()).find(why), std::string::npos) << error.what();
    }
    EXPECT_EQ(parse_json(*read_file(path)), previous);
  };
  refused(Json{{"ec2_instance", Json::object()}, {"elb", Json::object()}}, "the refresh priced nothing");
  refused(Json{{"ec2_instance", {{"m5.large", {{"us-east-1", 0.096}}}}}, {"elb", Json::object()}},
          "the refresh priced 1 of the table's entries, the file holds 5");
  refused(Json{{"ec2_instance", {{"m5.large", {{"us-east-1", 0.096}, {"eu-west-3", 0.0}}}}},
               {"elb", {{"alb", {{"us-east-1", 0.0225}}}}}},
          "ec2_instance/m5.large in eu-west-3 is not a positive price");
  // A section the table does not cover is kept from the old file as it is:
  // what the loader would refuse there is not written either.
  refused(
      Json{{"ec2_instance", previous["prices"]["ec2_instance"]},
           {"elb", previous["prices"]["elb"]},
           {"eip", {{"_default", {{"us-east-1", -3.65}}}}}},
      "refusing to write " + path +
          ": the refreshed snapshot has prices[\"eip\"][\"_default\"][\"us-east-1\"] = -3.65, which is no "
          "price");
}

// Only a regular file at the output is an earlier snapshot: a device is
// written through and never read (/dev/zero or /dev/full would be read
// without end); an earlier file that is not JSON is refused in words.
TEST_F(SnapshotRefresh, OnlyARegularFileAtTheOutputIsReadAsTheEarlierSnapshot) {
  fakeaws::FakeAws fake(estate());
  fake.start();
  const PriceTable table = load_price_table((dir_ / "table.json").string());
  auto client = pricing(fake);
  EXPECT_EQ(refresh_file(*client, table, "/dev/null", kNow).answered, 4u);

  const std::string path = (dir_ / "pricing-snapshot.json").string();
  std::ofstream(path) << "{\"prices\": {";
  try {
    refresh_file(*client, table, path, kNow);
    ADD_FAILURE() << "replaced a file that is not JSON";
  } catch (const ValueError& error) {
    EXPECT_EQ(std::string(error.what()),
              "refusing to replace " + path + ": it ends before its JSON does (line 1)");
  }
  fake.stop();
  EXPECT_EQ(*read_file(path), "{\"prices\": {");
}

// What the refresh does not own is refused before any request, in words
// naming it, and left byte for byte: a file that is not JSON, JSON that is
// no pricing snapshot, the price table however it is named, a folder.
TEST_F(SnapshotRefresh, AnOutputThatIsNotItsOwnIsRefusedBeforeAnyRequest) {
  const std::string table = (dir_ / "table.json").string();
  fs::create_hard_link(table, dir_ / "hard-table.json");
  fs::create_symlink("table.json", dir_ / "to-table.json");
  fs::create_directory(dir_ / "folder");
  const std::map<std::string, std::string> files = {
      {"scan.json", R"({"tenant_id": "default", "findings": []})"},
      {"empty.json", "{}"},
      {"list.json", "[]"},
      {"unpriced.json", R"({"generated_at": null, "prices": {}})"},
      {"nj.json", "{\"prices\": {"},
      {"snapshot.json", R"({"prices": {"ec2_instance": {"m5.large": {"us-east-1": 0.096}}}})"},
  };
  for (const auto& [name, text] : files) std::ofstream(dir_ / name) << text;
  const auto at = [&](const char* name) { return (dir_ / name).string(); };
  const struct {
    std::string path;
    std::string refusal;
  } cases[] = {
      {at("scan.json"), "refusing to replace " + at("scan.json") +
                            ": it is not a pricing snapshot (it has no \"prices\" table)"},
      {at("empty.json"), "refusing to replace " + at("empty.json") +
                             ": it is not a pricing snapshot (it has no \"prices\" table)"},
      {at("list.json"), "refusing to replace " + at("list.json") +
                            ": it is not a pricing snapshot (it holds a JSON array, not an object)"},
      {at("unpriced.json"), "refusing to replace " + at("unpriced.json") +
                                ": it is not a pricing snapshot (its \"prices\" table prices nothing)"},
      {at("nj.json"), "refusing to replace " + at("nj.json") + ": it ends before its JSON does (line 1)"},
      {table, "--output " + table + " is the same file as --table " + table +
                  ", which it would overwrite: write to another file"},
      {at("hard-table.json"), "--output " + at("hard-table.json") + " is the same file as --table " + table +
                                  ", which it would overwrite: write to another file"},
      {at("to-table.json"), "--output " + at("to-table.json") + " is the same file as --table " + table +
                                ", which it would overwrite: write to another file"},
      {at("folder"), "cannot write --output " + at("folder") + ": it is a folder, not a file"},
      {(dir_ / std::string(300, 'n')).string(),
       "cannot write --output " + (dir_ / std::string(300, 'n')).string() +
           ": its name is 300 bytes long, more than the 255 the file system takes for one name"},
  };
  const std::string table_text = *read_file(table);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      check_output(c.path, table, "--table");
      ADD_FAILURE() << "accepted";
    } catch (const OutputRefused& refused) {
      EXPECT_EQ(std::string(refused.what()), c.refusal);
    }
  }
  for (const auto& [name, text] : files) EXPECT_EQ(*read_file(dir_ / name), text) << name;
  EXPECT_EQ(*read_file(table), table_text);

  // Its own earlier file, a new file and a device are taken; the refresh
  // itself refuses what is not a snapshot before its first request.
  for (const std::string& path : {at("snapshot.json"), at("new.json"), std::string("/dev/null")})
    EXPECT_NO_THROW(check_output(path, table, "--table")) << path;
  fakeaws::FakeAws fake(estate());
  fake.start();
  auto client = pricing(fake);
  EXPECT_THROW(refresh_file(*client, load_price_table(table), at("empty.json"), kNow), OutputRefused);
  fake.stop();
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(*read_file(dir_ / "empty.json"), "{}");
}

}  // namespace
}  // namespace corvane::pricing
