#include <cctype>

#include "corvane/providers/aws/sdk/protocol/internal.h"
#include "corvane/providers/aws/sdk/protocol/query_family.h"

namespace corvane::aws::sdk::detail {

namespace {

// The query protocol as EC2 speaks it: queryName or a capitalised
// locationName in the form, lists always "Name.N", members straight under
// the reply's root.
class Ec2Protocol final : public QueryFamily {
 public:
  HttpResponse serialize_error(const ServiceModel&, const OperationModel&, int status,
                               const std::string& code, const std::string& message,
                               const std::string& request_id) const override {
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("Response");
    pugi::xml_node error = root.append_child("Errors").append_child("Error");
    error.append_child("Code").text().set(code.c_str());
    error.append_child("Message").text().set(message.c_str());
    root.append_child("RequestID").text().set(request_id.c_str());
    HttpResponse response;
    response.status = status;
    response.headers.emplace_back("Content-Type", "text/xml;charset=UTF-8");
    response.body = xml_text(doc);
    return response;
  }

 protected:
  std::string form_name(const Shape& shape, const std::string& fallback) const override {
    std::string name = shape.text("queryName");
    if (!name.empty()) return name;
    name = shape.text("locationName");
    if (name.empty()) return fallback;
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    return name;
  }

  std::string list_prefix(const ServiceModel&, const Shape&, const std::string& prefix) const override {
    return prefix;
  }

  bool sends_empty_lists() const override { return false; }

  pugi::xml_node result_node(const OperationModel&, pugi::xml_node root) const override { return root; }

  pugi::xml_node write_result_root(const ServiceModel& model, const OperationModel& op,
                                   pugi::xml_document& doc, const std::string& request_id) const override {
    pugi::xml_node root = doc.append_child((op.name + "Response").c_str());
    const Json& meta = model.metadata();
    if (auto ns = meta.find("xmlNamespace"); ns != meta.end() && ns->is_string())
      root.append_attribute("xmlns") = ns->get<std::string>().c_str();
    root.append_child("requestId").text().set(request_id.c_str());
    return root;
  }
};

}  // namespace

const Protocol& ec2_protocol() {
  static const Ec2Protocol instance;
  return instance;
}

}  // namespace corvane::aws::sdk::detail
