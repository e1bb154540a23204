// The protocols over the fetched service models, for the calls the scanner
// makes: both directions round-trip, and the wire carries what AWS expects.
#include <gtest/gtest.h>

#include <algorithm>

#include "corvane/providers/aws/sdk/errors.h"
#include "corvane/providers/aws/sdk/protocol/protocol.h"

namespace corvane::aws::sdk {
namespace {

// One scanner call, with service and operation in snake_case. Params is serialized as a request
// and result as a reply, so each must fit the operation's input and output shapes respectively.
struct Call {
  const char* service;
  const char* operation;
  const char* params;
  const char* result;
};

// The wire-form test below picks params by position (0 ec2, 1 cloudwatch, 4 dynamodb, 7 lambda, 9
// list_objects_v2), so reordering or inserting entries changes what it builds. The round trip
// compares whole JSON values, so each value must already be in the form parsing yields; for
// example, CreateTime keeps six fraction digits. Characters such as &, <, spaces in keys and empty
// strings test each protocol's escaping.
const Call kCalls[] = {
    {"ec2", "describe_volumes",
     R"({"Filters": [{"Name": "status", "Values": ["available", "in-use"]}], "VolumeIds": ["vol-1"],
         "MaxResults": 5, "NextToken": "abc"})",
     R"({"Volumes": [{"Attachments": [{"AttachTime": "2026-01-01T00:00:00+00:00", "Device": "/dev/sda1",
                                       "InstanceId": "i-1", "State": "attached", "VolumeId": "vol-1",
                                       "DeleteOnTermination": true}],
                      "AvailabilityZone": "us-east-1a", "CreateTime": "2025-06-01T12:00:00.123000+00:00",
                      "Encrypted": false, "Size": 100, "SnapshotId": "", "State": "in-use", "VolumeId": "vol-1",
                      "Iops": 3000, "Tags": [{"Key": "Name", "Value": "db & <logs>"}], "VolumeType": "gp3",
                      "Throughput": 125}],
         "NextToken": "next"})"},
    {"cloudwatch", "get_metric_statistics",
     R"({"Namespace": "AWS/EC2", "MetricName": "CPUUtilization",
         "Dimensions": [{"Name": "InstanceId", "Value": "i-1"}], "StartTime": "2026-01-01T00:00:00+00:00",
         "EndTime": "2026-01-08T00:00:00+00:00", "Period": 3600, "Statistics": ["Average", "Maximum"]})",
     R"({"Label": "CPUUtilization", "Datapoints": [
          {"Timestamp": "2026-01-01T00:00:00+00:00", "Average": 1.5, "Maximum": 3.0, "Unit": "Percent"},
          {"Timestamp": "2026-01-01T01:00:00+00:00", "Average": 0.0001, "Maximum": 1e-07, "Unit": "Percent"}]})"},
    {"sts", "get_caller_identity", "{}",
     R"({"UserId": "AIDA", "Account": "123456789012", "Arn": "arn:aws:iam::123456789012:user/scanner"})"},
    {"rds", "describe_db_instances",
     R"({"Filters": [{"Name": "engine", "Values": ["postgres"]}], "Marker": "m"})",
     R"({"Marker": "n", "DBInstances": [{"DBInstanceIdentifier": "db1", "DBInstanceClass": "db.r5.large",
         "Engine": "postgres", "AllocatedStorage": 100, "MultiAZ": true}]})"},
    {"dynamodb", "list_tables", R"({"ExclusiveStartTableName": "a", "Limit": 10})",
     R"({"TableNames": ["t1", "t2"], "LastEvaluatedTableName": "t2"})"},
    {"logs", "describe_log_groups", R"({"logGroupNamePrefix": "/aws/", "limit": 50})",
     R"({"logGroups": [{"logGroupName": "/aws/lambda/f", "creationTime": 1700000000000, "retentionInDays": 30,
                        "storedBytes": 123456789012}], "nextToken": "t"})"},
    {"ce", "get_cost_and_usage",
     R"({"TimePeriod": {"Start": "2026-01-01", "End": "2026-02-01"}, "Granularity": "MONTHLY",
         "Metrics": ["UnblendedCost"]})",
     R"({"ResultsByTime": [{"TimePeriod": {"Start": "2026-01-01", "End": "2026-02-01"},
                            "Total": {"UnblendedCost": {"Amount": "1.5", "Unit": "USD"}}, "Estimated": false}]})"},
    {"lambda", "list_functions", R"({"Marker": "m 1", "MaxItems": 10})",
     R"({"NextMarker": "n", "Functions": [{"FunctionName": "f", "Runtime": "python3.12", "MemorySize": 128,
         "LastModified": "2026-01-01T00:00:00.000+0000", "Architectures": ["arm64"]}]})"},
    {"bedrock", "list_provisioned_model_throughputs",
     R"({"creationTimeAfter": "2026-01-01T00:00:00+00:00", "statusEquals": "InService", "maxResults": 5})",
     R"({"provisionedModelSummaries": [{"provisionedModelName": "pm", "provisionedModelArn": "arn:pm",
         "modelArn": "arn:m", "desiredModelArn": "arn:m", "foundationModelArn": "arn:f", "modelUnits": 2,
         "desiredModelUnits": 2, "status": "InService", "creationTime": "2026-01-05T10:00:00+00:00",
         "lastModifiedTime": "2026-01-06T10:00:00+00:00"}]})"},
    {"s3", "list_objects_v2", R"({"Bucket": "my-bucket", "Prefix": "logs/", "ContinuationToken": "tok"})",
     R"({"IsTruncated": true, "Contents": [
          {"Key": "logs/a b.txt", "LastModified": "2026-01-01T00:00:00+00:00", "ETag": "\"e1\"", "Size": 12,
           "StorageClass": "STANDARD"},
          {"Key": "logs/c", "LastModified": "2026-01-02T00:00:00+00:00", "ETag": "\"e2\"", "Size": 0,
           "StorageClass": "GLACIER"}],
         "Name": "my-bucket", "Prefix": "logs/", "MaxKeys": 1000, "CommonPrefixes": [{"Prefix": "logs/x/"}],
         "KeyCount": 2, "NextContinuationToken": "next"})"},
    {"s3", "get_bucket_location", R"({"Bucket": "b"})", R"({"LocationConstraint": "eu-west-1"})"},
    {"s3", "get_bucket_tagging", R"({"Bucket": "b"})",
     R"({"TagSet": [{"Key": "corvane:exempt", "Value": "2026-12-31"}, {"Key": "team", "Value": "data"}]})"},
    {"s3", "get_object", R"({"Bucket": "b", "Key": "scans/t1/latest.json", "Range": "bytes=0-9"})",
     R"({"Body": "eyJhIjogMX0=", "LastModified": "2026-01-02T03:04:05+00:00", "ContentLength": 8, "ETag": "\"x\"",
         "ContentType": "application/json", "Metadata": {"corvane-scan-timestamp": "20260102T030405Z"}})"},
    {"s3", "head_object", R"({"Bucket": "b", "Key": "a/b c"})",
     R"({"LastModified": "2026-01-02T03:04:05+00:00", "ContentLength": 5, "ETag": "\"x\""})"},
};

