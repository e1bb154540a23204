#include "corvane/providers/aws/sdk/protocol/rest_common.h"

#include <strings.h>

#include <algorithm>
#include <optional>
#include <tuple>

#include "corvane/base/base64.h"
#include "corvane/providers/aws/sdk/errors.h"

namespace corvane::aws::sdk::detail {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string location_of(const Shape& m) { return m.text("location"); }

bool starts_with_nocase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// "/{Bucket}?list-type=2" -> "/{Bucket}" and [("list-type", "2")].
std::pair<std::string, Pairs> split_request_uri(const std::string& uri) {
  const auto q = uri.find('?');
  Pairs fixed;
  if (q == std::string::npos) return {uri, fixed};
  std::string rest = uri.substr(q + 1);
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find('&', start);
    if (end == std::string::npos) end = rest.size();
    std::string field = rest.substr(start, end - start);
    if (!field.empty()) {
      const auto eq = field.find('=');
      if (eq == std::string::npos) {
        fixed.emplace_back(field, "");
      } else {
        fixed.emplace_back(field.substr(0, eq), field.substr(eq + 1));
      }
    }
    start = end + 1;
  }
  return {uri.substr(0, q), fixed};
}

// Matches an encoded request path against a template; fills decoded labels.
bool match_path(const std::string& tpl, const std::string& path, std::map<std::string, std::string>& labels) {
  std::size_t i = 0, j = 0;
  while (i < tpl.size()) {
    if (tpl[i] == '{') {
      const auto close = tpl.find('}', i);
      if (close == std::string::npos) return false;
      std::string name = tpl.substr(i + 1, close - i - 1);
      const bool greedy = !name.empty() && name.back() == '+';
      if (greedy) name.pop_back();
      std::size_t end = greedy ? path.size() : path.find('/', j);
      if (end == std::string::npos) end = path.size();
      if (end == j) return false;
      labels[name] = uri_decode(path.substr(j, end - j));
      i = close + 1;
      j = end;
      continue;
    }
    if (j >= path.size() || tpl[i] != path[j]) return false;
    ++i;
    ++j;
  }
  return j == path.size();
}

std::string header_text(const ServiceModel&, const Shape& m, const Json& value) {
  if (m.flag("jsonvalue")) return base64_encode(compact_dumps(value));
  if (m.is("list")) {
    std::string joined;
    for (const auto& v : value) {
      if (!joined.empty()) joined += ",";
      joined += v.is_string() ? v.get<std::string>() : v.dump();
    }
    return joined;
  }
  return scalar_to_text(m, value, TimestampFormat::kRfc822);
}

Json header_value(const ServiceModel& model, const Shape& m, const std::string& text) {
  if (m.flag("jsonvalue")) return parse_json(base64_decode(text));
  if (m.is("list")) {
    Json out = Json::array();
    const Shape item = list_member(model, m);
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find(',', start);
      if (end == std::string::npos) end = text.size();
      std::string piece = text.substr(start, end - start);
      while (!piece.empty() && piece.front() == ' ') piece.erase(0, 1);
      while (!piece.empty() && piece.back() == ' ') piece.pop_back();
      out.push_back(scalar_from_text(item, piece));
      start = end + 1;
    }
    return out;
  }
  return scalar_from_text(m, text);
}

const std::string* find_header(const Pairs& headers, const std::string& name) {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return &v;
  return nullptr;
}

// The members of `shape` in model order taken from `parts`.
Json in_model_order(const Shape& shape, Json& parts) {
  Json out = Json::object();
  const Json& members = shape.members();
  for (auto it = members.begin(); it != members.end(); ++it) {
    auto v = parts.find(it.key());
    if (v != parts.end()) out[it.key()] = std::move(*v);
  }
  return out;
}

}  // namespace

