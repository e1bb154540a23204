#include "corvane/providers/aws/sdk/protocol/xml_common.h"

#include <sstream>

#include "corvane/providers/aws/sdk/errors.h"

namespace corvane::aws::sdk::detail {

namespace {

bool is_body_member(const Shape& m) { return m.trait("location") == nullptr; }

void set_namespace(pugi::xml_node el, const Shape& shape) {
  const Json* ns = shape.trait("xmlNamespace");
  if (!ns) return;
  if (ns->is_object()) {
    const std::string uri = ns->value("uri", std::string());
    const std::string prefix = ns->value("prefix", std::string());
    if (!uri.empty())
      el.append_attribute(prefix.empty() ? "xmlns" : ("xmlns:" + prefix).c_str()) = uri.c_str();
  } else if (ns->is_string()) {
    el.append_attribute("xmlns") = ns->get<std::string>().c_str();
  }
}

Json xml_map_entry_into(const ServiceModel& model, const Shape& map, pugi::xml_node entry, Json& out) {
  const Shape key = map_key(model, map);
  const Shape value = map_value(model, map);
  pugi::xml_node k = child_named(entry, key.wire_name("key"));
  pugi::xml_node v = child_named(entry, value.wire_name("value"));
  if (k) out[k.text().get()] = v ? xml_value(model, value, v) : Json();
  return out;
}

}  // namespace

void load_xml(pugi::xml_document& doc, const std::string& body) {
  // Whitespace-only text is a value too (a tag value of three spaces).
  pugi::xml_parse_result result = doc.load_buffer(
      body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_utf8);
  if (!result) {
    throw ResponseParserError(std::string("malformed XML (") + result.description() + " at offset " +
                              std::to_string(result.offset) + ")");
  }
  if (!doc.document_element()) throw ResponseParserError("XML body has no root element");
  // The readers recurse along the elements; walk the tree without recursion first.
  int depth = 0;
  pugi::xml_node node = doc.document_element();
  while (node) {
    if (pugi::xml_node child = node.first_child()) {
      node = child;
      if (++depth > kMaxXmlDepth)
        throw ResponseParserError("XML nested deeper than " + std::to_string(kMaxXmlDepth) + " levels");
      continue;
    }
    while (node && !node.next_sibling() && depth > 0) {
      node = node.parent();
      --depth;
    }
    node = depth > 0 || node != doc.document_element() ? node.next_sibling() : pugi::xml_node();
  }
}

std::string_view local_name(pugi::xml_node node) {
  std::string_view name = node.name();
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node child_named(pugi::xml_node parent, std::string_view name) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local_name(c) == name) return c;
  return {};
}

std::string child_text(pugi::xml_node parent, std::string_view name) {
  pugi::xml_node c = child_named(parent, name);
  return c ? c.text().get() : "";
}

std::string_view member_xml_name(const ServiceModel& model, const std::string& member, const Shape& shape) {
  if (shape.is("list") && shape.flag("flattened")) {
    const std::string_view item = list_member(model, shape).view("locationName");
    if (!item.empty()) return item;
  }
  return shape.view("locationName", member);
}

Json xml_structure(const ServiceModel& model, const Shape& shape, pugi::xml_node node) {
  Json out = Json::object();
  const Json& members = shape.members();
  for (auto it = members.begin(); it != members.end(); ++it) {
    const Shape m = resolve(model, it.value());
    if (!is_body_member(m)) continue;
    if (m.flag("xmlAttribute")) {
      const std::string attr_name = m.wire_name(it.key());
      for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
        std::string_view n = a.name();
        if (n == attr_name ||
            (n.find(':') != std::string_view::npos && n.substr(n.find(':') + 1) == attr_name &&
             attr_name.find(':') == std::string::npos)) {
          out[it.key()] = scalar_from_text(m, a.value());
          break;
        }
      }
      continue;
    }
    const std::string_view name = member_xml_name(model, it.key(), m);
    const bool flat_list = m.is("list") && m.flag("flattened");
    const bool flat_map = m.is("map") && m.flag("flattened");
    if (flat_list || flat_map) {
      Json collected = flat_list ? Json::array() : Json::object();
      const Shape item = flat_list ? list_member(model, m) : Shape{};
      for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element || local_name(c) != name) continue;
        if (flat_list) {
          collected.push_back(xml_value(model, item, c));
        } else {
          xml_map_entry_into(model, m, c, collected);
        }
      }
      if (!collected.empty()) out[it.key()] = std::move(collected);
      continue;
    }
    if (pugi::xml_node c = child_named(node, name)) out[it.key()] = xml_value(model, m, c);
  }
  return out;
}

