#include <cmath>

#include "corvane/providers/aws/sdk/protocol/internal.h"
#include "corvane/providers/aws/sdk/protocol/json_common.h"

namespace corvane::aws::sdk::detail {

namespace {

bool is_body_member(const Shape& m) { return m.trait("location") == nullptr; }

std::string strip_error_code(std::string code) {
  if (auto colon = code.find(':'); colon != std::string::npos) code.erase(colon);
  if (auto hash = code.rfind('#'); hash != std::string::npos) code.erase(0, hash + 1);
  return code;
}

}  // namespace

Json json_to_wire(const ServiceModel& model, const Shape& shape, const Json& value) {
  const std::string& type = shape.type();
  if (type == "structure") {
    Json out = Json::object();
    if (!value.is_object()) return out;
    const Json& members = shape.members();
    for (auto it = members.begin(); it != members.end(); ++it) {
      auto v = value.find(it.key());
      if (v == value.end() || v->is_null()) continue;
      const Shape m = resolve(model, it.value());
      if (!is_body_member(m)) continue;
      out[m.wire_name(it.key())] = json_to_wire(model, m, *v);
    }
    return out;
  }
  if (type == "list") {
    Json out = Json::array();
    const Shape item = list_member(model, shape);
    for (const auto& v : value) out.push_back(json_to_wire(model, item, v));
    return out;
  }
  if (type == "map") {
    Json out = Json::object();
    const Shape item = map_value(model, shape);
    for (auto it = value.begin(); it != value.end(); ++it)
      out[it.key()] = json_to_wire(model, item, it.value());
    return out;
  }
  if (type == "timestamp") {
    const TimePoint t = to_time(value);
    const TimestampFormat f = timestamp_format(shape, TimestampFormat::kUnix);
    return f == TimestampFormat::kUnix ? epoch_number(t) : Json(format_timestamp(t, f));
  }
  if ((type == "double" || type == "float") && value.is_number_float() &&
      !std::isfinite(value.get<double>())) {
    const double d = value.get<double>();
    return std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity");
  }
  return value;
}

Json json_from_wire(const ServiceModel& model, const Shape& shape, Json&& wire) {
  const std::string& type = shape.type();
  auto mismatch = [&](const char* want) {
    return std::invalid_argument("expected " + std::string(want) + ", got " +
                                 compact_dumps(wire).substr(0, 80));
  };
  if (type == "structure") {
    if (!wire.is_object()) throw mismatch("an object");
    Json out = Json::object();
    const Json& members = shape.members();
    for (auto it = members.begin(); it != members.end(); ++it) {
      const Shape m = resolve(model, it.value());
      if (!is_body_member(m)) continue;
      auto v = wire.find(m.wire_name(it.key()));
      if (v == wire.end() || v->is_null()) continue;
      out[it.key()] = json_from_wire(model, m, std::move(*v));
    }
    return out;
  }
  if (type == "list") {
    if (!wire.is_array()) throw mismatch("a list");
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(wire.size());
    const Shape item = list_member(model, shape);
    for (auto& v : wire) out.push_back(json_from_wire(model, item, std::move(v)));
    return out;
  }
  if (type == "map") {
    if (!wire.is_object()) throw mismatch("an object");
    Json out = Json::object();
    const Shape item = map_value(model, shape);
    for (auto it = wire.begin(); it != wire.end(); ++it)
      out[it.key()] = it.value().is_null() ? Json() : json_from_wire(model, item, std::move(it.value()));
    return out;
  }
  if (type == "timestamp") return timestamp_value(wire);
  if (type == "integer" || type == "long") {
    if (wire.is_number_integer()) return wire;
    // A whole real within the range of a 64-bit integer; converting one outside is undefined.
    if (wire.is_number_float() && std::trunc(wire.get<double>()) == wire.get<double>() &&
        wire.get<double>() >= -9223372036854775808.0 && wire.get<double>() < 9223372036854775808.0)
      return static_cast<long long>(wire.get<double>());
    throw mismatch("an integer");
  }
  if (type == "double" || type == "float") {
    if (wire.is_number()) return wire.get<double>();
    if (wire.is_string()) return scalar_from_text(shape, wire.get<std::string>());
    throw mismatch("a number");
  }
  if (type == "boolean") {
    if (!wire.is_boolean()) throw mismatch("a boolean");
    return wire;
  }
  if (type == "string" || type == "blob") {
    if (!wire.is_string()) throw mismatch("a string");
    return std::move(wire);
  }
  return std::move(wire);  // documents and other free-form values pass as they are
}

Json load_json_body(const std::string& body) {
  try {
    return parse_json(body);
  } catch (const std::exception& e) {
    throw ResponseParserError(std::string("malformed JSON (") + e.what() + ")");
  }
}

ClientError parse_json_error(const OperationModel& op, const HttpResponse& response) {
  std::string code = response.header("x-amzn-ErrorType");
  std::string message;
  std::string request_id = response.header("x-amzn-RequestId");
  if (request_id.empty()) request_id = response.header("x-amz-request-id");
  Json body;
  try {
    if (!response.body.empty()) body = parse_json(response.body);
  } catch (const std::exception&) {
    body = Json();
  }
  if (body.is_object()) {
    for (const char* key : {"__type", "code", "Code"}) {
      if (!code.empty()) break;
      if (auto it = body.find(key); it != body.end() && it->is_string()) code = it->get<std::string>();
    }
    for (const char* key : {"message", "Message", "errorMessage"}) {
      if (auto it = body.find(key); it != body.end() && it->is_string()) {
        message = it->get<std::string>();
        break;
      }
    }
  }
  // Query-compatible services name the query error code in a header.
  if (std::string compat = response.header("x-amzn-query-error"); !compat.empty())
    code = compat.substr(0, compat.find(';'));
  code = strip_error_code(code);
  if (code.empty()) {
    code = std::to_string(response.status);
    if (message.empty()) message = http_reason(response.status);
  }
  return ClientError(code, message, response.status, request_id, op.name);
}

HttpResponse json_error_response(int status, const std::string& code, const std::string& message,
                                 const std::string& request_id, const std::string& content_type) {
  HttpResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", content_type);
  response.headers.emplace_back("x-amzn-RequestId", request_id);
  response.headers.emplace_back("x-amzn-ErrorType", code);
  Json body = Json::object();
  body["__type"] = code;
  body["message"] = message;
  response.body = compact_dumps(body);
  return response;
}

namespace {

class JsonProtocol final : public Protocol {
 public:
  HttpRequest serialize_request(const ServiceModel& model, const OperationModel& op,
                                const Json& params) const override {
    validate_params(model, op, params);
    HttpRequest request;
    request.method = "POST";
    request.path = "/";
    request.headers.emplace_back("Content-Type", content_type(model));
    request.headers.emplace_back("X-Amz-Target", model.target_prefix() + "." + op.name);
    request.body = op.input ? compact_dumps(json_to_wire(model, resolve(model, *op.input), params)) : "{}";
    return request;
  }