// The client's request must route back to the same operation and parse back to the same params on
// the endpoint side. The endpoint's reply must parse back to the same result. This ties
// serialize_request to parse_request and serialize_response to parse_response for every protocol
// these services declare.
TEST(RealModels, ScannerCallsRoundTripInBothDirections) {
  for (const auto& c : kCalls) {
    SCOPED_TRACE(std::string(c.service) + "." + c.operation);
    const ServiceModel& model = ServiceModel::load(c.service);
    // Lookup uses the snake_case name. A null result means the model lacks the call, and ASSERT_NE
    // then ends the whole test instead of dereferencing it.
    const OperationModel* op = model.operation(c.operation);
    ASSERT_NE(op, nullptr);
    // The protocol comes from the model's own protocol name, so each service is exercised in the
    // wire format it declares.
    const Protocol& p = protocol_for(model.protocol());
    const Json params = Json::parse(c.params);
    const HttpRequest request = p.serialize_request(model, *op, params);
    // Routing must work from method, path and query alone. The streamed method and path show which
    // request was misrouted.
    EXPECT_EQ(p.resolve_operation(model, request), op) << request.method << " " << request.path;
    EXPECT_EQ(p.parse_request(model, *op, request), params) << request.body;
    const Json result = Json::parse(c.result);
    const HttpResponse response = p.serialize_response(model, *op, result);
    EXPECT_EQ(p.parse_response(model, *op, response), result) << response.body;
  }
}

// Returns the first value stored under key, or the marker "<absent>". An absent key therefore
// never equals an expected empty value, such as the bare location key below.
std::string query_value(const HttpRequest& r, const std::string& key) {
  for (const auto& [k, v] : r.query)
    if (k == key) return v;
  return "<absent>";
}

