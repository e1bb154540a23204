#include <algorithm>

#include "corvane/providers/aws/sdk/errors.h"
#include "corvane/providers/aws/sdk/protocol/internal.h"
#include "corvane/providers/aws/sdk/protocol/query_family.h"

namespace corvane::aws::sdk::detail {

namespace {

bool form_has_prefix(const std::map<std::string, std::string>& form, const std::string& prefix) {
  auto it = form.lower_bound(prefix);
  if (it == form.end()) return false;
  if (it->first == prefix) return true;
  const std::string dotted = prefix + ".";
  it = form.lower_bound(dotted);
  return it != form.end() && it->first.compare(0, dotted.size(), dotted) == 0;
}

std::string join(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "." + name;
}

std::string encode_form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [key, value] : fields) {
    if (!body.empty()) body += '&';
    body += uri_encode(key);
    body += '=';
    body += uri_encode(value);
  }
  return body;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  auto decode = [](std::string s) {
    std::replace(s.begin(), s.end(), '+', ' ');
    return uri_decode(s);
  };
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    std::string field = text.substr(start, end - start);
    if (!field.empty()) {
      std::size_t eq = field.find('=');
      if (eq == std::string::npos) {
        out.emplace_back(decode(field), "");
      } else {
        out.emplace_back(decode(field.substr(0, eq)), decode(field.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return out;
}

void QueryFamily::serialize_value(const ServiceModel& model,
                                  std::vector<std::pair<std::string, std::string>>& out, const Shape& shape,
                                  const Json& value, const std::string& prefix) const {
  const std::string& type = shape.type();
  if (type == "structure") {
    const Json& members = shape.members();
    for (auto it = members.begin(); it != members.end(); ++it) {
      auto v = value.find(it.key());
      if (v == value.end() || v->is_null()) continue;
      const Shape m = resolve(model, it.value());
      serialize_value(model, out, m, *v, join(prefix, form_name(m, it.key())));
    }
  } else if (type == "list") {
    if (value.empty()) {
      if (sends_empty_lists()) out.emplace_back(prefix, "");
      return;
    }
    const Shape item = list_member(model, shape);
    const std::string base = list_prefix(model, shape, prefix);
    for (std::size_t i = 0; i < value.size(); ++i)
      serialize_value(model, out, item, value[i], base + "." + std::to_string(i + 1));
  } else if (type == "map") {
    const std::string base = shape.flag("flattened") ? prefix : prefix + ".entry";
    const Shape key = map_key(model, shape);
    const Shape val = map_value(model, shape);
    const std::string key_name = form_name(key, "key");
    const std::string value_name = form_name(val, "value");
    std::size_t i = 1;
    for (auto it = value.begin(); it != value.end(); ++it, ++i) {
      const std::string entry = base + "." + std::to_string(i);
      out.emplace_back(entry + "." + key_name, it.key());
      serialize_value(model, out, val, it.value(), entry + "." + value_name);
    }
  } else {
    out.emplace_back(prefix, scalar_to_text(shape, value, TimestampFormat::kIso8601));
  }
}

HttpRequest QueryFamily::serialize_request(const ServiceModel& model, const OperationModel& op,
                                           const Json& params) const {
  validate_params(model, op, params);
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back("Action", op.name);
  fields.emplace_back("Version", model.api_version());
  if (op.input) serialize_value(model, fields, resolve(model, *op.input), params, "");
  HttpRequest request;
  request.method = "POST";
  request.path = "/";
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  request.body = encode_form(fields);
  return request;
}

Json QueryFamily::parse_response(const ServiceModel& model, const OperationModel& op,
                                 const HttpResponse& response) const {
  if (!op.output) return Json::object();
  const Shape out = resolve(model, *op.output);
  const bool expects_members = has_body_members(out);
  if (response.body.empty()) {
    if (expects_members) throw ResponseParserError("empty body");
    return Json::object();
  }
  pugi::xml_document doc;
  load_xml(doc, response.body);
  const pugi::xml_node root = doc.document_element();
  const std::string expected_root = op.name + "Response";
  if (local_name(root) != expected_root)
    throw ResponseParserError("root element <" + std::string(local_name(root)) + "> is not <" +
                              expected_root + ">");
  pugi::xml_node node = result_node(op, root);
  if (!node) {
    if (expects_members) throw ResponseParserError("no <" + op.output_result_wrapper + "> element");
    return Json::object();
  }
  try {
    return xml_structure(model, out, node);
  } catch (const std::invalid_argument& e) {
    throw ResponseParserError(e.what());
  }
}

ClientError QueryFamily::parse_error(const ServiceModel&, const OperationModel& op,
                                     const HttpResponse& response) const {
  return parse_xml_error(op, response);
}

const OperationModel* QueryFamily::resolve_operation(const ServiceModel& model,
                                                     const HttpRequest& request) const {
  for (const auto& [key, value] : request.query)
    if (key == "Action") return model.operation_by_name(value);
  for (const auto& [key, value] : parse_form(request.body))
    if (key == "Action") return model.operation_by_name(value);
  return nullptr;
}

std::optional<Json> QueryFamily::read_value(const ServiceModel& model, const Form& form, const Shape& shape,
                                            const std::string& prefix) const {
  const std::string& type = shape.type();
  if (type == "structure") {
    if (!prefix.empty() && !form_has_prefix(form, prefix)) return std::nullopt;
    Json out = Json::object();
    const Json& members = shape.members();
    for (auto it = members.begin(); it != members.end(); ++it) {
      const Shape m = resolve(model, it.value());
      if (auto v = read_value(model, form, m, join(prefix, form_name(m, it.key()))))
        out[it.key()] = std::move(*v);
    }
    return out;
  }
  if (type == "list") {
    if (auto exact = form.find(prefix); exact != form.end() && exact->second.empty()) return Json::array();
    const Shape item = list_member(model, shape);
    const std::string base = list_prefix(model, shape, prefix);
    Json out = Json::array();
    for (std::size_t i = 1;; ++i) {
      const std::string p = base + "." + std::to_string(i);
      if (!form_has_prefix(form, p)) break;
      auto v = read_value(model, form, item, p);
      out.push_back(v ? std::move(*v) : Json::object());
    }
    if (out.empty()) return std::nullopt;
    return out;
  }
  if (type == "map") {
    const std::string base = shape.flag("flattened") ? prefix : prefix + ".entry";
    const Shape val = map_value(model, shape);
    const std::string key_name = form_name(map_key(model, shape), "key");
    const std::string value_name = form_name(val, "value");
    Json out = Json::object();
    for (std::size_t i = 1;; ++i) {
      const std::string entry = base + "." + std::to_string(i);
      auto key = form.find(entry + "." + key_name);
      if (key == form.end()) break;
      auto v = read_value(model, form, val, entry + "." + value_name);
      out[key->second] = v ? std::move(*v) : Json();
    }
    if (out.empty()) return std::nullopt;
    return out;
  }
  auto it = form.find(prefix);
  if (it == form.end()) return std::nullopt;
  return scalar_from_text(shape, it->second);
}

Json QueryFamily::parse_request(const ServiceModel& model, const OperationModel& op,
                                const HttpRequest& request) const {
  if (!op.input) return Json::object();
  Form form;
  for (const auto& [key, value] : request.query) form.emplace(key, value);
  for (auto& [key, value] : parse_form(request.body)) form.emplace(std::move(key), std::move(value));
  auto out = read_value(model, form, resolve(model, *op.input), "");
  return out ? std::move(*out) : Json::object();
}

HttpResponse QueryFamily::serialize_response(const ServiceModel& model, const OperationModel& op,
                                             const Json& result) const {
  const std::string request_id = new_request_id();
  pugi::xml_document doc;
  pugi::xml_node node = write_result_root(model, op, doc, request_id);
  if (op.output && node) xml_append_members(model, node, resolve(model, *op.output), result);
  HttpResponse response;
  response.status = 200;
  response.headers.emplace_back("Content-Type", "text/xml");
  response.headers.emplace_back("x-amzn-RequestId", request_id);
  response.body = xml_text(doc);
  return response;
}

namespace {

class QueryProtocol final : public QueryFamily {
 public:
  HttpResponse serialize_error(const ServiceModel& model, const OperationModel&, int status,
                               const std::string& code, const std::string& message,
                               const std::string& request_id) const override {
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("ErrorResponse");
    const Json* ns = model.metadata().contains("xmlNamespace") ? &model.metadata()["xmlNamespace"] : nullptr;
    if (ns && ns->is_string()) root.append_attribute("xmlns") = ns->get<std::string>().c_str();
    pugi::xml_node error = root.append_child("Error");
    error.append_child("Type").text().set(status >= 500 ? "Receiver" : "Sender");
    error.append_child("Code").text().set(code.c_str());
    error.append_child("Message").text().set(message.c_str());
    root.append_child("RequestId").text().set(request_id.c_str());
    HttpResponse response;
    response.status = status;
    response.headers.emplace_back("Content-Type", "text/xml");
    response.headers.emplace_back("x-amzn-RequestId", request_id);
    response.body = xml_text(doc);
    return response;
  }

 protected:
  std::string form_name(const Shape& shape, const std::string& fallback) const override {
    return shape.wire_name(fallback);
  }

  std::string list_prefix(const ServiceModel& model, const Shape& list,
                          const std::string& prefix) const override {
    const Shape item = list_member(model, list);
    if (!list.flag("flattened")) return prefix + "." + item.wire_name("member");
    const std::string item_name = item.text("locationName");
    if (item_name.empty()) return prefix;
    auto dot = prefix.rfind('.');
    return dot == std::string::npos ? item_name : prefix.substr(0, dot + 1) + item_name;
  }

  bool sends_empty_lists() const override { return true; }

  pugi::xml_node result_node(const OperationModel& op, pugi::xml_node root) const override {
    if (op.output_result_wrapper.empty()) return root;
    return child_named(root, op.output_result_wrapper);
  }

  pugi::xml_node write_result_root(const ServiceModel& model, const OperationModel& op,
                                   pugi::xml_document& doc, const std::string& request_id) const override {
    pugi::xml_node root = doc.append_child((op.name + "Response").c_str());
    const Json& meta = model.metadata();
    if (auto ns = meta.find("xmlNamespace"); ns != meta.end() && ns->is_string())
      root.append_attribute("xmlns") = ns->get<std::string>().c_str();
    pugi::xml_node result =
        op.output_result_wrapper.empty() ? root : root.append_child(op.output_result_wrapper.c_str());
    root.append_child("ResponseMetadata").append_child("RequestId").text().set(request_id.c_str());
    return result;
  }
};

}  // namespace

const Protocol& query_protocol() {
  static const QueryProtocol instance;
  return instance;
}

}  // namespace corvane::aws::sdk::detail
