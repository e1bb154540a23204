// Reads of one S3 bucket that several rules share: where the bucket lives,
// its tags and its lifecycle rules. Header-only, stateless and safe to call
// from any thread with the caller's own client.
//
// A read the service refuses (access denied, throttled...) is no answer: it
// throws ResourceReadError, which examine_or_skip turns into a skipped,
// named bucket. Only the codes that mean "nothing there" are answers.
// Failures that are not service errors (no connection, a malformed reply)
// pass through and fail the rule run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane/base/json.h"
#include "corvane/providers/aws/sdk/client.h"
#include "corvane/providers/aws/sdk/errors.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules {

// The region a GetBucketLocation reply names: a "LocationConstraint" that is
// absent, null or empty is us-east-1, and the legacy "EU" is eu-west-1; any
// other value is returned as it is (and so matches no region unless it is one).
// TypeError when the constraint is not text.
inline std::string bucket_region(const Json& location_reply) {
  const std::string constraint = optional_text(location_reply, "LocationConstraint");
  if (constraint.empty()) return "us-east-1";
  if (constraint == "EU") return "eu-west-1";
  return constraint;
}

// The region of `bucket` through GetBucketLocation; ResourceReadError when
// the service refuses the read.
inline std::string read_bucket_region(aws::sdk::Client& s3, const std::string& bucket) {
  try {
    return bucket_region(s3.call("get_bucket_location", Json{{"Bucket", bucket}}));
  } catch (const aws::sdk::ClientError& error) {
    throw ResourceReadError("GetBucketLocation", error);
  }
}

// The bucket's tags as a map (GetBucketTagging's "TagSet", a later key
// replacing an earlier one); empty for "NoSuchTagSet". ResourceReadError for
// any other refusal: a refused read is not "no tags". KeyError when a tag
// lacks "Key" or "Value". Rules read tags through bucket_tag_read.
inline Json read_bucket_tags(aws::sdk::Client& s3, const std::string& bucket) {
  Json reply;
  try {
    reply = s3.call("get_bucket_tagging", Json{{"Bucket", bucket}});
  } catch (const aws::sdk::ClientError& error) {
    if (error.code() == "NoSuchTagSet") return Json::object();
    throw ResourceReadError("GetBucketTagging", error);
  }
  return _extract_tags(optional_list(reply, "TagSet"));
}

// read_bucket_tags as a TagRead: a refused read or a malformed tag set is a
// failed TagRead, which counts only where the bucket is reported.
inline TagRead bucket_tag_read(aws::sdk::Client& s3, const std::string& bucket) {
  return read_tags("GetBucketTagging", [&] { return read_bucket_tags(s3, bucket); });
}

// The bucket's lifecycle "Rules" (a list, empty when the reply has none), or
// nothing for "NoSuchLifecycleConfiguration". ResourceReadError for any
// other refusal: a failed read is not "no lifecycle".
inline std::optional<Json> read_bucket_lifecycle(aws::sdk::Client& s3, const std::string& bucket) {
  Json reply;
  try {
    reply = s3.call("get_bucket_lifecycle_configuration", Json{{"Bucket", bucket}});
  } catch (const aws::sdk::ClientError& error) {
    if (error.code() == "NoSuchLifecycleConfiguration") return std::nullopt;
    throw ResourceReadError("GetBucketLifecycleConfiguration", error);
  }
  return optional_list(reply, "Rules");
}

// Whether the bucket sends event notifications (an SNS, SQS or Lambda
// configuration in GetBucketNotificationConfiguration's reply). Absent when
// the read failed or its reply was malformed, `failure` then saying why: a
// dependency probe that failed proves no absence of notifications. A request
// the client refuses to send (no bucket name) is no read and passes through.
inline std::optional<bool> read_bucket_notifications(aws::sdk::Client& s3, const std::string& bucket,
                                                     std::string& failure) {
  try {
    const Json reply = s3.call("get_bucket_notification_configuration", Json{{"Bucket", bucket}});
    for (const char* key : {"TopicConfigurations", "QueueConfigurations", "LambdaFunctionConfigurations"}) {
      if (!optional_list(reply, key).empty()) return true;
    }
    return false;
  } catch (const std::exception& error) {
    if (dynamic_cast<const aws::sdk::ParamValidationError*>(&error) != nullptr) throw;
    if (dynamic_cast<const aws::sdk::SdkError*>(&error) == nullptr && !is_malformed_record(error)) throw;
    failure = failure_text("GetBucketNotificationConfiguration", error);
    return std::nullopt;
  }
}

}  // namespace corvane::rules
