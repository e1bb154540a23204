#include "corvane/providers/aws/sdk/protocol/internal.h"
#include "corvane/providers/aws/sdk/protocol/rest_common.h"
#include "corvane/providers/aws/sdk/protocol/xml_common.h"

namespace corvane::aws::sdk::detail {

namespace {

// The one body member of a structure when it is a scalar: such replies
// (S3's GetBucketLocation) carry the value as the root element itself.
std::optional<std::pair<std::string, Shape>> lone_scalar_member(const ServiceModel& model,
                                                                const Shape& shape) {
  std::optional<std::pair<std::string, Shape>> found;
  const Json& members = shape.members();
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (it.value().contains("location")) continue;
    if (found) return std::nullopt;
    found.emplace(it.key(), resolve(model, it.value()));
  }
  if (!found || found->second.is("structure") || found->second.is("list") || found->second.is("map"))
    return std::nullopt;
  return found;
}

class RestXmlProtocol final : public RestProtocol {
 public:
  ClientError parse_error(const ServiceModel&, const OperationModel& op,
                          const HttpResponse& response) const override {
    return parse_xml_error(op, response);
  }

  HttpResponse serialize_error(const ServiceModel&, const OperationModel& op, int status,
                               const std::string& code, const std::string& message,
                               const std::string& request_id) const override {
    HttpResponse response;
    response.status = status;
    response.headers.emplace_back("x-amz-request-id", request_id);
    if (op.http_method == "HEAD") return response;  // a HEAD reply has no body
    pugi::xml_document doc;
    pugi::xml_node error = doc.append_child("Error");
    error.append_child("Code").text().set(code.c_str());
    error.append_child("Message").text().set(message.c_str());
    error.append_child("RequestId").text().set(request_id.c_str());
    response.headers.emplace_back("Content-Type", "application/xml");
    response.body = xml_text(doc);
    return response;
  }

 protected:
  std::string encode_body(const ServiceModel& model, const Shape& shape, const Json& value,
                          const std::string& root) const override {
    pugi::xml_document doc;
    if (auto lone = lone_scalar_member(model, shape)) {
      // An absent value is the empty element (GetBucketLocation in us-east-1).
      auto v = value.find(lone->first);
      pugi::xml_node el =
          doc.append_child(std::string(member_xml_name(model, lone->first, lone->second)).c_str());
      if (v != value.end() && !v->is_null())
        el.text().set(scalar_to_text(lone->second, *v, TimestampFormat::kIso8601).c_str());
      return xml_text(doc);
    }
    xml_append(model, doc, root, shape, value);
    return xml_text(doc);
  }

  Json decode_body(const ServiceModel& model, const Shape& shape, const std::string& body) const override {
    pugi::xml_document doc;
    load_xml(doc, body);
    pugi::xml_node root = doc.document_element();
    if (const std::string_view name = local_name(root);
        name == "Error" || name == "Errors" || name == "ErrorResponse")
      throw ResponseParserError("an <" + std::string(name) + "> document under a success status");
    try {
      if (auto lone = lone_scalar_member(model, shape);
          lone && local_name(root) == member_xml_name(model, lone->first, lone->second) &&
          !root.find_child([](pugi::xml_node n) { return n.type() == pugi::node_element; })) {
        Json out = Json::object();
        const std::string text = root.text().get();
        if (!text.empty()) out[lone->first] = scalar_from_text(lone->second, text);
        return out;
      }
      return xml_value(model, shape, root);
    } catch (const std::invalid_argument& e) {
      throw ResponseParserError(e.what());
    }
  }

  std::string content_type() const override { return "application/xml"; }
  bool sends_empty_document() const override { return false; }
};

}  // namespace

const Protocol& rest_xml_protocol() {
  static const RestXmlProtocol instance;
  return instance;
}

}  // namespace corvane::aws::sdk::detail