// Pins exact wire forms for a few calls. A round trip alone would still pass if writer and reader
// agreed on a form the real service rejects.
TEST(RealModels, RequestsCarryTheWireFormsAwsExpects) {
  // The operation pointer is dereferenced unchecked. Every name used here also appears in kCalls,
  // whose test asserts it exists.
  auto build = [](const char* service, const char* operation, const char* params) {
    const ServiceModel& model = ServiceModel::load(service);
    return protocol_for(model.protocol())
        .serialize_request(model, *model.operation(operation), Json::parse(params));
  };
  HttpRequest ec2 = build("ec2", "describe_volumes", kCalls[0].params);
  // EC2 form: Action and Version lead, and lists are flattened under singular names (Filter.1,
  // VolumeId.1) with indices counted from 1, nested lists included (Filter.1.Value.2).
  EXPECT_EQ(ec2.body,
            "Action=DescribeVolumes&Version=2016-11-15&Filter.1.Name=status&Filter.1.Value.1=available"
            "&Filter.1.Value.2=in-use&VolumeId.1=vol-1&MaxResults=5&NextToken=abc");
  HttpRequest cw = build("cloudwatch", "get_metric_statistics", kCalls[1].params);
  // Query form wraps list items in member.N, and timestamps go out as ISO 8601 with a Z suffix and
  // percent-encoded colons. find is used because the body holds other members around these.
  EXPECT_NE(cw.body.find("&Dimensions.member.1.Name=InstanceId&Dimensions.member.1.Value=i-1"
                         "&StartTime=2026-01-01T00%3A00%3A00Z"),
            std::string::npos)
      << cw.body;
  EXPECT_NE(cw.body.find("&Statistics.member.1=Average&Statistics.member.2=Maximum"), std::string::npos);

  HttpRequest ddb = build("dynamodb", "list_tables", kCalls[4].params);
  // The json protocol routes by X-Amz-Target (target prefix, a dot, the operation name) and puts
  // the model's JSON version into the content type.
  EXPECT_EQ(ddb.header("X-Amz-Target"), "DynamoDB_20120810.ListTables");
  EXPECT_EQ(ddb.header("Content-Type"), "application/x-amz-json-1.0");
  // The body is compact JSON with no spaces after colons or commas.
  EXPECT_EQ(ddb.body, R"({"ExclusiveStartTableName":"a","Limit":10})");

  // A rest-json GET: members bound to the query string go into request.query, and the body stays
  // empty.
  HttpRequest lambda = build("lambda", "list_functions", kCalls[7].params);
  EXPECT_EQ(lambda.method, "GET");
  EXPECT_EQ(lambda.path, "/2015-03-31/functions/");
  // Query values are stored unencoded, so "m 1" keeps its space here.
  EXPECT_EQ(query_value(lambda, "Marker"), "m 1");
  EXPECT_EQ(query_value(lambda, "MaxItems"), "10");
  EXPECT_EQ(lambda.body, "");

  // Bucket fills the path, ContinuationToken is sent as continuation-token, and list-type=2
  // appears although the params never set it.
  HttpRequest list = build("s3", "list_objects_v2", kCalls[9].params);
  EXPECT_EQ(list.path, "/my-bucket");
  EXPECT_EQ(query_value(list, "list-type"), "2");
  EXPECT_EQ(query_value(list, "continuation-token"), "tok");
  HttpRequest get = build("s3", "get_object", R"({"Bucket": "b", "Key": "dir/x y+z.json"})");
  // Keys are encoded per path segment: the slash stays a separator, while space becomes %20 and
  // plus becomes %2B.
  EXPECT_EQ(get.path, "/b/dir/x%20y%2Bz.json");
  HttpRequest location = build("s3", "get_bucket_location", R"({"Bucket": "b"})");
  EXPECT_EQ(location.path, "/b");
  // An empty string rather than "<absent>" proves location is present as a bare key with no value.
  EXPECT_EQ(query_value(location, "location"), "");
}

