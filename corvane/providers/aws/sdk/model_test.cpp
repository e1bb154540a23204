// Service models: naming, loading the fetched models, paging specs.
#include "corvane/providers/aws/sdk/model.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "corvane/providers/aws/sdk/errors.h"
#include "tests/support/env_guard.h"

namespace corvane::aws::sdk {
namespace {

TEST(XformName, DerivesThePythonNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"DescribeDBInstances", "describe_db_instances"},
      {"DescribeDBClusters", "describe_db_clusters"},
      {"ListObjectsV2", "list_objects_v2"},
      {"GetEC2InstanceRecommendations", "get_ec2_instance_recommendations"},
      {"GetEBSVolumeRecommendations", "get_ebs_volume_recommendations"},
      {"DescribeNatGateways", "describe_nat_gateways"},
      {"ListTagsForResource", "list_tags_for_resource"},
      {"GetBucketLifecycleConfiguration", "get_bucket_lifecycle_configuration"},
      {"ListAliasARNs", "list_alias_arns"},
      {"ExecutePartiQLStatement", "execute_partiql_statement"},
      {"already_snake", "already_snake"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(xform_name(name), expected) << name;
}

// Every operation the scanner calls must resolve, by its Python name, to an
// operation of the right service in the fetched models.
TEST(ServiceModelLoad, EveryOperationTheScannerCallsResolves) {
  const std::pair<const char*, std::vector<const char*>> calls[] = {
      {"sts", {"get_caller_identity", "assume_role"}},
      {"organizations", {"list_accounts"}},
      {"ec2",
       {"describe_instances", "describe_volumes", "describe_snapshots", "describe_images",
        "describe_nat_gateways", "describe_route_tables", "describe_addresses", "describe_security_groups",
        "describe_network_interfaces", "describe_launch_templates", "describe_launch_template_versions",
        "describe_reserved_instances"}},
      {"elbv2",
       {"describe_load_balancers", "describe_tags", "describe_target_groups", "describe_target_health"}},
      {"rds", {"describe_db_instances", "list_tags_for_resource"}},
      {"s3",
       {"list_buckets", "get_bucket_location", "get_bucket_tagging", "get_bucket_lifecycle_configuration",
        "get_bucket_versioning", "get_bucket_notification_configuration",
        "list_bucket_metrics_configurations", "list_bucket_intelligent_tiering_configurations",
        "list_multipart_uploads", "list_objects_v2", "head_object", "get_object", "put_object",
        "delete_object"}},
      {"cloudwatch", {"get_metric_statistics", "list_metrics"}},
      {"logs", {"describe_log_groups", "describe_log_streams", "list_tags_log_group"}},
      {"lambda", {"list_functions", "get_function", "list_provisioned_concurrency_configs"}},
      {"dynamodb", {"list_tables", "describe_table", "list_tags_of_resource"}},
      {"application-autoscaling", {"describe_scalable_targets"}},
      {"ecs",
       {"list_clusters", "list_services", "describe_services", "describe_task_definition",
        "list_tags_for_resource"}},
      {"ecr", {"describe_repositories", "describe_images", "get_lifecycle_policy", "list_tags_for_resource"}},
      {"sagemaker",
       {"list_endpoints", "describe_endpoint", "describe_endpoint_config", "list_notebook_instances",
        "list_apps", "describe_app", "list_training_jobs", "describe_training_job", "list_tags"}},
      {"redshift", {"describe_clusters", "describe_scheduled_actions"}},
      {"elasticache", {"describe_cache_clusters", "describe_reserved_cache_nodes", "list_tags_for_resource"}},
      {"secretsmanager", {"list_secrets"}},
      {"cloudtrail", {"describe_trails"}},
      {"bedrock",
       {"list_provisioned_model_throughputs", "list_custom_models", "list_imported_models",
        "list_foundation_models", "list_tags_for_resource"}},
      {"ce",
       {"get_reservation_utilization", "get_savings_plans_utilization_details", "get_savings_plans_coverage",
        "get_cost_and_usage"}},
      {"compute-optimizer",
       {"get_ec2_instance_recommendations", "get_ebs_volume_recommendations",
        "get_lambda_function_recommendations"}},
      {"cost-optimization-hub", {"list_recommendations"}},
      {"athena", {"start_query_execution", "get_query_execution", "get_query_results"}},
  };
  const std::set<std::string> protocols = {"ec2", "query", "json", "rest-json", "rest-xml"};
  for (const auto& [service, operations] : calls) {
    const ServiceModel& model = ServiceModel::load(service);
    EXPECT_TRUE(protocols.count(model.protocol())) << service << " speaks " << model.protocol();
    for (const char* name : operations) {
      const OperationModel* op = model.operation(name);
      ASSERT_NE(op, nullptr) << service << "." << name;
      EXPECT_EQ(op->python_name, name);
      EXPECT_EQ(model.operation_by_name(op->name), op);
    }
  }
}

TEST(ServiceModelLoad, AliasesShareOneModelAndLoadingIsThreadSafe) {
  std::vector<const ServiceModel*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = &ServiceModel::load(i % 2 ? "cloudwatch" : "monitoring"); });
  for (auto& t : threads) t.join();
  for (const auto* m : seen) EXPECT_EQ(m, seen[0]);
  EXPECT_EQ(&ServiceModel::load("elbv2"), &ServiceModel::load("elasticloadbalancingv2"));

