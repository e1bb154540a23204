// AWS service models (the SDK's apis/<service>-<version>.min.json and
// .paginators.json), loaded on first use, once per process, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvane/base/json.h"
#include "corvane/providers/aws/sdk/client.h"

namespace corvane::aws::sdk {

// One operation of a service, by its model name ("DescribeVolumes").
struct OperationModel {
  std::string name;                   // model name: "ListObjectsV2"
  std::string python_name;            // snake_case: "list_objects_v2"
  std::string http_method;            // "POST", "GET"...
  std::string request_uri;            // "/{Bucket}?list-type=2", "/"
  const Json* input = nullptr;        // the input shape (may be null)
  const Json* output = nullptr;       // the output shape (may be null)
  std::string output_result_wrapper;  // query protocol: "DescribeDBInstancesResult"
  const Json* definition = nullptr;   // the whole operation entry of the model
};

class ServiceModel {
 public:
  // The model of a service by the name clients use ("ec2", "s3", "elbv2" and
  // "elasticloadbalancingv2", "cloudwatch" and "monitoring", ...).
  // Throws UnknownServiceError. Thread-safe; each model is read once.
  static const ServiceModel& load(const std::string& service_name);

  const std::string& service_name() const { return service_name_; }
  const Json& metadata() const { return metadata_; }
  std::string protocol() const;         // "ec2", "query", "json", "rest-json", "rest-xml"
  std::string endpoint_prefix() const;  // "ec2", "s3", "monitoring"...
  std::string signing_name() const;     // metadata.signingName, else endpointPrefix
  std::string api_version() const;
  std::string json_version() const;   // "1.0", "1.1" (json protocol)
  std::string target_prefix() const;  // json protocol
  std::optional<std::string> global_endpoint() const;

  // By snake_case name; null when absent.
  const OperationModel* operation(const std::string& python_name) const;
  // By model name; null when absent.
  const OperationModel* operation_by_name(const std::string& name) const;
  std::vector<std::string> operation_names() const;  // snake_case, model order

  // A named shape; throws std::out_of_range when absent.
  const Json& shape(const std::string& name) const;

  bool can_paginate(const std::string& python_name) const;
  // The paginators file's entry for the operation, nullopt when it has none.
  // An entry that names no result_key gets the output's one list member
  // other than the output tokens (none when there are several).
  std::optional<PaginatorSpec> paginator(const std::string& python_name) const;

  // Loads from explicit files (tests).
  ServiceModel(std::string service_name, Json api, Json paginators);
  // Operations point into the model's own JSON: never copied.
  ServiceModel(const ServiceModel&) = delete;
  ServiceModel& operator=(const ServiceModel&) = delete;

 private:
  // The shape a member or operation reference stands for (following "shape"
  // names); null when a name is unknown.
  const Json* resolve_ref(const Json& ref) const;

  std::string service_name_;
  Json api_;
  Json metadata_;
  Json paginators_;
  std::vector<OperationModel> operations_;
  std::unordered_map<std::string, const Json*> shape_index_;
  std::unordered_map<std::string, std::size_t> by_python_name_;
  std::unordered_map<std::string, std::size_t> by_name_;
};

// DescribeDBInstances -> describe_db_instances, ListObjectsV2 -> list_objects_v2,
// as the Python SDK derives operation names.
std::string xform_name(const std::string& name);

// The model file stem for a client's service name ("cloudwatch" -> "monitoring",
// "elbv2" -> "elasticloadbalancingv2"); other names are their own stem.
std::string model_file_stem(const std::string& service_name);

// The file in the models directory with paginator entries the npm paginators
// files lack: {"<model file stem>": {"<OperationName>": <entry>}}. Its entries
// replace the npm file's for the same operation.
inline constexpr const char* kPaginatorOverlayFile = "paginators-overlay.json";

// Where the installed models live: $CORVANE_AWS_MODELS, else
// <executable dir>/../share/corvane/aws-models, else the build tree's copy.
std::string models_directory();

}  // namespace corvane::aws::sdk