// Replies written out by hand the way the services send them, so a fault
// shared by our writer and our reader cannot hide.
TEST(RealModels, RepliesAsAwsWritesThem) {
  // body is the raw reply text as the service sends it; expected is the SDK-shaped JSON it must
  // become.
  struct Case {
    const char* service;
    const char* operation;
    const char* body;
    const char* expected;
  };
  // The ec2 case turns empty elements into "" and [], drops requestId, unwraps item elements and
  // widens a millisecond time to six digits. Cloudwatch turns <Maximum>12 into 12.0. Dynamodb
  // reads an epoch double (1.7e9) as an ISO timestamp.
  const Case cases[] = {
      {"ec2", "describe_volumes",
       R"(<?xml version="1.0" encoding="UTF-8"?>
<DescribeVolumesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
    <requestId>59dbff89-35bd-4eac-99ed-be587EXAMPLE</requestId>
    <volumeSet>
        <item>
            <volumeId>vol-1234567890abcdef0</volumeId>
            <size>80</size>
            <snapshotId/>
            <availabilityZone>us-east-1a</availabilityZone>
            <status>available</status>
            <createTime>2013-12-18T22:35:00.084Z</createTime>
            <attachmentSet/>
            <volumeType>gp2</volumeType>
            <iops>240</iops>
            <encrypted>false</encrypted>
            <tagSet><item><key>Name</key><value>scratch</value></item></tagSet>
        </item>
    </volumeSet>
</DescribeVolumesResponse>)",
       R"({"Volumes": [{"Attachments": [], "AvailabilityZone": "us-east-1a",
                        "CreateTime": "2013-12-18T22:35:00.084000+00:00", "Encrypted": false, "Size": 80,
                        "SnapshotId": "", "State": "available", "VolumeId": "vol-1234567890abcdef0", "Iops": 240,
                        "Tags": [{"Key": "Name", "Value": "scratch"}], "VolumeType": "gp2"}]})"},
      {"cloudwatch", "get_metric_statistics",
       R"(<GetMetricStatisticsResponse xmlns="http://monitoring.amazonaws.com/doc/2010-08-01/">
  <GetMetricStatisticsResult>
    <Datapoints>
      <member><Timestamp>2026-01-01T00:00:00Z</Timestamp><Maximum>12</Maximum><Unit>Percent</Unit></member>
    </Datapoints>
    <Label>CPUUtilization</Label>
  </GetMetricStatisticsResult>
  <ResponseMetadata><RequestId>r</RequestId></ResponseMetadata>
</GetMetricStatisticsResponse>)",
       R"({"Label": "CPUUtilization",
           "Datapoints": [{"Timestamp": "2026-01-01T00:00:00+00:00", "Maximum": 12.0, "Unit": "Percent"}]})"},
      {"dynamodb", "describe_table",
       R"({"Table": {"TableName": "t", "TableStatus": "ACTIVE", "CreationDateTime": 1.7e9, "ItemCount": 0,
                     "TableSizeBytes": 0, "BillingModeSummary": {"BillingMode": "PAY_PER_REQUEST"}}})",
       R"({"Table": {"TableName": "t", "TableStatus": "ACTIVE", "CreationDateTime": "2023-11-14T22:13:20+00:00",
                     "TableSizeBytes": 0, "ItemCount": 0, "BillingModeSummary": {"BillingMode": "PAY_PER_REQUEST"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.service) + "." + c.operation);
    const ServiceModel& model = ServiceModel::load(c.service);
    // The reply is built inline as status 200, no headers and the body, since parse_response takes
    // only 2xx replies.
    const Json parsed = protocol_for(model.protocol())
                            .parse_response(model, *model.operation(c.operation), {200, {}, c.body});
    EXPECT_EQ(parsed, Json::parse(c.expected));
    // No member may come out as null. Empty elements must become their empty form, as in the ec2
    // case, or be left out.
    EXPECT_TRUE(parsed.dump().find("null") == std::string::npos);
  }
}