  const ServiceModel& cw = *seen[0];
  EXPECT_EQ(cw.protocol(), "query");
  EXPECT_EQ(cw.endpoint_prefix(), "monitoring");
  EXPECT_EQ(cw.api_version(), "2010-08-01");
  EXPECT_EQ(cw.operation("get_metric_statistics")->output_result_wrapper, "GetMetricStatisticsResult");

  const ServiceModel& ddb = ServiceModel::load("dynamodb");
  EXPECT_EQ(ddb.json_version(), "1.0");
  EXPECT_EQ(ddb.target_prefix(), "DynamoDB_20120810");
  EXPECT_EQ(ServiceModel::load("s3").global_endpoint(), "s3.amazonaws.com");
  EXPECT_EQ(ServiceModel::load("s3").operation("list_objects_v2")->request_uri, "/{Bucket}?list-type=2");
  EXPECT_EQ(ServiceModel::load("s3").operation("head_object")->http_method, "HEAD");
}

TEST(ServiceModelLoad, UnknownServicesAndNamesAreReported) {
  try {
    ServiceModel::load("no-such-service");
    FAIL() << "loaded a service that does not exist";
  } catch (const UnknownServiceError& e) {
    EXPECT_STREQ(e.what(), "Unknown service: 'no-such-service'");
  }
  // The failure is remembered, not half-loaded.
  EXPECT_THROW(ServiceModel::load("no-such-service"), UnknownServiceError);
  const ServiceModel& ec2 = ServiceModel::load("ec2");
  EXPECT_EQ(ec2.operation("DescribeVolumes"), nullptr);
  EXPECT_EQ(ec2.operation("describe_volume"), nullptr);
  EXPECT_THROW(ec2.shape("NoSuchShape"), std::out_of_range);
}

TEST(ServiceModelPaginator, SpecsComeFromThePaginatorsFile) {
  const ServiceModel& s3 = ServiceModel::load("s3");
  auto uploads = s3.paginator("list_multipart_uploads");
  ASSERT_TRUE(uploads);
  EXPECT_EQ(uploads->input_tokens, (std::vector<std::string>{"KeyMarker", "UploadIdMarker"}));
  EXPECT_EQ(uploads->output_tokens, (std::vector<std::string>{"NextKeyMarker", "NextUploadIdMarker"}));
  EXPECT_EQ(uploads->more_results, "IsTruncated");
  EXPECT_EQ(uploads->limit_key, "MaxUploads");
  EXPECT_EQ(uploads->result_keys, (std::vector<std::string>{"Uploads", "CommonPrefixes"}));
  EXPECT_EQ(s3.paginator("list_objects")->output_tokens.front(), "NextMarker || Contents[-1].Key");

  auto volumes = ServiceModel::load("ec2").paginator("describe_volumes");
  ASSERT_TRUE(volumes);
  EXPECT_EQ(volumes->result_keys, (std::vector<std::string>{"Volumes"}));
  EXPECT_FALSE(volumes->more_results);

  auto addresses = ServiceModel::load("ec2").paginator("describe_addresses");
  ASSERT_TRUE(addresses);
  EXPECT_TRUE(addresses->input_tokens.empty());
  EXPECT_EQ(addresses->result_keys, (std::vector<std::string>{"Addresses"}));

  EXPECT_TRUE(ServiceModel::load("cloudwatch").can_paginate("list_metrics"));
  EXPECT_FALSE(ServiceModel::load("cloudwatch").can_paginate("get_metric_statistics"));
  EXPECT_FALSE(s3.can_paginate("get_bucket_location"));
  EXPECT_FALSE(s3.can_paginate("no_such_operation"));
}