  Json parse_response(const ServiceModel& model, const OperationModel& op,
                      const HttpResponse& response) const override {
    if (!op.output) return Json::object();
    if (response.body.empty()) {
      if (has_body_members(resolve(model, *op.output))) throw ResponseParserError("empty body");
      return Json::object();
    }
    Json body = load_json_body(response.body);
    if (!body.is_object()) throw ResponseParserError("the body is not a JSON object");
    try {
      return json_from_wire(model, resolve(model, *op.output), std::move(body));
    } catch (const std::invalid_argument& e) {
      throw ResponseParserError(e.what());
    }
  }

  ClientError parse_error(const ServiceModel&, const OperationModel& op,
                          const HttpResponse& response) const override {
    return parse_json_error(op, response);
  }

  const OperationModel* resolve_operation(const ServiceModel& model,
                                          const HttpRequest& request) const override {
    const std::string target = request.header("X-Amz-Target");
    const auto dot = target.rfind('.');
    if (dot == std::string::npos || target.substr(0, dot) != model.target_prefix()) return nullptr;
    return model.operation_by_name(target.substr(dot + 1));
  }

  Json parse_request(const ServiceModel& model, const OperationModel& op,
                     const HttpRequest& request) const override {
    if (!op.input || request.body.empty()) return Json::object();
    try {
      return json_from_wire(model, resolve(model, *op.input), parse_json(request.body));
    } catch (const std::exception& e) {
      throw ParamValidationError(std::string("Malformed request body: ") + e.what());
    }
  }

  HttpResponse serialize_response(const ServiceModel& model, const OperationModel& op,
                                  const Json& result) const override {
    HttpResponse response;
    response.status = 200;
    response.headers.emplace_back("Content-Type", content_type(model));
    response.headers.emplace_back("x-amzn-RequestId", new_request_id());
    response.body = op.output ? compact_dumps(json_to_wire(model, resolve(model, *op.output), result)) : "{}";
    return response;
  }

  HttpResponse serialize_error(const ServiceModel& model, const OperationModel&, int status,
                               const std::string& code, const std::string& message,
                               const std::string& request_id) const override {
    return json_error_response(status, code, message, request_id, content_type(model));
  }

 private:
  static std::string content_type(const ServiceModel& model) {
    return "application/x-amz-json-" + model.json_version();
  }
};

}  // namespace

const Protocol& json_protocol() {
  static const JsonProtocol instance;
  return instance;
}

}  // namespace corvane::aws::sdk::detail