TEST(RealModels, S3RepliesAsS3WritesThem) {
  const ServiceModel& s3 = ServiceModel::load("s3");
  // The protocol is chosen by name here rather than from the model.
  const Protocol& p = protocol_for("rest-xml");
  // S3 puts this default namespace on the root element, and the parser must read through it.
  const std::string ns = R"( xmlns="http://s3.amazonaws.com/doc/2006-03-01/")";
  // us-east-1 answers with an empty element: no constraint.
  EXPECT_EQ(p.parse_response(
                s3, *s3.operation("get_bucket_location"),
                {200, {}, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LocationConstraint" + ns + "/>"}),
            Json::object());
  // A non-empty constraint becomes the member's string value.
  EXPECT_EQ(p.parse_response(s3, *s3.operation("get_bucket_location"),
                             {200, {}, "<LocationConstraint" + ns + ">eu-west-1</LocationConstraint>"}),
            Json({{"LocationConstraint", "eu-west-1"}}));
  // The Buckets wrapper holds repeated Bucket elements, which become a list.
  const Json buckets = p.parse_response(
      s3, *s3.operation("list_buckets"),
      {200,
       {},
       "<ListAllMyBucketsResult" + ns +
           "><Owner><ID>o</ID></Owner><Buckets><Bucket><Name>a</Name>"
           "<CreationDate>2024-05-01T10:00:00.000Z</CreationDate></Bucket><Bucket><Name>b</Name>"
           "<CreationDate>2024-05-02T10:00:00.000Z</CreationDate></Bucket></Buckets></"
           "ListAllMyBucketsResult>"});
  // A zero fraction (.000Z) prints no fraction digits, so only non-zero fractions get the
  // six-digit form.
  EXPECT_EQ(buckets, Json::parse(R"({"Buckets": [{"Name": "a", "CreationDate": "2024-05-01T10:00:00+00:00"},
                                                {"Name": "b", "CreationDate": "2024-05-02T10:00:00+00:00"}],
                                     "Owner": {"ID": "o"}})"));
  // A HEAD reply is all headers and an empty body.
  const Json head = p.parse_response(s3, *s3.operation("head_object"),
                                     {200,
                                      {{"last-modified", "Fri, 02 Jan 2026 03:04:05 GMT"},
                                       {"content-length", "5"},
                                       {"x-amz-meta-Owner", "me"}},
                                      ""});
  // The HTTP date becomes ISO 8601 and content-length becomes an integer. x-amz-meta- headers
  // gather into Metadata with the prefix cut off and the key's case kept.
  EXPECT_EQ(head, Json::parse(R"({"LastModified": "2026-01-02T03:04:05+00:00", "ContentLength": 5,
                                  "Metadata": {"Owner": "me"}})"));
  // The object body is handed back as base64 text.
  const HttpResponse get = p.serialize_response(s3, *s3.operation("get_object"), {{"Body", "aGVsbG8="}});
  // The HTTP body carries the bytes themselves, so parse_response must re-encode them to give Body
  // back as base64.
  EXPECT_EQ(get.body, "hello");

  // A HEAD that finds nothing has no body: the status is the code.
  const HttpResponse missing =
      p.serialize_error(s3, *s3.operation("head_object"), 404, "NoSuchKey", "gone", "r");
  EXPECT_EQ(missing.body, "");
  // With no body to read, the status number itself becomes the error code.
  EXPECT_EQ(p.parse_error(s3, *s3.operation("head_object"), missing).code(), "404");
}

// Several S3 operations share a method and path; query keys required by an operation's request URI
// decide among them, and one with none is the fallback.
TEST(RealModels, EndpointPicksTheMostSpecificS3Operation) {
  const ServiceModel& s3 = ServiceModel::load("s3");
  const Protocol& p = protocol_for("rest-xml");
  struct Case {
    const char* method;
    const char* path;
    // Only the keys matter for routing. In the ListObjectsV2 case, prefix is an ordinary parameter
    // that must not prevent the match on list-type.
    std::vector<std::pair<std::string, std::string>> query;
    const char* expected;
  };
  const Case cases[] = {
      {"GET", "/", {}, "ListBuckets"},
      {"GET", "/b", {}, "ListObjects"},
      {"GET", "/b", {{"list-type", "2"}, {"prefix", "p"}}, "ListObjectsV2"},
      {"GET", "/b", {{"location", ""}}, "GetBucketLocation"},
      {"GET", "/b", {{"tagging", ""}}, "GetBucketTagging"},
      {"GET", "/b", {{"uploads", ""}}, "ListMultipartUploads"},
      // Deprecated operations at the same address lose to the current ones.
      {"GET", "/b", {{"lifecycle", ""}}, "GetBucketLifecycleConfiguration"},
      {"GET", "/b", {{"notification", ""}}, "GetBucketNotificationConfiguration"},
      {"GET", "/b/k/with/slashes", {}, "GetObject"},
      {"HEAD", "/b/k", {}, "HeadObject"},
      {"PUT", "/b/scans/t/latest.json", {}, "PutObject"},
      {"DELETE", "/b/k", {}, "DeleteObject"},
  };
  for (const auto& c : cases) {
    // Only method, path and query are set, so routing must not depend on headers or body.
    HttpRequest r;
    r.method = c.method;
    r.path = c.path;
    r.query = c.query;
    const OperationModel* op = p.resolve_operation(s3, r);
    // Streams method and path, because the case list has repeated paths.
    ASSERT_NE(op, nullptr) << c.method << " " << c.path;
    EXPECT_EQ(op->name, c.expected) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace corvane::aws::sdk