TEST(ServiceModelPaginator, EveryListingTheRulesPageResolves) {
  // The listings the scanner's rules page, including those only the overlay
  // beside the models can page.
  const std::pair<const char*, std::vector<const char*>> pages[] = {
      {"organizations", {"list_accounts"}},
      {"ec2",
       {"describe_instances", "describe_volumes", "describe_snapshots", "describe_images",
        "describe_nat_gateways", "describe_route_tables", "describe_security_groups",
        "describe_network_interfaces", "describe_launch_templates", "describe_launch_template_versions"}},
      {"elbv2",
       {"describe_load_balancers", "describe_target_groups", "describe_rules", "describe_ssl_policies",
        "describe_account_limits"}},
      {"rds", {"describe_db_instances"}},
      {"s3",
       {"list_buckets", "list_objects_v2", "list_multipart_uploads", "list_bucket_metrics_configurations"}},
      {"cloudwatch", {"list_metrics"}},
      {"logs",
       {"describe_log_groups", "describe_log_streams", "describe_queries", "describe_resource_policies"}},
      {"lambda", {"list_functions", "list_provisioned_concurrency_configs"}},
      {"dynamodb", {"list_tables", "list_tags_of_resource", "list_backups"}},
      {"application-autoscaling", {"describe_scalable_targets"}},
      {"ecs", {"list_clusters", "list_services"}},
      {"ecr", {"describe_repositories", "describe_images"}},
      {"sagemaker",
       {"list_endpoints", "list_notebook_instances", "list_apps", "list_training_jobs", "list_tags"}},
      {"redshift", {"describe_clusters", "describe_scheduled_actions"}},
      {"elasticache", {"describe_cache_clusters", "describe_reserved_cache_nodes"}},
      {"secretsmanager", {"list_secrets"}},
      {"bedrock", {"list_provisioned_model_throughputs", "list_custom_models", "list_imported_models"}},
      {"cost-optimization-hub", {"list_recommendations"}},
      {"athena", {"get_query_results"}},
  };
  for (const auto& [service, operations] : pages) {
    const ServiceModel& model = ServiceModel::load(service);
    for (const char* name : operations) {
      SCOPED_TRACE(std::string(service) + "." + name);
      const auto spec = model.paginator(name);
      ASSERT_TRUE(spec);
      EXPECT_FALSE(spec->input_tokens.empty());
    }
  }
  // The overlay's entry: ListObjectsV2 stops on IsTruncated as the SDKs do.
  EXPECT_EQ(ServiceModel::load("s3").paginator("list_objects_v2")->more_results, "IsTruncated");
  EXPECT_EQ(ServiceModel::load("dynamodb").paginator("list_backups")->input_tokens,
            (std::vector<std::string>{"ExclusiveStartBackupArn"}));
}

TEST(ServiceModelPaginator, AnEntryWithoutResultKeyPagesTheOutputsOnlyList) {
  struct Case {
    const char* service;
    const char* operation;
    std::vector<std::string> result_keys;
  };
  const Case cases[] = {
      {"organizations", "list_accounts", {"Accounts"}},
      {"secretsmanager", "list_secrets", {"SecretList"}},
      {"ec2", "describe_volumes", {"Volumes"}},         // named in the file: kept
      {"cloudtrail", "list_insights_metric_data", {}},  // Timestamps and Values: no guess
      {"athena", "get_query_results", {}},              // the rows sit one level down
  };
  for (const auto& c : cases) {
    auto spec = ServiceModel::load(c.service).paginator(c.operation);
    ASSERT_TRUE(spec) << c.operation;
    EXPECT_EQ(spec->result_keys, c.result_keys) << c.service << "." << c.operation;
  }

  // The same through named shapes, as the unminified models write them.
  const ServiceModel named("named", Json::parse(R"({
      "metadata": {"protocol": "json"},
      "operations": {"ListThings": {"name": "ListThings", "output": {"shape": "ListThingsOutput"}}},
      "shapes": {
        "ListThingsOutput": {"type": "structure", "members": {
            "Things": {"shape": "ThingList"}, "NextToken": {"shape": "Token"}, "Count": {"shape": "Count"}}},
        "ThingList": {"type": "list", "member": {"shape": "Token"}},
        "Token": {"type": "string"}, "Count": {"type": "integer"}}})"),
                           Json::parse(R"({"pagination": {"ListThings": {
      "input_token": "NextToken", "output_token": "NextToken", "limit_key": "MaxResults"}}})"));
  ASSERT_TRUE(named.paginator("list_things"));
  EXPECT_EQ(named.paginator("list_things")->result_keys, (std::vector<std::string>{"Things"}));
}

TEST(ModelsDirectory, TheEnvironmentWins) {
  {
    corvane::testing::EnvGuard env;
    env.set("CORVANE_AWS_MODELS", "/opt/models");
    EXPECT_EQ(models_directory(), "/opt/models");
  }
  EXPECT_NE(models_directory(), "/opt/models");
}

}  // namespace
}  // namespace corvane::aws::sdk