void write_headers(const ServiceModel& model, const Shape& shape, const Json& value, Pairs& headers) {
  const Json& members = shape.members();
  for (auto it = members.begin(); it != members.end(); ++it) {
    auto v = value.find(it.key());
    if (v == value.end() || v->is_null()) continue;
    const Shape m = resolve(model, it.value());
    const std::string loc = location_of(m);
    if (loc == "header") {
      headers.emplace_back(m.wire_name(it.key()), header_text(model, m, *v));
    } else if (loc == "headers") {
      const std::string prefix = m.wire_name("");
      const Shape item = map_value(model, m);
      for (auto h = v->begin(); h != v->end(); ++h)
        headers.emplace_back(prefix + h.key(), scalar_to_text(item, h.value(), TimestampFormat::kRfc822));
    }
  }
}

HttpRequest RestProtocol::serialize_request(const ServiceModel& model, const OperationModel& op,
                                            const Json& params) const {
  validate_params(model, op, params);
  HttpRequest request;
  request.method = op.http_method;
  auto [path_tpl, fixed_query] = split_request_uri(op.request_uri);
  request.query = fixed_query;
  if (!op.input) {
    request.path = path_tpl;
    return request;
  }
  const Shape in = resolve(model, *op.input);
  std::map<std::string, std::string> labels;  // label name -> encoded text
  const Json& members = in.members();
  for (auto it = members.begin(); it != members.end(); ++it) {
    auto v = params.find(it.key());
    if (v == params.end() || v->is_null()) continue;
    const Shape m = resolve(model, it.value());
    const std::string loc = location_of(m);
    const std::string name = m.wire_name(it.key());
    if (loc == "uri") {
      const std::string text = scalar_to_text(m, *v, TimestampFormat::kIso8601);
      labels[name] = text;
    } else if (loc == "querystring") {
      if (m.is("list")) {
        const Shape item = list_member(model, m);
        for (const auto& e : *v)
          request.query.emplace_back(name, scalar_to_text(item, e, TimestampFormat::kIso8601));
      } else if (m.is("map")) {
        const Shape item = map_value(model, m);
        for (auto e = v->begin(); e != v->end(); ++e) {
          if (e.value().is_array()) {
            for (const auto& x : e.value()) request.query.emplace_back(e.key(), x.get<std::string>());
          } else {
            request.query.emplace_back(e.key(), scalar_to_text(item, e.value(), TimestampFormat::kIso8601));
          }
        }
      } else {
        request.query.emplace_back(name, scalar_to_text(m, *v, TimestampFormat::kIso8601));
      }
    }
  }
  write_headers(model, in, params, request.headers);

  std::string path;
  for (std::size_t i = 0; i < path_tpl.size();) {
    if (path_tpl[i] != '{') {
      path += path_tpl[i++];
      continue;
    }
    const auto close = path_tpl.find('}', i);
    std::string label = path_tpl.substr(i + 1, close - i - 1);
    const bool greedy = !label.empty() && label.back() == '+';
    if (greedy) label.pop_back();
    auto found = labels.find(label);
    if (found == labels.end() || found->second.empty())
      throw ParamValidationError("Invalid value for parameter " + label + ": it must be given and not empty");
    path += uri_encode(found->second, greedy);
    i = close + 1;
  }
  request.path = path;
  request.body = write_body(model, op, in, params, true);
  if (!request.body.empty() && request.header("Content-Type").empty())
    request.headers.emplace_back("Content-Type", content_type());
  return request;
}

std::string RestProtocol::write_body(const ServiceModel& model, const OperationModel& op, const Shape& shape,
                                     const Json& value, bool request) const {
  if (const std::string payload = shape.text("payload"); !payload.empty()) {
    auto v = value.find(payload);
    if (v == value.end() || v->is_null()) return "";
    const Shape m = resolve(model, shape.members().at(payload));
    if (m.is("blob")) return base64_decode(v->get<std::string>());
    if (m.is("string")) return v->get<std::string>();
    return encode_body(model, m, *v, m.wire_name(payload));
  }
  if (!has_body_members(shape)) return "";
  bool any = false;
  const Json& members = shape.members();
  for (auto it = members.begin(); it != members.end(); ++it)
    if (!it.value().contains("location") && value.contains(it.key())) any = true;
  // A reply always carries its document, as AWS sends it, even with no member set.
  if (!any && !request)
    return encode_body(model, shape, Json::object(), shape.text("locationName", op.name + "Result"));
  if (!any) {
    const bool wants_document =
        !request || op.http_method == "POST" || op.http_method == "PUT" || op.http_method == "PATCH";
    return sends_empty_document() && wants_document ? encode_body(model, shape, Json::object(), "") : "";
  }
  return encode_body(model, shape, value,
                     shape.text("locationName", op.name + (request ? "Request" : "Result")));
}

