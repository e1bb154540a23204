// The query and ec2 protocols: form-encoded requests, XML replies. They
// differ in member names, list layout, reply wrapping and error layout only.
// Internal to the AWS client.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/providers/aws/sdk/protocol/protocol.h"
#include "corvane/providers/aws/sdk/protocol/xml_common.h"

namespace corvane::aws::sdk::detail {

class QueryFamily : public Protocol {
 public:
  HttpRequest serialize_request(const ServiceModel& model, const OperationModel& op,
                                const Json& params) const override;
  Json parse_response(const ServiceModel& model, const OperationModel& op,
                      const HttpResponse& response) const override;
  ClientError parse_error(const ServiceModel& model, const OperationModel& op,
                          const HttpResponse& response) const override;
  const OperationModel* resolve_operation(const ServiceModel& model,
                                          const HttpRequest& request) const override;
  Json parse_request(const ServiceModel& model, const OperationModel& op,
                     const HttpRequest& request) const override;
  HttpResponse serialize_response(const ServiceModel& model, const OperationModel& op,
                                  const Json& result) const override;

 protected:
  using Form = std::map<std::string, std::string>;

  // The name of a member or list element in the form.
  virtual std::string form_name(const Shape& shape, const std::string& fallback) const = 0;
  // The form prefix of a list's elements (before ".<index>"), given the list's own prefix.
  virtual std::string list_prefix(const ServiceModel& model, const Shape& list,
                                  const std::string& prefix) const = 0;
  // Whether an empty list is sent as "Name=" (query) or left out (ec2).
  virtual bool sends_empty_lists() const = 0;
  // The element holding the reply's members, given the root.
  virtual pugi::xml_node result_node(const OperationModel& op, pugi::xml_node root) const = 0;
  // The reply document's root and the element the members go under.
  virtual pugi::xml_node write_result_root(const ServiceModel& model, const OperationModel& op,
                                           pugi::xml_document& doc, const std::string& request_id) const = 0;

 private:
  void serialize_value(const ServiceModel& model, std::vector<std::pair<std::string, std::string>>& out,
                       const Shape& shape, const Json& value, const std::string& prefix) const;
  std::optional<Json> read_value(const ServiceModel& model, const Form& form, const Shape& shape,
                                 const std::string& prefix) const;
};

// Splits an application/x-www-form-urlencoded text ("+" is a space).
std::vector<std::pair<std::string, std::string>> parse_form(const std::string& text);

}  // namespace corvane::aws::sdk::detail