Json xml_value(const ServiceModel& model, const Shape& shape, pugi::xml_node node) {
  const std::string& type = shape.type();
  if (type == "structure") return xml_structure(model, shape, node);
  if (type == "list") {
    Json out = Json::array();
    const Shape item = list_member(model, shape);
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
      if (c.type() == pugi::node_element) out.push_back(xml_value(model, item, c));
    return out;
  }
  if (type == "map") {
    Json out = Json::object();
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
      if (c.type() == pugi::node_element && local_name(c) == "entry")
        xml_map_entry_into(model, shape, c, out);
    return out;
  }
  return scalar_from_text(shape, node.text().get());
}

void xml_append(const ServiceModel& model, pugi::xml_node parent, const std::string& name, const Shape& shape,
                const Json& value) {
  const std::string& type = shape.type();
  if (type == "structure") {
    pugi::xml_node el = parent.append_child(name.c_str());
    set_namespace(el, shape);
    xml_append_members(model, el, shape, value);
  } else if (type == "list") {
    const Shape item = list_member(model, shape);
    if (shape.flag("flattened")) {
      for (const auto& v : value) xml_append(model, parent, name, item, v);
    } else {
      pugi::xml_node wrapper = parent.append_child(name.c_str());
      const std::string item_name = item.wire_name("member");
      for (const auto& v : value) xml_append(model, wrapper, item_name, item, v);
    }
  } else if (type == "map") {
    const Shape key = map_key(model, shape);
    const Shape val = map_value(model, shape);
    const std::string key_name = key.wire_name("key");
    const std::string value_name = val.wire_name("value");
    const bool flat = shape.flag("flattened");
    pugi::xml_node holder = flat ? parent : parent.append_child(name.c_str());
    for (auto it = value.begin(); it != value.end(); ++it) {
      pugi::xml_node entry = holder.append_child(flat ? name.c_str() : "entry");
      entry.append_child(key_name.c_str()).text().set(it.key().c_str());
      xml_append(model, entry, value_name, val, it.value());
    }
  } else {
    pugi::xml_node el = parent.append_child(name.c_str());
    el.text().set(scalar_to_text(shape, value, TimestampFormat::kIso8601).c_str());
  }
}

void xml_append_members(const ServiceModel& model, pugi::xml_node node, const Shape& shape,
                        const Json& value) {
  if (!value.is_object()) return;
  const Json& members = shape.members();
  for (auto it = members.begin(); it != members.end(); ++it) {
    auto v = value.find(it.key());
    if (v == value.end() || v->is_null()) continue;
    const Shape m = resolve(model, it.value());
    if (!is_body_member(m)) continue;
    if (m.flag("xmlAttribute")) {
      node.append_attribute(m.wire_name(it.key()).c_str()) =
          scalar_to_text(m, *v, TimestampFormat::kIso8601).c_str();
      continue;
    }
    xml_append(model, node, std::string(member_xml_name(model, it.key(), m)), m, *v);
  }
}

std::string xml_text(const pugi::xml_document& doc, bool declaration) {
  std::ostringstream out;
  unsigned flags = pugi::format_raw;
  if (!declaration) flags |= pugi::format_no_declaration;
  doc.save(out, "", flags, pugi::encoding_utf8);
  return out.str();
}

ClientError parse_xml_error(const OperationModel& op, const HttpResponse& response) {
  std::string code, message;
  std::string request_id = response.header("x-amzn-RequestId");
  if (request_id.empty()) request_id = response.header("x-amz-request-id");
  pugi::xml_document doc;
  if (!response.body.empty() &&
      doc.load_buffer(response.body.data(), response.body.size(), pugi::parse_default, pugi::encoding_utf8) &&
      doc.document_element()) {
    pugi::xml_node root = doc.document_element();
    pugi::xml_node error = local_name(root) == "Error" ? root : child_named(root, "Error");
    if (!error) error = child_named(child_named(root, "Errors"), "Error");
    code = child_text(error, "Code");
    message = child_text(error, "Message");
    for (const char* name : {"RequestId", "RequestID", "requestId"}) {
      if (!request_id.empty()) break;
      request_id = child_text(root, name);
      if (request_id.empty()) request_id = child_text(error, name);
    }
  }
  if (code.empty()) {
    code = std::to_string(response.status);
    if (message.empty()) message = http_reason(response.status);
  }
  return ClientError(code, message, response.status, request_id, op.name);
}

}  // namespace corvane::aws::sdk::detail