void RestProtocol::read_envelope(const ServiceModel& model, const Shape& shape, int status,
                                 const Pairs& headers, Json& parts) const {
  const Json& members = shape.members();
  for (auto it = members.begin(); it != members.end(); ++it) {
    const Shape m = resolve(model, it.value());
    const std::string loc = location_of(m);
    try {
      if (loc == "statusCode") {
        parts[it.key()] = status;
      } else if (loc == "header") {
        if (const std::string* h = find_header(headers, m.wire_name(it.key())))
          parts[it.key()] = header_value(model, m, *h);
      } else if (loc == "headers") {
        const std::string prefix = m.wire_name("");
        Json map = Json::object();
        for (const auto& [k, v] : headers)
          if (starts_with_nocase(k, prefix)) map[k.substr(prefix.size())] = v;
        if (!map.empty()) parts[it.key()] = std::move(map);
      }
    } catch (const std::exception& e) {
      throw ResponseParserError("header of " + it.key() + ": " + e.what());
    }
  }
}

void RestProtocol::read_body(const ServiceModel& model, const Shape& shape, const std::string& body,
                             Json& parts) const {
  if (const std::string payload = shape.text("payload"); !payload.empty()) {
    const Shape m = resolve(model, shape.members().at(payload));
    if (m.is("blob")) {
      parts[payload] = base64_encode(body);
    } else if (m.is("string")) {
      parts[payload] = body;
    } else if (!body.empty()) {
      parts[payload] = decode_body(model, m, body);
    }
    return;
  }
  if (body.empty()) return;
  Json decoded = decode_body(model, shape, body);
  for (auto it = decoded.begin(); it != decoded.end(); ++it) parts[it.key()] = std::move(it.value());
}

Json RestProtocol::parse_response(const ServiceModel& model, const OperationModel& op,
                                  const HttpResponse& response) const {
  if (!op.output) return Json::object();
  const Shape out = resolve(model, *op.output);
  if (response.body.empty() && out.text("payload").empty() && has_body_members(out) &&
      op.http_method != "HEAD")
    throw ResponseParserError("empty body");
  Json parts = Json::object();
  read_envelope(model, out, response.status, response.headers, parts);
  read_body(model, out, response.body, parts);
  return in_model_order(out, parts);
}

const OperationModel* RestProtocol::resolve_operation(const ServiceModel& model,
                                                      const HttpRequest& request) const {
  const OperationModel* best = nullptr;
  std::tuple<std::size_t, std::size_t, std::size_t, bool> best_score{0, 0, 0, false};
  for (const auto& python_name : model.operation_names()) {
    const OperationModel* op = model.operation(python_name);
    if (op->http_method != request.method) continue;
    auto [tpl, fixed] = split_request_uri(op->request_uri);
    std::map<std::string, std::string> labels;
    if (!match_path(tpl, request.path, labels)) continue;
    bool all = true;
    for (const auto& [k, v] : fixed) {
      bool found = false;
      for (const auto& [qk, qv] : request.query)
        if (qk == k && (v.empty() || qv == v)) found = true;
      if (!found) all = false;
    }
    if (!all) continue;
    // Operations sharing a path differ by required query parameters and
    // headers (UploadPart's uploadId, CopyObject's x-amz-copy-source).
    std::size_t required_found = 0;
    if (op->input) {
      const Shape in = resolve(model, *op->input);
      if (const Json* required = in.trait("required"); required && required->is_array()) {
        for (const auto& name : *required) {
          auto ref = in.members().find(name.get<std::string>());
          if (ref == in.members().end()) continue;
          const Shape m = resolve(model, *ref);
          const std::string loc = location_of(m);
          const std::string wire = m.wire_name(name.get<std::string>());
          bool present = true;
          if (loc == "querystring") {
            present = std::any_of(request.query.begin(), request.query.end(),
                                  [&](const auto& q) { return q.first == wire; });
          } else if (loc == "header") {
            present = find_header(request.headers, wire) != nullptr;
          } else {
            continue;
          }
          if (!present) all = false;
          ++required_found;
        }
      }
    }
    if (!all) continue;
    std::size_t literal = 0;
    for (char c : tpl) literal += c != '{' ? 1 : 0;
    // Last, the current operation over a deprecated one at the same address
    // (GetBucketLifecycleConfiguration over GetBucketLifecycle).
    bool current = true;
    if (op->definition && op->definition->is_object())
      if (auto d = op->definition->find("deprecated"); d != op->definition->end() && d->is_boolean())
        current = !d->get<bool>();
    const std::tuple<std::size_t, std::size_t, std::size_t, bool> score{fixed.size(), required_found, literal,
                                                                        current};
    if (!best || score > best_score) {
      best = op;
      best_score = score;
    }
  }
  return best;
}

Json RestProtocol::parse_request(const ServiceModel& model, const OperationModel& op,
                                 const HttpRequest& request) const {
  if (!op.input) return Json::object();
  const Shape in = resolve(model, *op.input);
  auto [tpl, fixed] = split_request_uri(op.request_uri);
  std::map<std::string, std::string> labels;
  match_path(tpl, request.path, labels);
  Json parts = Json::object();
  read_envelope(model, in, 0, request.headers, parts);
  const Json& members = in.members();
  std::string map_member;
  for (auto it = members.begin(); it != members.end(); ++it) {
    const Shape m = resolve(model, it.value());
    const std::string loc = location_of(m);
    const std::string name = m.wire_name(it.key());
    try {
      if (loc == "statusCode") {
        parts.erase(it.key());
      } else if (loc == "uri") {
        if (auto l = labels.find(name); l != labels.end()) parts[it.key()] = scalar_from_text(m, l->second);
      } else if (loc == "querystring") {
        if (m.is("map")) {
          map_member = it.key();
          continue;
        }
        Json values = Json::array();
        const Shape item = m.is("list") ? list_member(model, m) : m;
        for (const auto& [k, v] : request.query)
          if (k == name) values.push_back(scalar_from_text(item, v));
        if (values.empty()) continue;
        parts[it.key()] = m.is("list") ? values : values[0];
      }
    } catch (const std::invalid_argument& e) {
      throw ParamValidationError("Invalid value for " + it.key() + ": " + e.what());
    }
  }
  if (!map_member.empty()) {
    // A querystring map takes every parameter no other member claims.
    Json map = Json::object();
    for (const auto& [k, v] : request.query) {
      bool claimed = false;
      for (const auto& [fk, fv] : fixed) claimed = claimed || fk == k;
      for (auto it = members.begin(); it != members.end() && !claimed; ++it) {
        const Shape m = resolve(model, it.value());
        claimed = location_of(m) == "querystring" && !m.is("map") && m.wire_name(it.key()) == k;
      }
      if (!claimed) map[k] = v;
    }
    if (!map.empty()) parts[map_member] = std::move(map);
  }
  try {
    read_body(model, in, request.body, parts);
  } catch (const ResponseParserError& e) {
    throw ParamValidationError(std::string("Malformed request body: ") + e.what());
  }
  return in_model_order(in, parts);
}

HttpResponse RestProtocol::serialize_response(const ServiceModel& model, const OperationModel& op,
                                              const Json& result) const {
  HttpResponse response;
  response.status = 200;
  response.headers.emplace_back("x-amzn-RequestId", new_request_id());
  if (!op.output) return response;
  const Shape out = resolve(model, *op.output);
  const Json& members = out.members();
  for (auto it = members.begin(); it != members.end(); ++it) {
    const Shape m = resolve(model, it.value());
    if (location_of(m) == "statusCode" && result.contains(it.key()) && result[it.key()].is_number_integer())
      response.status = result[it.key()].get<int>();
  }
  write_headers(model, out, result, response.headers);
  response.body = write_body(model, op, out, result, false);
  if (!response.body.empty() && !find_header(response.headers, "Content-Type"))
    response.headers.emplace_back("Content-Type", content_type());
  return response;
}

}  // namespace corvane::aws::sdk::detail
